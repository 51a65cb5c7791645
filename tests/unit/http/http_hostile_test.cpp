// The HTTP server and the web interface against hostile clients, over the real stack: each
// segment is a frame of exactly its own size handed to the Ethernet dispatch, so that the
// sanitizer build reports any read past it. Requests are cut at every byte, split at every
// position, mutated at random, and given overlong targets, values, credentials and upload
// headers; afterwards the device must still serve its pages with the heap and the socket
// table as they were.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/web.h"
#include "http_files.h"
#include "kernel/file.h"
#include "sim/flash.h"
#include "tcp_peer.h"

namespace {

namespace tp = tcp_peer;

const std::string PAGE_ONE = "plain page one";
const std::string CREDENTIALS = "QURNSU46a0Jyb3Zhbg==";  // ADMIN:kBrovan

// The web interface's form handler without the letters that end the session's world for
// the next case: a save with restart (A), a reset (Z), an ARP flush (D), a test mail (M).
int guarded_form(uint8_t code, char *text, HttpConnection *c)
{
    if (code == 'A' || code == 'Z' || code == 'D' || code == 'M')
        return 0;
    return web_handle_parameter(code, text, c);
}

struct SocketView {
    uint8_t state;
    uint16_t local_port;
    bool operator==(const SocketView &) const = default;
};

class HttpHostileTest : public TcpPeerTest {
protected:
    void SetUp() override
    {
        TcpPeerTest::SetUp();
        store_file('1', Bytes(PAGE_ONE.begin(), PAGE_ONE.end()), FILE_TYPE_TXT);
        serve(HTTP_INSERT_VALUES | HTTP_FORM_PARAMETERS);
        heap_baseline = heap_free_bytes();
        sockets_baseline = sockets();
    }

    static void serve(uint8_t flags)
    {
        http_start(guarded_form, web_check_condition, web_insert_value, flags);
    }

    static std::vector<SocketView> sockets()
    {
        std::vector<SocketView> v;
        for (int8_t k = 0; k < TCP_SOCKET_COUNT; ++k) {
            TcpSocket *s = tcp_socket(k);
            v.push_back({s->state, s->local_port});
        }
        return v;
    }

    // One connection: the segments in order, everything the device sends acknowledged,
    // then a reset from the peer. Returns what the device sent.
    std::string exchange(const std::vector<Bytes> &segments, uint16_t window = 8192)
    {
        tp::Peer p;
        p.port = uint16_t(1024 + next_port++ % 60000);
        p.device_port = HTTP_PORT;
        p.window = window;
        EXPECT_TRUE(connect(p));
        collect(p);
        for (const Bytes &segment : segments) {
            send(p, tp::ACK | tp::PSH, segment);
            collect(p);
        }
        drain(p, 400);
        last_fin = p.fin;
        reset(p);
        return p.received;
    }
    std::string exchange(const std::string &request) { return exchange({bytes_of(request)}); }

    // A request from a peer whose window stays at `window` for a while and then opens.
    std::string fetch_with_window(const std::string &request, uint16_t window)
    {
        tp::Peer p;
        p.port = uint16_t(1024 + next_port++ % 60000);
        p.device_port = HTTP_PORT;
        p.window = window;
        EXPECT_TRUE(connect(p));
        collect(p);
        send(p, tp::ACK | tp::PSH, bytes_of(request));
        for (int i = 0; i < 40 && !p.fin; ++i) {
            collect(p);
            send(p, tp::ACK);
        }
        p.window = 8192;
        drain(p, 400);
        last_fin = p.fin;
        reset(p);
        return p.received;
    }

    // The heap and the socket table are back to where they were, and a plain request
    // still gets its page.
    void expect_healthy(const std::string &what)
    {
        EXPECT_EQ(heap_free_bytes(), heap_baseline) << what;
        EXPECT_EQ(sockets(), sockets_baseline) << what;
        EXPECT_EQ(exchange("GET /1 HTTP/1.0\r\n\r\n"), PAGE_ONE) << what;
        EXPECT_TRUE(last_fin) << what;
    }

    static std::vector<Bytes> split(const Bytes &b, size_t k)
    {
        return {Bytes(b.begin(), b.begin() + long(k)), Bytes(b.begin() + long(k), b.end())};
    }

    static Bytes upload_file() { return file_content_of('k'); }
    static Bytes file_content_of(char name)
    {
        const char n[2] = {name, 0};
        uint32_t at = file_address(n);
        Bytes b(file_length(at));
        file_read(at, 0, b.data(), uint32_t(b.size()));
        return b;
    }
    static void remove_file(char name)
    {
        const char n[2] = {name, 0};
        uint32_t at = file_address(n);
        uint32_t length = file_length(at);
        if (length != 0)
            file_erase(at, length + FILE_HEADER_SIZE);
    }

    uint16_t heap_baseline = 0;
    std::vector<SocketView> sockets_baseline;
    uint32_t next_port = 0;
    bool last_fin = false;
};

Upload small_upload()
{
    Upload u;
    u.target = "/k1.txt";
    u.boundary = "XyZ";
    u.file = bytes_of("hello, flash\r\n--XyZ almost\r\n");
    return u;
}

const std::string FORM_GET = "GET /1?N=dev%41ce&L=ADMIN&W=pw%2&X3=smtp.example.com&Ii=192.168.0.3 "
                             "HTTP/1.0\r\nHost: d\r\n\r\n";
const std::string AUTH_GET = "GET /1 HTTP/1.0\r\nHost: d\r\nAuthorization: Basic " + CREDENTIALS +
                             "\r\nAccept: */*\r\n\r\n";

TEST_F(HttpHostileTest, requests_cut_at_every_byte)
{
    struct Case {
        const char *name;
        Bytes request;
        uint8_t flags;
    } cases[] = {
        {"form GET", bytes_of(FORM_GET), HTTP_INSERT_VALUES | HTTP_FORM_PARAMETERS},
        {"authenticated GET", bytes_of(AUTH_GET), HTTP_AUTHENTICATE | HTTP_FORM_PARAMETERS},
        {"upload", small_upload().bytes(), HTTP_INSERT_VALUES | HTTP_FORM_PARAMETERS},
        {"authenticated upload", small_upload().bytes(), HTTP_AUTHENTICATE},
    };
    for (const Case &c : cases) {
        serve(c.flags);
        for (size_t k = 1; k < c.request.size(); ++k) {
            exchange({Bytes(c.request.begin(), c.request.begin() + long(k))});
            // A cut upload leaves no file, or the whole of it once its bytes were all in.
            Bytes stored = upload_file();
            EXPECT_TRUE(stored.empty() || stored == small_upload().file) << c.name << " cut at " << k;
            remove_file('k');
            ASSERT_EQ(heap_free_bytes(), heap_baseline) << c.name << " cut at " << k;
            ASSERT_EQ(sockets(), sockets_baseline) << c.name << " cut at " << k;
        }
        serve(HTTP_INSERT_VALUES | HTTP_FORM_PARAMETERS);
        expect_healthy(c.name);
    }
}

TEST_F(HttpHostileTest, requests_split_at_every_position)
{
    // The request line comes whole in the first segment; the rest may be split anywhere.
    Bytes upload = small_upload().bytes();
    size_t upload_line_end = text_of(upload).find('\r');
    for (size_t k = upload_line_end; k < upload.size(); ++k) {
        exchange(split(upload, k));
        ASSERT_EQ(text_of(upload_file()), text_of(small_upload().file)) << "upload split at " << k;
        remove_file('k');
    }
    serve(HTTP_AUTHENTICATE);
    Bytes auth = bytes_of(AUTH_GET);
    size_t line_end = AUTH_GET.find('\r');
    for (size_t k = 1; k < auth.size(); ++k) {
        std::string reply = exchange(split(auth, k));
        if (k > line_end) {
            ASSERT_EQ(reply, PAGE_ONE) << "authenticated GET split at " << k;
        }
    }
    // The credentials go in front of the body's header end.
    std::string head = text_of(upload);
    head.insert(head.find("\r\n\r\n") + 2, "Authorization: Basic " + CREDENTIALS + "\r\n");
    Bytes with_credentials = bytes_of(head);
    for (size_t k = upload_line_end; k < with_credentials.size(); ++k) {
        exchange(split(with_credentials, k));
        ASSERT_EQ(text_of(upload_file()), text_of(small_upload().file)) << "authenticated upload split at " << k;
        remove_file('k');
    }
    serve(HTTP_INSERT_VALUES | HTTP_FORM_PARAMETERS);
    expect_healthy("split");
}

TEST_F(HttpHostileTest, mutated_requests_in_random_segments)
{
    std::mt19937 random(20261222);
    const uint8_t specials[] = {'\r', '\n', '%', '&', '?', ' ', ':', '=', '"', ';', '-', '/',
                                0,    0xFF, WEB_MARKER, '+', 'A', 'z', '9', '\t'};
    std::string auth_upload = text_of(small_upload().bytes());
    auth_upload.insert(auth_upload.find("\r\n\r\n") + 2, "Authorization: Basic " + CREDENTIALS + "\r\n");
    const Bytes bases[] = {bytes_of(FORM_GET), bytes_of(AUTH_GET), small_upload().bytes(), bytes_of(auth_upload)};
    const uint8_t flags[] = {HTTP_INSERT_VALUES | HTTP_FORM_PARAMETERS, HTTP_AUTHENTICATE | HTTP_FORM_PARAMETERS};
    for (int n = 0; n < 2000; ++n) {
        serve(flags[n % 2]);
        Bytes b = bases[random() % 4];
        int changes = 1 + int(random() % 4);
        for (int m = 0; m < changes; ++m) {
            size_t at = random() % b.size();
            switch (random() % 4) {
            case 0:
                b[at] = uint8_t(random());
                break;
            case 1:
                b[at] = specials[random() % sizeof specials];
                break;
            case 2:
                if (b.size() > 2)
                    b.erase(b.begin() + long(at));
                break;
            default:
                b.insert(b.begin() + long(at), specials[random() % sizeof specials]);
                break;
            }
        }
        std::vector<size_t> cuts;
        for (int m = int(random() % 4); m > 0; --m)
            cuts.push_back(1 + random() % (b.size() - 1));
        std::sort(cuts.begin(), cuts.end());
        std::vector<Bytes> segments;
        size_t from = 0;
        for (size_t cut : cuts) {
            if (cut > from)
                segments.emplace_back(b.begin() + long(from), b.begin() + long(cut));
            from = cut;
        }
        segments.emplace_back(b.begin() + long(from), b.end());
        exchange(segments);
        // A mutated target may have uploaded over any file: the page is put back.
        remove_file('k');
        if (text_of(file_content_of('1')) != PAGE_ONE) {
            remove_file('1');
            store_file('1', bytes_of(PAGE_ONE), FILE_TYPE_TXT);
        }
        ASSERT_EQ(heap_free_bytes(), heap_baseline) << "case " << n;
        ASSERT_EQ(sockets(), sockets_baseline) << "case " << n;
    }
    serve(HTTP_INSERT_VALUES | HTTP_FORM_PARAMETERS);
    expect_healthy("mutations");
}

TEST_F(HttpHostileTest, overlong_targets_values_and_escapes_at_the_end)
{
    std::string long_value(1380, 'v');
    std::string many;
    while (many.size() < 1380)
        many += "&L=%41";
    const std::string requests[] = {
        "GET /1?N=" + long_value + " HTTP/1.0\r\n\r\n",
        "GET /1?N=" + long_value,  // no end: the target runs to the segment's end
        "GET /" + std::string(1390, '1'),
        "GET /1?" + many.substr(1),
        "GET /1?N=%",
        "GET /1?N=%4",
        "GET /1?W=ab%",
        "GET /1?X0=%4",
        "GET /1?M=a%4",
        "GET /1?Ii=192.168.0.",
        "GET /1?Ii=1921681.0.3",
        "GET /1?Ig=999",
        "GET /1?FH=",
        "GET /1?FL=+",
        "GET /1?P",
        "GET /1?Pa",
        "GET /1?E",
        "GET /1?O",
        "GET /1?&&&&?",
        "GET /1?L=" + std::string(300, '%'),
        "GET /1?X2=" + std::string(600, '+') + "%",
        "GET /1?L=%00%0d%0a&W=%ff%7f",
        "GET /",
        "GET /?",
        "GET /\xff\xa3",
        "GET",
        "POST",
        "POST /",
    };
    // A value longer than its field is cut there, and the field stays terminated.
    EXPECT_EQ(exchange(requests[0]), PAGE_ONE);
    const char *name = working_params->user.device_name;
    EXPECT_EQ(std::string(name, strnlen(name, sizeof working_params->user.device_name)),
              std::string(sizeof working_params->user.device_name - 1, 'v'));
    for (const std::string &r : requests) {
        exchange(r);
        EXPECT_EQ(heap_free_bytes(), heap_baseline) << r.substr(0, 40);
        EXPECT_EQ(sockets(), sockets_baseline) << r.substr(0, 40);
    }
    expect_healthy("overlong");
}

TEST_F(HttpHostileTest, malformed_authorization_headers)
{
    serve(HTTP_AUTHENTICATE | HTTP_FORM_PARAMETERS);
    const std::string UNAUTHORIZED = "HTTP/1.0 401\r\nWWW-Authenticate: Basic realm=Qalmore\r\n\r\n";
    const std::string values[] = {
        std::string(300, 'Q'),
        std::string(23, 'Q'),
        std::string(22, 'Q'),
        "QURNSU5rQnJvdmFu",          // ADMINkBrovan: no colon
        "!!!!!!!!",                  // nothing of the alphabet
        "====",
        "Q===",
        "QQ",
        "",
        "OjpAOjo6Ojo6Ojo6Ojo6",      // colons only
        "JiYmJiYmJiYmJiY=",          // '&' only
        "QURNSU46" + std::string(15, '/'),
        "QURNSU46a0Jyb3Zhbg==QURNSU46a0Jyb3Zhbg==",
        "QURNSU46a0Jyb3Zhbg",        // no padding
        std::string("QURNSU46a0Jyb3Zhbg\0\0", 20),
        "QURNSU46a0Jyb3Zhbg== trailing",
    };
    for (const std::string &v : values) {
        std::string request = "GET /1 HTTP/1.0\r\nAuthorization: Basic " + v + "\r\n\r\n";
        std::string reply = exchange(request);
        EXPECT_TRUE(reply == UNAUTHORIZED || reply == PAGE_ONE) << v;
        EXPECT_EQ(heap_free_bytes(), heap_baseline) << v;
        EXPECT_EQ(sockets(), sockets_baseline) << v;
    }
    // The keyword itself cut, doubled, and the header ending inside it.
    const std::string heads[] = {
        "GET /1 HTTP/1.0\r\nAuthorization: Basi\r\n\r\n",
        "GET /1 HTTP/1.0\r\nAuthorization: Basic ",
        "GET /1 HTTP/1.0\r\nAuthorization: Basic \r\n\r\n",
        "GET /1 HTTP/1.0\r\nAuthorization: Authorization: Basic " + CREDENTIALS + "\r\n\r\n",
        "GET /1 HTTP/1.0\r\n\r\r\n\n\r\n",
        "GET /1 HTTP/1.0\n\nAuthorization: Basic " + CREDENTIALS + "\n\n",
    };
    for (const std::string &h : heads) {
        exchange(h);
        EXPECT_EQ(heap_free_bytes(), heap_baseline) << h;
        EXPECT_EQ(sockets(), sockets_baseline) << h;
    }
    EXPECT_EQ(exchange(AUTH_GET), PAGE_ONE);
    serve(HTTP_INSERT_VALUES | HTTP_FORM_PARAMETERS);
    expect_healthy("authorization");
}

TEST_F(HttpHostileTest, uploads_with_hostile_boundaries_and_lengths)
{
    // The parameter blocks lie right behind the file area: no upload may reach them.
    Bytes behind(0x4000);
    flash_read(FS_END, behind.data(), uint32_t(behind.size()));

    auto post = [](const std::string &target, const std::string &header, const std::string &body) {
        return "POST " + target + " HTTP/1.1\r\n" + header + "\r\n" + body;
    };
    std::string part = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n";
    std::string body = part + "data\r\n--B--\r\n";
    std::string ct = "Content-Type: multipart/form-data; boundary=";
    struct Case {
        std::string request;
        bool stores;  // the file 'k' holds "data" afterwards
    } cases[] = {
        {post("/k1.txt", ct + "B\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body), true},
        {post("/k1.txt", ct + std::string(250, 'b') + "\r\nContent-Length: 400\r\n", body), false},
        {post("/k1.txt", ct + "\r\nContent-Length: 40\r\n", body), false},
        {post("/k1.txt", ct + "\"\r\nContent-Length: 40\r\n", body), false},
        {post("/k1.txt", ct + "\"B\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body), true},
        {post("/k1.txt", ct + "B\r\nContent-Length: 0\r\n", body), false},
        {post("/k1.txt", ct + "B\r\nContent-Length: 3\r\n", body), false},
        {post("/k1.txt", ct + "B\r\nContent-Length: -5\r\n", body), false},
        {post("/k1.txt", ct + "B\r\nContent-Length: 99999999999999999999\r\n", body), false},
        {post("/k1.txt", ct + "B\r\nContent-Length: 4294967295\r\n", body), false},
        {post("/k1.txt", ct + "B\r\nContent-Length: 4294967296\r\n", body), false},
        {post("/k1.txt", ct + "B\r\nContent-Length:\r\n", body), false},
        {post("/k1.txt", ct + "B\r\nContent-Length: 12 34\r\n", body), false},
        {post("/k1.txt", ct + "B\r\nContent-Length: " + std::to_string(part.size() + 12) + "\r\n", body), false},
        {post("/5", ct + "B\r\nContent-Length: 60000\r\n", part + std::string(1000, 'x')), false},
        {post("/z", ct + "B\r\nContent-Length: 5000\r\n", part + std::string(1000, 'x')), false},
        {post("/\xff", ct + "B\r\nContent-Length: 5000\r\n", part + std::string(1000, 'x')), false},
        {post("/k1.txt", ct + "B\r\n", body), false},
        {post("/k1.txt", "Content-Length: 40\r\n", body), false},
        {post("/k1.txt", ct + "B; boundary=" + std::string(300, 'c') + "\r\nContent-Length: 40\r\n", body), false},
        {post("/k1.txt", "Content-Length: 1\r\nContent-Length: 2\r\n" + ct + "B\r\n", body), false},
    };
    for (const Case &c : cases) {
        exchange(c.request);
        std::string what = c.request.substr(0, 90);
        if (c.stores)
            EXPECT_EQ(text_of(upload_file()), "data") << what;
        else
            EXPECT_NE(text_of(upload_file()), "data") << what;
        remove_file('k');
        EXPECT_EQ(heap_free_bytes(), heap_baseline) << what;
        EXPECT_EQ(sockets(), sockets_baseline) << what;
    }
    Bytes after(behind.size());
    flash_read(FS_END, after.data(), uint32_t(after.size()));
    EXPECT_EQ(after, behind);
    expect_healthy("uploads");
}

TEST_F(HttpHostileTest, pages_with_hostile_markers_in_small_windows)
{
    // The content comes from the file system, so from whoever uploaded it.
    std::mt19937 random(4711);
    // The longest texts the values can give.
    UserParameters &u = working_params->user;
    std::fill(u.device_name, u.device_name + sizeof u.device_name - 1, 'N');
    std::fill(u.smtp_server, u.smtp_server + sizeof u.smtp_server - 1, 'S');
    std::fill(u.mail_sender, u.mail_sender + sizeof u.mail_sender, 'M');  // no terminator
    const char letters[] = "vHsdD";
    // Values that change from one request to the next (heap, up time, statistics) are left
    // out: the same page must come out the same whatever the window.
    const char first_arguments[] = "AaEFIKMNSVXepu";
    const char arguments[] = "AaEFIKMNSUVXempsu0igdmGSHfTbcl";
    for (int n = 0; n < 400; ++n) {
        Bytes content(1 + random() % 3000);
        for (size_t i = 0; i < content.size(); ++i) {
            uint32_t r = random() % 6;
            if (r == 0 && i + 3 < content.size()) {
                content[i++] = WEB_MARKER;
                content[i++] = uint8_t(letters[random() % 5]);
                content[i++] = uint8_t(first_arguments[random() % (sizeof first_arguments - 1)]);
                content[i] = uint8_t(arguments[random() % (sizeof arguments - 1)]);
            } else {
                content[i] = r == 1 ? WEB_MARKER : uint8_t(random());
            }
        }
        remove_file('2');
        store_file('2', content, FILE_TYPE_HTM);
        // Small windows hold the page back where a text does not fit; the window opens
        // after a while.
        uint16_t window = uint16_t(n % 4 == 0 ? 1 + random() % 48 : 1 + random() % 1600);
        std::string reply = fetch_with_window("GET /2 HTTP/1.0\r\n\r\n", window);
        ASSERT_TRUE(last_fin) << "case " << n << " window " << window;
        ASSERT_EQ(reply, exchange({bytes_of("GET /2 HTTP/1.0\r\n\r\n")}, 8192))
            << "case " << n << " window " << window;
        ASSERT_EQ(heap_free_bytes(), heap_baseline) << "case " << n;
        ASSERT_EQ(sockets(), sockets_baseline) << "case " << n;
    }
    expect_healthy("markers");
}


TEST_F(HttpHostileTest, a_marker_cut_by_the_end_of_a_grown_last_frame_is_still_replaced)
{
    // The content fits one frame, but the first text is longer than its marker and pushes
    // the last bytes into a second frame; the second marker then lies across the first
    // frame's end and must start the second frame instead of going out as it is.
    UserParameters &u = working_params->user;
    std::fill(u.device_name, u.device_name + 20, 'N');
    u.device_name[20] = 0;
    const std::string marker = "\xA3vN_";
    const std::string name(20, 'N');
    std::string content = marker + std::string(HTTP_MAX_FRAME - 18 - 4, 'x') + marker + "tail";
    ASSERT_LE(content.size(), HTTP_MAX_FRAME);
    store_file('2', bytes_of(content), FILE_TYPE_HTM);
    EXPECT_EQ(exchange("GET /2 HTTP/1.0\r\n\r\n"), name + std::string(HTTP_MAX_FRAME - 22, 'x') + name + "tail");
}

TEST_F(HttpHostileTest, a_peer_acknowledging_at_random_points_gets_the_page_unchanged)
{
    // Acknowledgements inside frames, at frame ends and of everything, with the window
    // changing and retransmissions in between: the byte stream must be the one a peer that
    // acknowledges everything gets.
    std::mt19937 random(99);
    const char first_arguments[] = "AaEFIKMNSVXepu";
    for (int n = 0; n < 150; ++n) {
        Bytes content(1 + random() % 6000);
        for (size_t i = 0; i < content.size(); ++i) {
            if (random() % 40 == 0 && i + 3 < content.size()) {
                content[i++] = WEB_MARKER;
                content[i++] = 'v';
                content[i++] = uint8_t(first_arguments[random() % (sizeof first_arguments - 1)]);
                content[i] = 'i';
            } else {
                content[i] = uint8_t('a' + random() % 26);
            }
        }
        remove_file('2');
        store_file('2', content, n % 2 == 0 ? FILE_TYPE_HTM : FILE_TYPE_TXT);
        std::string expected = exchange({bytes_of("GET /2 HTTP/1.0\r\n\r\n")});

        tp::Peer p;
        p.port = uint16_t(50000 + n);
        p.device_port = HTTP_PORT;
        ASSERT_TRUE(connect(p));
        collect(p);
        uint32_t acked = p.device_next;
        send(p, tp::ACK | tp::PSH, bytes_of("GET /2 HTTP/1.0\r\n\r\n"));
        std::vector<uint32_t> frame_ends;
        for (int round = 0; round < 3000 && !p.fin; ++round) {
            for (const tp::Segment &segment : collect(p)) {
                if (!segment.data.empty())
                    frame_ends.push_back(segment.seq + uint32_t(segment.data.size()));
            }
            uint32_t outstanding = p.device_next - acked;
            switch (random() % 5) {
            case 0:
                acked = p.device_next;
                break;
            case 4:  // the end of a frame, often the first of a pair
                if (!frame_ends.empty()) {
                    uint32_t end = frame_ends[frame_ends.size() - 1 - random() % std::min<size_t>(2, frame_ends.size())];
                    if (int32_t(end - acked) > 0 && int32_t(p.device_next - end) >= 0)
                        acked = end;
                }
                break;
            case 1:
                if (outstanding != 0)
                    acked += 1 + random() % outstanding;
                break;
            case 2:
                advance(20 * (1 + random() % 3));  // let the device repeat itself
                continue;
            default:
                break;  // the same acknowledgement again
            }
            p.window = uint16_t(48 + random() % 3000);
            p.hold_ack = true;
            p.held_ack = acked;
            send(p, tp::ACK);
        }
        p.hold_ack = false;
        drain(p, 200);
        ASSERT_TRUE(p.fin) << "case " << n << " reset " << p.reset << " got " << p.received.size() << " of " << expected.size() << " state " << int(tcp_socket(0)->state) << "," << int(tcp_socket(1)->state);
        ASSERT_EQ(p.received.size(), expected.size()) << "case " << n;
        ASSERT_EQ(p.received, expected) << "case " << n;
        reset(p);
        ASSERT_EQ(sockets(), sockets_baseline) << "case " << n;
    }
    expect_healthy("random acknowledgements");
}

TEST_F(HttpHostileTest, a_window_too_small_for_a_text_holds_the_page_back_until_it_opens)
{
    // The text of the first marker is longer than the peer's window: nothing can go out
    // until the window opens, and then the page comes whole, without filler bytes.
    UserParameters &u = working_params->user;
    std::fill(u.device_name, u.device_name + 20, 'N');
    u.device_name[20] = 0;
    store_file('2', bytes_of("\xA3vN_ and the rest"), FILE_TYPE_HTM);
    tp::Peer p;
    p.port = 31000;
    p.device_port = HTTP_PORT;
    p.window = 12;
    ASSERT_TRUE(connect(p));
    collect(p);
    send(p, tp::ACK | tp::PSH, bytes_of("GET /2 HTTP/1.0\r\n\r\n"));
    for (int i = 0; i < 50; ++i) {
        collect(p);
        send(p, tp::ACK);
    }
    EXPECT_EQ(p.received, "");
    p.window = 8192;  // a window update
    drain(p);
    EXPECT_EQ(p.received, std::string(20, 'N') + " and the rest");
    EXPECT_TRUE(p.fin);
    reset(p);
    expect_healthy("small window");
}

TEST_F(HttpHostileTest, clients_that_stop_halfway_hold_the_connections_only_until_the_idle_timeout)
{
    // Four clients stop inside their requests, one of them inside its upload's data; a
    // fifth takes the place of the one that has waited longest for the end of its header.
    // The idle timeout frees them all, and no part of the cut upload stays behind.
    Bytes upload = small_upload().bytes();
    const std::vector<Bytes> parts = {
        Bytes(upload.begin(), upload.end() - 20),  // inside the file's bytes
        bytes_of("POST /m1.txt HTTP/1.1\r\nContent-Type: multipart/form-data; bound"),
        bytes_of("GET /1 HTTP/1.0\r\nAuthorization: Basic QUR"),
        bytes_of("POST /n1.txt HTTP/1.1\r\nContent-Length: 999\r\n\r\n--"),
    };
    serve(HTTP_INSERT_VALUES | HTTP_FORM_PARAMETERS | HTTP_AUTHENTICATE);
    std::vector<tp::Peer> peers(parts.size());
    for (size_t k = 0; k < parts.size(); ++k) {
        peers[k].port = uint16_t(32000 + k);
        peers[k].device_port = HTTP_PORT;
        ASSERT_TRUE(connect(peers[k]));
        collect(peers[k]);
    }
    // The upload needs its credentials, and the GET is stuck in them.
    std::string head = text_of(parts[0]);
    head.insert(head.find("\r\n\r\n") + 2, "Authorization: Basic " + CREDENTIALS + "\r\n");
    send(peers[0], tp::ACK | tp::PSH, bytes_of(head));
    for (size_t k = 1; k < parts.size(); ++k)
        send(peers[k], tp::ACK | tp::PSH, parts[k]);
    for (tp::Peer &p : peers)
        collect(p);
    tp::Peer fifth;
    fifth.port = 32100;
    fifth.device_port = HTTP_PORT;
    // Not while they have only just begun: its SYN goes unanswered, and its repetition
    // a moment later gets in.
    send(fifth, tp::SYN, {}, {0x02, 0x04, 0x05, 0xB4});
    EXPECT_TRUE(collect(fifth).empty());
    advance(HTTP_RECLAIM_GRACE_TICKS);
    fifth.seq -= 1;
    EXPECT_TRUE(connect(fifth));
    collect(peers[1]);
    collect(peers[2]);
    EXPECT_TRUE(peers[1].reset);   // the upload header that stopped at "bound"
    EXPECT_FALSE(peers[2].reset);  // stopped inside its credentials, but connected later
    advance(20 * 200);
    for (tp::Peer &p : peers) {
        collect(p);
        EXPECT_TRUE(p.reset || p.fin) << p.port;
    }
    EXPECT_TRUE(upload_file().empty());
    serve(HTTP_INSERT_VALUES | HTTP_FORM_PARAMETERS);
    exchange({upload});
    EXPECT_EQ(text_of(upload_file()), text_of(small_upload().file));
    expect_healthy("after the idle timeout");
}

TEST_F(HttpHostileTest, stopping_the_server_during_an_upload_leaves_the_file_system_writable)
{
    // The web service is switched off and on (from the menu or a page) while a client is
    // in the middle of an upload.
    Upload big;
    big.target = "/m1.txt";
    big.boundary = "B";
    big.file = Bytes(3000, 'x');
    Bytes request = big.bytes();
    tp::Peer p;
    p.port = 30000;
    p.device_port = HTTP_PORT;
    ASSERT_TRUE(connect(p));
    send(p, tp::ACK | tp::PSH, Bytes(request.begin(), request.begin() + 1200));
    collect(p);
    http_stop();
    serve(HTTP_INSERT_VALUES | HTTP_FORM_PARAMETERS);

    exchange({small_upload().bytes()});
    EXPECT_EQ(text_of(upload_file()), text_of(small_upload().file));
    EXPECT_TRUE(file_content_of('m').empty());
    expect_healthy("after the restart");
}


TEST_F(HttpHostileTest, interleaved_uploads_leave_whole_files_or_none)
{
    // One file is written at a time; the others are refused. No file may end up holding
    // another's bytes or a part of its own.
    std::mt19937 random(777);
    const char names[] = {'2', 'k', 'm', 'n'};
    for (int round = 0; round < 150; ++round) {
        for (char name : names)
            remove_file(name);
        struct Client {
            tp::Peer peer;
            Bytes request;
            Bytes file;
            char name;
            size_t at = 0;
        };
        std::vector<Client> clients(2 + random() % 3);
        for (size_t k = 0; k < clients.size(); ++k) {
            Client &c = clients[k];
            c.name = names[(round + k) % 4];
            Upload u;
            u.target = std::string("/") + c.name + "1.txt";
            u.boundary = "b" + std::to_string(random());
            u.file.resize(1 + random() % 3500);
            for (uint8_t &b : u.file)
                b = uint8_t(random());
            c.file = u.file;
            c.request = u.bytes();
            c.peer.port = uint16_t(10000 + round * 8 + k);
            c.peer.device_port = HTTP_PORT;
            ASSERT_TRUE(connect(c.peer));
            collect(c.peer);
        }
        for (bool busy = true; busy;) {
            busy = false;
            for (Client &c : clients) {
                if (c.at >= c.request.size() || random() % 3 == 0) {
                    busy = busy || c.at < c.request.size();
                    continue;
                }
                // The request line comes whole in the first segment.
                size_t size = c.at == 0 ? 80 : 1 + random() % 1200;
                size = std::min(size, c.request.size() - c.at);
                send(c.peer, tp::ACK | tp::PSH,
                     Bytes(c.request.begin() + long(c.at), c.request.begin() + long(c.at + size)));
                c.at += size;
                collect(c.peer);
                busy = true;
            }
        }
        for (Client &c : clients) {
            drain(c.peer, 100);
            reset(c.peer);
        }
        int stored = 0;
        for (const Client &c : clients) {
            Bytes got = file_content_of(c.name);
            ASSERT_TRUE(got.empty() || got == c.file) << "round " << round << " file " << c.name;
            stored += got.empty() ? 0 : 1;
        }
        ASSERT_GE(stored, 1) << "round " << round;
        ASSERT_EQ(heap_free_bytes(), heap_baseline) << "round " << round;
        ASSERT_EQ(sockets(), sockets_baseline) << "round " << round;
    }
    // The file system takes the next upload.
    exchange({small_upload().bytes()});
    EXPECT_EQ(text_of(upload_file()), text_of(small_upload().file));
    expect_healthy("interleaved uploads");
}

}  // namespace
