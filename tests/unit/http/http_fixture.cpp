/*
 * Runs the HTTP server without the TCP task: the helpers set socket fields by hand and call
 * http_listener as TCP input would, while a recording driver collects the Ethernet frames sent in
 * reply. take() parses those frames and lays their payloads into one byte stream per browser port.
 * SetUp must run before start(), and start() before connect(), which expects listening sockets.
 * The test handlers log their calls and answer from the shared `handlers` tables, and render()
 * predicts from the same tables what a page should become.
 */
#include "http_fixture.h"

#include <algorithm>

#include "app/params.h"
#include "kernel/bytes.h"
#include "kernel/drv.h"
#include "kernel/file.h"
#include "kernel/heap.h"
#include "kernel/task.h"
#include "net/arp.h"
#include "net/eth.h"
#include "sim/flash.h"

Handlers handlers;

namespace {

constexpr uint8_t DEVICE_MAC[6] = {0x02, 0, 0, 0, 0, 0x03};
constexpr uint8_t PEER_MAC[6] = {0x02, 0, 0, 0, 0, 0x10};

std::vector<Bytes> frames;
Bytes pending;
std::map<uint16_t, Bytes> streams;  // by the browser's port

// A frame arrives in pieces: writes with a length append to `pending`, and a write of length 0
// completes the frame and returns its full size. Calls other than writes are answered with 0.
uint16_t recording_driver(uint8_t, void *data, uint16_t length, uint8_t call, uint8_t)
{
    if (call != DRV_CALL_WRITE)
        return 0;
    if (length != 0) {
        const auto *p = static_cast<const uint8_t *>(data);
        pending.insert(pending.end(), p, p + length);
        return length;
    }
    frames.push_back(pending);
    uint16_t n = uint16_t(pending.size());
    pending.clear();
    return n;
}

// TCP and app get table entries but do no work, so nothing competes with the tests for the
// sockets.
void sink_task(TaskEntry *) {}

const TaskConfig test_tasks[] = {
    {"ARP", arp_task, 69, 1, 0, 0},
    {"TCP", sink_task, 69, START_DELAY_NONE, 0, 0},
    {"app", sink_task, 69, START_DELAY_NONE, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0},
};
const uint8_t test_start_list[] = {CONFIG_NUMBER, 'A', 'T', 'a', 0, 0};

// Gives "" for null and stops after 64 characters, so a text without a terminator cannot make the
// log read on without end.
std::string bounded(const char *text)
{
    std::string s;
    for (int i = 0; text != nullptr && i < 64 && text[i] != 0; ++i)
        s += text[i];
    return s;
}

}  // namespace

// Each '~' becomes the marker byte, so a page built here cannot contain a literal '~'.
Bytes page(const std::string &text)
{
    Bytes b;
    for (char ch : text)
        b.push_back(ch == '~' ? WEB_MARKER : uint8_t(ch));
    return b;
}

// The call is logged before the answer is looked up, and a code without an entry gets 0. For
// WEB_SEND_PREPARED the connection receives the address of the test's buffer, not a copy, so the
// test must keep that buffer alive while the page is sent.
int test_form_handler(uint8_t code, char *text, HttpConnection *c)
{
    handlers.form_calls.push_back({code, bounded(text)});
    auto it = handlers.form_results.find(code);
    int result = it == handlers.form_results.end() ? 0 : it->second;
    if (result == WEB_SEND_PREPARED) {
        c->data = reinterpret_cast<uintptr_t>(handlers.prepared);
        c->length = handlers.prepared_length;
        c->file_type = FILE_TYPE_HTM;
    }
    return result;
}

uint8_t test_check_handler(const char *text)
{
    std::string t = text[0] == 'a' ? std::string(text, 5) : bounded(text);
    handlers.check_calls.push_back(t);
    auto it = handlers.check_results.find(t.substr(0, 3));
    return it == handlers.check_results.end() ? 0 : it->second;
}

// Returns a pointer into the map's own string, valid until that entry is changed or `handlers` is
// reset. Without an entry the result is null and *length stays untouched; an empty entry gives a
// non-null pointer and length 0.
const char *test_insert_handler(const char *arguments, uint16_t count, uint16_t *length)
{
    std::string args(arguments, 2);
    handlers.insert_calls.push_back({args, count});
    auto it = handlers.insert_results.find(args);
    if (it == handlers.insert_results.end())
        return nullptr;
    *length = uint16_t(it->second.size());
    return it->second.data();
}

void HttpTest::SetUp()
{
    FirmwareTest::SetUp();
    handlers = Handlers{};
    frames.clear();
    pending.clear();
    streams.clear();
    heap_init(heap_config_table, heap_area);
    task_table_build(test_tasks, test_start_list, 2);
    eth_interface = drv_take_entry(recording_driver, 'N');
    ASSERT_NE(eth_interface, 0);
    network_params = NetworkParameters{};
    const uint8_t ip[4] = {192, 168, 0, 3};
    const uint8_t mask[4] = {255, 255, 254, 0};
    std::copy(DEVICE_MAC, DEVICE_MAC + 6, network_params.mac_address);
    std::copy(ip, ip + 4, network_params.ip_address);
    std::copy(mask, mask + 4, network_params.subnet_mask);
    // arp_task has a start delay of 1, so one tick must pass before the scheduler pass runs it.
    // arp_learn below needs the table this creates.
    timer_tick();
    task_scheduler_pass();  // the ARP task takes its table
    ASSERT_NE(arp_table, nullptr);
    // The peer lies in the device's subnet and its MAC is entered in advance, since nobody here
    // would answer an ARP request.
    arp_learn(PEER_IP, PEER_MAC, ARP_FLAG_TEMPORARY);
    app_params_allocate();
    app_user_defaults(user_params);
}

void HttpTest::start(uint8_t flags)
{
    http_start(test_form_handler, test_check_handler, test_insert_handler, flags);
}

// Asks the listener to accept, fills in the fields that a handshake would have set, then reports
// the connection. Socket k gets peer port 40000 + k, which keeps the streams of parallel
// connections apart.
int8_t HttpTest::connect(int k, uint16_t window)
{
    // The server takes the first four sockets of the table.
    int8_t n = int8_t(k);
    TcpSocket *s = tcp_socket(n);
    EXPECT_EQ(s->state, TCP_STATE_LISTEN);
    EXPECT_EQ(s->local_port, HTTP_PORT);
    uint8_t ip[4];
    std::copy(PEER_IP, PEER_IP + 4, ip);
    EXPECT_EQ(http_listener(n, TCP_EVENT_CONREQ, ip, uint16_t(PEER_PORT + k)), 0);
    s->state = TCP_STATE_ESTABLISHED;
    std::copy(PEER_IP, PEER_IP + 4, s->remote_ip);
    s->remote_port = uint16_t(PEER_PORT + k);
    // take() measures stream positions from FIRST_SEQ, so the first payload byte must carry this
    // number.
    s->snd_una = s->snd_nxt = FIRST_SEQ;
    s->rcv_nxt = 5000;
    s->tx_window = window;
    s->peer_mss = 1460;
    s->tx_flags = TCP_ACK;
    EXPECT_EQ(http_listener(n, TCP_EVENT_CONNECTED, ip, uint16_t(PEER_PORT + k)), 0);
    // Frames left from before are moved out first; clearing the stream alone would let them
    // reappear in it at the next take().
    take();
    streams[s->remote_port].clear();  // a new connection from the same port
    return n;
}

int HttpTest::data(int8_t n, const Bytes &bytes)
{
    // The listener takes a writable pointer, so it works on a copy and the caller's bytes stay as
    // they are.
    Bytes copy = bytes;
    return http_listener(n, TCP_EVENT_DATA, copy.data(), uint16_t(copy.size()));
}

int HttpTest::data(int8_t n, const std::string &text) { return data(n, bytes_of(text)); }

int HttpTest::event(int8_t n, uint8_t ev, uint16_t value)
{
    uint8_t ip[4];
    std::copy(PEER_IP, PEER_IP + 4, ip);
    return http_listener(n, ev, ev == TCP_EVENT_REGENERATE ? nullptr : ip, value);
}

int HttpTest::closed(int8_t n, uint8_t ev)
{
    // The state is changed before the event, so the listener already sees the socket as ended:
    // time-wait after a normal close, closed after the other events.
    tcp_socket(n)->state = ev == TCP_EVENT_CLOSED ? TCP_STATE_TIME_WAIT : TCP_STATE_CLOSED;
    return event(n, ev);
}

int HttpTest::ack_all(int8_t n)
{
    TcpSocket *s = tcp_socket(n);
    s->snd_una = s->snd_nxt;
    return event(n, TCP_EVENT_ACK);
}

// The event's value is the number of bytes still unacknowledged. With snd_una 1000, snd_nxt 1600
// and 200 bytes acknowledged it is 400. `bytes` must not exceed what is outstanding, or the
// subtraction wraps.
int HttpTest::ack_partial(int8_t n, uint32_t bytes)
{
    TcpSocket *s = tcp_socket(n);
    return event(n, TCP_EVENT_PARTIAL_ACK, uint16_t(s->snd_nxt - (s->snd_una + bytes)));
}

std::vector<Segment> HttpTest::take()
{
    std::vector<Segment> out;
    for (const Bytes &f : frames) {
        // 54 bytes are the smallest Ethernet, IP and TCP headers together (14 + 20 + 20). Frames
        // that are not IPv4 with protocol 6, such as ARP, are dropped.
        if (f.size() < 54 || get_be16(&f[12]) != 0x0800 || f[23] != 6)
            continue;
        size_t ip = 14;
        size_t ihl = (f[ip] & 0x0F) * 4;
        size_t total = get_be16(&f[ip + 2]);
        size_t tcp = ip + ihl;
        size_t offset = (f[tcp + 12] >> 4) * 4;
        Segment s;
        s.port = get_be16(&f[tcp + 2]);
        s.seq = get_be32(&f[tcp + 4]);
        s.flags = f[tcp + 13];
        // The end comes from the IP total length, not the frame size, so padding of a short frame
        // does not count as payload.
        s.payload.assign(f.begin() + long(tcp + offset), f.begin() + long(ip + total));
        Bytes &b = streams[s.port];
        size_t at = s.seq - FIRST_SEQ;
        // The stream only grows. A segment at sequence 2460 lands at offset 1460, and a
        // retransmission overwrites its own earlier bytes instead of adding to the end.
        if (!s.payload.empty() && b.size() < at + s.payload.size())
            b.resize(at + s.payload.size());
        std::copy(s.payload.begin(), s.payload.end(), b.begin() + long(at));
        out.push_back(s);
    }
    frames.clear();
    return out;
}

Bytes HttpTest::stream(int8_t n)
{
    take();
    return streams[tcp_socket(n)->remote_port];
}

// Each round acknowledges everything, which lets the server send more. Reaching the limit is not
// reported: the caller gets the stream as far as it came.
Bytes HttpTest::receive_all(int8_t n, size_t limit)
{
    for (size_t round = 0; round < limit; ++round) {
        take();
        if (ack_all(n) == TCP_APP_CLOSED)
            break;
    }
    return stream(n);
}

void HttpTest::store(char name, const Bytes &content, uint8_t type) { store_file(name, content, type); }

void store_file(char name, const Bytes &content, uint8_t type)
{
    const char n[2] = {name, 0};
    uint32_t at = file_address(n);
    // Content is written in pieces of at most 1000 bytes, so 2500 bytes take three writes of 1000,
    // 1000 and 500. Empty content goes straight to file_close.
    for (size_t done = 0; done < content.size(); done += 1000)
        file_write(at, content.data() + done, uint32_t(std::min<size_t>(1000, content.size() - done)),
                   file_is_small(n) ? 1 : 0);
    ASSERT_EQ(file_close(at, &type), content.size());
}

Bytes HttpTest::file_content(char name)
{
    const char n[2] = {name, 0};
    uint32_t at = file_address(n);
    Bytes b(file_length(at));
    file_read(at, 0, b.data(), uint32_t(b.size()));
    return b;
}

// Works out the expected page separately from the server and reads the tables directly, so it adds
// nothing to the call logs. If "AB" maps to "on", the marker with letter 'v' and arguments "AB"
// becomes "on".
Bytes HttpTest::render(const Bytes &content)
{
    Bytes out;
    for (size_t i = 0; i < content.size();) {
        // A marker takes four bytes: the marker byte, a letter and two arguments. One with fewer
        // bytes left before the end is passed through as ordinary content.
        if (content[i] != WEB_MARKER || i + 4 > content.size()) {
            out.push_back(content[i++]);
            continue;
        }
        char letter = char(content[i + 1]);
        std::string args{char(content[i + 2]), char(content[i + 3])};
        std::string text;
        bool replaced = false;
        if (letter == 'D' || letter == 'd' || letter == 's') {
            // For 'D' and 'd' the letter is part of the key, while 's' is looked up by its two
            // arguments alone.
            std::string key = letter == 's' ? args : std::string(1, letter) + args;
            auto it = handlers.check_results.find(key);
            uint8_t r = it == handlers.check_results.end() ? 0 : it->second;
            if (r != 0) {
                replaced = true;
                text = r == WEB_CHECKED ? "checked" : r == WEB_DISABLED ? "disabled" : "selected";
            }
        } else if (letter == 'v') {
            auto it = handlers.insert_results.find(args);
            if (it != handlers.insert_results.end()) {
                replaced = true;
                text = it->second;
            }
        }
        // Unknown letters, missing entries and a check result of 0 leave all four marker bytes in
        // the page.
        if (!replaced) {
            out.insert(out.end(), content.begin() + long(i), content.begin() + long(i + 4));
        } else {
            out.insert(out.end(), text.begin(), text.end());
        }
        i += 4;
    }
    return out;
}
