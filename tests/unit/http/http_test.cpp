// The HTTP server: requests and their parameters, the content sent frame by frame in pairs,
// marker replacement at frame ends, the peer's window, regeneration and window probes,
// Basic authentication, client checks and uploads.
#include "http_fixture.h"

#include <algorithm>
#include <string>

#include "app/params.h"
#include "kernel/file.h"
#include "sim/flash.h"

namespace {

Bytes pattern(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t('a' + (seed + i * 7 + i / 97) % 26);
    return b;
}

const char NO_FILE_TITLE[] = "<html><head><title>Qalmore No file</title>";

// ---- requests ----

TEST_F(HttpTest, get_for_the_root_serves_file_0_as_raw_content_and_closes)
{
    store('0', bytes_of("<html>main</html>"), FILE_TYPE_HTM);
    start();
    int8_t n = connect();
    EXPECT_EQ(data(n, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), TCP_APP_SENT);
    std::vector<Segment> sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text_of(sent[0].payload), "<html>main</html>");
    EXPECT_EQ(sent[0].seq, FIRST_SEQ);
    EXPECT_NE(sent[0].flags & TCP_PSH, 0);
    EXPECT_TRUE(handlers.form_calls.empty());  // "/" names no file of its own
    EXPECT_EQ(ack_all(n), TCP_APP_CLOSED);
    std::vector<Segment> fin = take();
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_NE(fin[0].flags & TCP_FIN, 0);
}

TEST_F(HttpTest, get_with_parameters_calls_the_form_handler_then_serves_the_named_file)
{
    store('1', bytes_of("file one"), FILE_TYPE_HTM);
    start();
    int8_t n = connect();
    data(n, "GET /1x.htm?Zz=1 HTTP/1.0\r\n\r\n");
    ASSERT_EQ(handlers.form_calls.size(), 2u);
    EXPECT_EQ(handlers.form_calls[0].code, WEB_REQUEST_START);
    EXPECT_EQ(handlers.form_calls[0].text, "1x.htm?Zz=1");
    EXPECT_EQ(handlers.form_calls[1].code, 'Z');
    EXPECT_EQ(handlers.form_calls[1].text, "z=1");
    EXPECT_EQ(text_of(receive_all(n)), "file one");
}

TEST_F(HttpTest, every_parameter_after_question_mark_and_ampersand_reaches_the_handler)
{
    store('2', bytes_of("two"), FILE_TYPE_HTM);
    start();
    int8_t n = connect();
    data(n, "GET /2.htm?Ii=1.2.3.4&SD=on&es=1 HTTP/1.1\r\n\r\n");
    std::vector<std::string> seen;
    for (const FormCall &c : handlers.form_calls)
        seen.push_back(std::string(1, char(c.code == 0 ? '0' : c.code)) + ":" + c.text);
    EXPECT_EQ(seen, (std::vector<std::string>{"0:2.htm?Ii=1.2.3.4&SD=on&es=1", "I:i=1.2.3.4&SD=on&es=1",
                                              "S:D=on&es=1", "e:s=1"}));
}

TEST_F(HttpTest, a_name_below_0_serves_file_0)
{
    store('0', bytes_of("zero"), FILE_TYPE_HTM);
    start();
    for (uint8_t name : {uint8_t(0x80), uint8_t(0xFF), uint8_t('\t'), uint8_t('!')}) {
        SCOPED_TRACE(int(name));
        int8_t n = connect();
        Bytes request = bytes_of("GET /");
        request.push_back(name);
        Bytes rest = bytes_of(".htm HTTP/1.0\r\n\r\n");
        request.insert(request.end(), rest.begin(), rest.end());
        data(n, request);
        EXPECT_EQ(text_of(receive_all(n)), "zero");
        closed(n);
    }
}

TEST_F(HttpTest, an_absent_file_gives_the_438_byte_no_file_page)
{
    start();
    int8_t n = connect();
    data(n, "GET /5nothing.htm HTTP/1.0\r\n\r\n");
    Bytes content = receive_all(n);
    ASSERT_EQ(content.size(), 438u);
    EXPECT_EQ(content.back(), 0);
    EXPECT_EQ(text_of(content).substr(0, sizeof NO_FILE_TITLE - 1), NO_FILE_TITLE);
}

TEST_F(HttpTest, a_method_other_than_get_and_post_gets_501_and_the_connection_closes)
{
    store('0', bytes_of("zero"), FILE_TYPE_HTM);
    start();
    const std::string reply = "HTTP/1.0 501 Not Implemented\r\n\r\n";
    for (const char *request : {"HEAD / HTTP/1.0\r\n\r\n", "OPTIONS / HTTP/1.0\r\n\r\n",
                                "get / HTTP/1.0\r\n\r\n", "PUT /0", "DELETE /0 HTTP/1.1\r\n"}) {
        SCOPED_TRACE(request);
        int8_t n = connect();
        EXPECT_EQ(data(n, request), TCP_APP_SENT);
        std::vector<Segment> sent = take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(text_of(sent[0].payload), reply);
        EXPECT_EQ(sent[0].flags & TCP_PSH, TCP_PSH);
        // The rest of the request changes nothing; a lost reply goes again whole.
        EXPECT_EQ(data(n, "Host: x\r\n\r\n"), 0);
        EXPECT_TRUE(take().empty());
        EXPECT_EQ(event(n, TCP_EVENT_REGENERATE, uint16_t(reply.size())), TCP_APP_SENT);
        sent = take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].seq, FIRST_SEQ);
        EXPECT_EQ(text_of(sent[0].payload), reply);
        // Its acknowledgement closes the connection.
        EXPECT_EQ(ack_all(n), TCP_APP_CLOSED);
        EXPECT_EQ(sock(n)->state, TCP_STATE_FIN_WAIT_1);
        EXPECT_EQ(closed(n), 0);
        EXPECT_EQ(sock(n)->state, TCP_STATE_LISTEN);
    }
}

TEST_F(HttpTest, a_get_without_a_target_ends_the_connection_at_once)
{
    store('0', bytes_of("zero"), FILE_TYPE_HTM);
    start();
    int8_t n = connect();
    EXPECT_EQ(data(n, "GET index\r\n\r\n"), TCP_APP_CLOSED);
    std::vector<Segment> sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, TCP_RST);
    EXPECT_EQ(sock(n)->state, TCP_STATE_LISTEN);  // free for the next client at once
}

TEST_F(HttpTest, a_request_line_that_may_still_become_get_or_post_waits_for_more)
{
    store('0', bytes_of("zero"), FILE_TYPE_HTM);
    start();
    int8_t n = connect();
    for (const char *start : {"G", "GE", "P", "POS", "GET index"}) {
        SCOPED_TRACE(start);
        EXPECT_EQ(data(n, start), TCP_APP_REJECT);
        EXPECT_TRUE(take().empty());
    }
    // Not taken: the peer sends it again with the rest.
    EXPECT_EQ(data(n, "GET /0 HTTP/1.0\r\n\r\n"), TCP_APP_SENT);
}

TEST_F(HttpTest, the_first_non_zero_handler_result_picks_the_content)
{
    store('3', bytes_of("three"), FILE_TYPE_HTM);
    store('4', bytes_of("four"), FILE_TYPE_HTM);
    static const char prepared[] = "prepared";
    handlers.prepared = prepared;
    handlers.prepared_length = 8;
    struct Case {
        uint8_t code;
        int result;
        const char *expected;
    } cases[] = {{'a', '4', "four"}, {'b', WEB_SEND_PREPARED, "prepared"}, {'x', 0, "three"}};
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        handlers.form_results.clear();
        handlers.form_results[c.code] = c.result;
        handlers.form_calls.clear();
        int8_t n = connect();
        data(n, std::string("GET /3.htm?") + char(c.code) + "=1&z=2 HTTP/1.0\r\n\r\n");
        EXPECT_EQ(text_of(receive_all(n)), c.expected);
        // A result ends the scan: 'z' is seen only when nothing answered before it.
        EXPECT_EQ(handlers.form_calls.back().code, c.result == 0 ? 'z' : c.code);
        closed(n);
    }
}

TEST_F(HttpTest, without_form_parameters_the_handler_is_not_called)
{
    store('1', bytes_of("one"), FILE_TYPE_HTM);
    start(HTTP_INSERT_VALUES);
    int8_t n = connect();
    data(n, "GET /1.htm?Z=1 HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(handlers.form_calls.empty());
    EXPECT_EQ(text_of(receive_all(n)), "one");
}

TEST_F(HttpTest, handler_values_are_terminated_inside_the_request_target)
{
    store('1', bytes_of("one"), FILE_TYPE_HTM);
    start();
    int8_t n = connect();
    // The target ends the segment: the handler still finds an end to its value.
    data(n, "GET /1.htm?N=abc");
    ASSERT_EQ(handlers.form_calls.size(), 2u);
    EXPECT_EQ(handlers.form_calls[1].text, "=abc");
}

TEST_F(HttpTest, data_arriving_while_content_is_sent_is_ignored)
{
    store('1', pattern(3000), FILE_TYPE_TXT);
    start();
    int8_t n = connect();
    data(n, "GET /1.txt HTTP/1.1\r\n");
    take();
    EXPECT_EQ(data(n, "Host: x\r\n\r\n"), 0);
    EXPECT_TRUE(take().empty());
}

// ---- frames, pairs and windows ----

TEST_F(HttpTest, a_long_file_goes_out_in_pairs_of_1400_byte_frames)
{
    Bytes content = pattern(5000);
    store('1', content, FILE_TYPE_BIN);
    start();
    int8_t n = connect(0, 20000);
    data(n, "GET /1.bin HTTP/1.0\r\n\r\n");
    std::vector<Segment> first = take();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].seq, FIRST_SEQ);
    EXPECT_EQ(first[0].payload.size(), 1400u);
    EXPECT_EQ(first[0].flags & TCP_PSH, 0);
    EXPECT_EQ(first[1].seq, FIRST_SEQ + 1400);
    EXPECT_EQ(first[1].payload.size(), 1400u);
    EXPECT_EQ(first[1].flags & TCP_PSH, 0);
    ack_all(n);
    std::vector<Segment> second = take();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].seq, FIRST_SEQ + 2800);
    EXPECT_EQ(second[1].payload.size(), 800u);
    EXPECT_NE(second[1].flags & TCP_PSH, 0);  // the end of the content
    EXPECT_EQ(ack_all(n), TCP_APP_CLOSED);
}

TEST_F(HttpTest, a_partial_acknowledgement_of_the_first_frame_keeps_the_second_in_flight)
{
    Bytes content = pattern(6000);
    store('1', content, FILE_TYPE_BIN);
    start();
    int8_t n = connect(0, 20000);
    data(n, "GET /1.bin HTTP/1.0\r\n\r\n");
    ASSERT_EQ(take().size(), 2u);
    // Only the first frame is acknowledged: the second is not sent again, a third one
    // follows it, and the two make the next pair.
    EXPECT_EQ(ack_partial(n, 1400), TCP_APP_SENT);
    EXPECT_EQ(sock(n)->snd_una, FIRST_SEQ + 1400);
    std::vector<Segment> next = take();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].seq, FIRST_SEQ + 2800);
    EXPECT_EQ(next[0].payload, Bytes(content.begin() + 2800, content.begin() + 4200));
    // And again for that pair.
    EXPECT_EQ(ack_partial(n, 1400), TCP_APP_SENT);
    next = take();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].seq, FIRST_SEQ + 4200);
    EXPECT_EQ(receive_all(n), content);
}

TEST_F(HttpTest, partial_acknowledgements_and_pairs_deliver_every_byte_once)
{
    Bytes content = pattern(9000, 3);
    store('2', content, FILE_TYPE_BIN);
    start();
    int8_t n = connect(0, 20000);
    data(n, "GET /2.bin HTTP/1.0\r\n\r\n");
    for (int round = 0; round < 50; ++round) {
        std::vector<Segment> sent = take();
        int r = (round % 2 == 0 && sent.size() == 2) ? ack_partial(n, uint32_t(sent[0].payload.size()))
                                                      : ack_all(n);
        if (r == TCP_APP_CLOSED)
            break;
    }
    EXPECT_EQ(stream(n), content);
}

TEST_F(HttpTest, a_partial_acknowledgement_inside_a_frame_changes_nothing)
{
    store('1', pattern(6000), FILE_TYPE_BIN);
    start();
    int8_t n = connect(0, 20000);
    data(n, "GET /1.bin HTTP/1.0\r\n\r\n");
    take();
    EXPECT_EQ(ack_partial(n, 700), 0);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(sock(n)->snd_una, FIRST_SEQ);
}

TEST_F(HttpTest, a_peer_window_of_600_bytes_gives_one_frame_of_600)
{
    Bytes content = pattern(4000);
    store('1', content, FILE_TYPE_BIN);
    start();
    int8_t n = connect(0, 600);
    data(n, "GET /1.bin HTTP/1.0\r\n\r\n");
    std::vector<Segment> sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, Bytes(content.begin(), content.begin() + 600));
    EXPECT_EQ(receive_all(n), content);
}

TEST_F(HttpTest, a_closed_window_sends_nothing_until_the_probe_of_one_byte)
{
    Bytes content = pattern(3000);
    store('1', content, FILE_TYPE_BIN);
    start();
    int8_t n = connect(0, 0);
    EXPECT_EQ(data(n, "GET /1.bin HTTP/1.0\r\n\r\n"), 0);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(event(n, TCP_EVENT_WINDOW_PROBE), TCP_APP_SENT);
    std::vector<Segment> probe = take();
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0].payload, Bytes(1, content[0]));
    EXPECT_EQ(probe[0].flags & TCP_PSH, 0);
    // The window opens with the acknowledgement of the probe.
    sock(n)->tx_window = 8192;
    EXPECT_EQ(ack_all(n), TCP_APP_SENT);
    std::vector<Segment> next = take();
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].seq, FIRST_SEQ + 1);
}

// A reader that keeps its window shut answers each probe without taking its octet: the
// next probe is the same octet at the same sequence number, not one more beyond it.
TEST_F(HttpTest, a_repeated_window_probe_sends_the_same_octet_at_snd_una)
{
    Bytes content = pattern(3000);
    store('1', content, FILE_TYPE_BIN);
    start();
    int8_t n = connect(0, 0);
    data(n, "GET /1.bin HTTP/1.0\r\n\r\n");
    uint32_t una = sock(n)->snd_una;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The answer to the last probe: nothing new acknowledged, the window still shut.
        EXPECT_EQ(event(n, TCP_EVENT_PARTIAL_ACK, uint16_t(sock(n)->snd_nxt - una)), 0);
        EXPECT_EQ(event(n, TCP_EVENT_WINDOW_PROBE), TCP_APP_SENT);
        std::vector<Segment> probe = take();
        ASSERT_EQ(probe.size(), 1u);
        EXPECT_EQ(probe[0].seq, una);
        EXPECT_EQ(probe[0].payload, Bytes(1, content[0]));
        EXPECT_EQ(sock(n)->snd_una, una);
        EXPECT_EQ(sock(n)->snd_nxt, una + 1);
    }
    // The window opens and the peer takes the probe's octet: the rest follows from there.
    sock(n)->tx_window = 8192;
    EXPECT_EQ(ack_all(n), TCP_APP_SENT);
    EXPECT_EQ(receive_all(n), content);
}

// The window opens with an answer that does not take the probe's octet: the content goes
// on at once from that octet, not after the retransmission time.
TEST_F(HttpTest, a_window_that_opens_without_the_probes_octet_sends_from_it_at_once)
{
    Bytes content = pattern(3000);
    store('1', content, FILE_TYPE_BIN);
    start();
    int8_t n = connect(0, 0);
    data(n, "GET /1.bin HTTP/1.0\r\n\r\n");
    EXPECT_EQ(event(n, TCP_EVENT_WINDOW_PROBE), TCP_APP_SENT);
    take();
    uint32_t una = sock(n)->snd_una;
    sock(n)->tx_window = 8192;
    EXPECT_EQ(event(n, TCP_EVENT_PARTIAL_ACK, uint16_t(sock(n)->snd_nxt - una)), TCP_APP_SENT);
    std::vector<Segment> out = take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].seq, una);
    EXPECT_EQ(out[0].payload, Bytes(content.begin(), content.begin() + 1400));
    EXPECT_EQ(receive_all(n), content);
}

TEST_F(HttpTest, a_window_update_without_new_data_acknowledged_starts_waiting_content)
{
    store('1', pattern(2000), FILE_TYPE_BIN);
    start();
    int8_t n = connect(0, 0);
    data(n, "GET /1.bin HTTP/1.0\r\n\r\n");
    sock(n)->tx_window = 8192;
    EXPECT_EQ(event(n, TCP_EVENT_IDLE_ACK), TCP_APP_SENT);
    EXPECT_EQ(take().size(), 2u);
}

TEST_F(HttpTest, regeneration_rebuilds_everything_unacknowledged_from_the_content)
{
    Bytes content = pattern(5000);
    store('1', content, FILE_TYPE_BIN);
    start();
    int8_t n = connect(0, 20000);
    data(n, "GET /1.bin HTTP/1.0\r\n\r\n");
    std::vector<Segment> first = take();
    ASSERT_EQ(first.size(), 2u);
    TcpSocket *s = sock(n);
    s->snd_nxt = s->snd_una;  // as TCP leaves it before asking
    EXPECT_EQ(event(n, TCP_EVENT_REGENERATE, 2800), TCP_APP_SENT);
    std::vector<Segment> again = take();
    ASSERT_EQ(again.size(), 2u);  // the pair again, frame for frame
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(again[k].seq, first[k].seq);
        EXPECT_EQ(again[k].payload, first[k].payload);
    }
    EXPECT_EQ(receive_all(n), Bytes(content.begin(), content.end()));
}

// ---- markers ----

class MarkerTest : public HttpTest {
protected:
    void SetUp() override
    {
        HttpTest::SetUp();
        handlers.check_results = {{"SD", WEB_CHECKED}, {"DSD", WEB_DISABLED}, {"se", 1},
                                  {"od", 9}, {"zz", 0}};
        handlers.insert_results = {{"Ii", "192.168.0.3"}, {"MM", "aa-bb-cc-dd-ee-ff"},
                                   {"e0", ""}, {"ab", "xy"}, {"LL", std::string(40, 'L')}};
    }
    Bytes fetch(const Bytes &content, uint8_t type = FILE_TYPE_HTM, uint16_t window = 20000)
    {
        store('1', content, type);
        start();
        int8_t n = connect(0, window);
        data(n, "GET /1.htm HTTP/1.0\r\n\r\n");
        return receive_all(n);
    }
};

// A live value whose text changes its length between two builds of a frame (a counter
// that gains a digit): the octets at every sequence number are the ones first sent there,
// whatever the browser acknowledges.
TEST_F(MarkerTest, a_value_that_changes_its_length_never_changes_octets_already_sent)
{
    // Every frame holds a counter; each build of a frame sees it one digit longer.
    std::string text;
    while (text.size() < 5000)
        text += "<p>count \xA3vcc of the frames " + std::string(60, 'x') + "\n";
    Bytes content = bytes_of(text);
    store('1', content, FILE_TYPE_HTM);
    start();
    struct Case {
        const char *name;
        bool partial;   // acknowledge the first frame of each pair alone, else lose the pair
        bool grow;      // each build sees the text a digit longer, else another digit
        bool finished;  // the page goes out to its end; else the connection is given up
    } cases[] = {
        {"partial acknowledgements", true, true, true},
        {"lost pairs, the same length", false, false, true},
        // The browser may hold the second frame of a lost pair: rather than octets other
        // than the ones it has, the connection ends.
        {"lost pairs, a longer text", false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        handlers.insert_results["cc"] = "1";
        int8_t n = connect(0, 20000);
        data(n, "GET /1.htm HTTP/1.0\r\n\r\n");
        std::map<uint32_t, uint8_t> sent_at;  // every octet ever sent, by sequence number
        bool same = true;
        auto record = [&]() {
            for (const Segment &seg : take()) {
                for (size_t k = 0; k < seg.payload.size(); ++k) {
                    auto [it, fresh] = sent_at.emplace(seg.seq + uint32_t(k), seg.payload[k]);
                    same = same && (fresh || it->second == seg.payload[k]);
                }
            }
            std::string &value = handlers.insert_results["cc"];
            if (c.grow)
                value += "9";  // the next build sees a longer text
            else
                value[0] = char('1' + (value[0] - '0') % 8);
        };
        record();
        int result = 0;
        for (int round = 0; round < 200 && result != TCP_APP_CLOSED; ++round) {
            TcpSocket *s = sock(n);
            if (c.partial && http_connection(n)->second_frame_length > 0) {
                result = ack_partial(n, uint32_t(s->send_offset));
            } else if (!c.partial && round % 2 == 0 && s->snd_nxt != s->snd_una) {
                s->snd_nxt = s->snd_una;
                result = event(n, TCP_EVENT_REGENERATE, 0);
                if (result == 0)
                    break;  // it gave up: the connection is reset
            } else {
                result = ack_all(n);
            }
            record();
        }
        if (c.grow) {
            EXPECT_TRUE(same);
        } else {
            // Another digit of the same width may go out in a frame sent again; every frame
            // still lies where it lay, so the page keeps its length and its every octet
            // but the digits.
            EXPECT_EQ(stream(n).size(), text.size() -
                                            3 * std::count(text.begin(), text.end(), '\xA3'));
        }
        EXPECT_EQ(result, c.finished ? TCP_APP_CLOSED : 0);
        closed(n, c.finished ? TCP_EVENT_CLOSED : TCP_EVENT_ABORT);
    }
}

TEST_F(MarkerTest, markers_are_replaced_by_check_results_and_values)
{
    struct Case {
        const char *content;
        const char *expected;
    } cases[] = {
        {"<input ~sSD>", "<input checked>"},
        {"<input ~DSD>", "<input disabled>"},
        {"<option ~sse>", "<option selected>"},
        {"<option ~sod>", "<option selected>"},  // any other non-zero result
        {"<input ~szz>", "<input \xA3szz>"},     // 0 leaves the marker
        {"ip ~vIi.", "ip 192.168.0.3."},
        {"[~ve0]", "[]"},                          // an empty text
        {"[~vab]", "[xy]"},
        {"[~vqq]", "[\xA3vqq]"},                   // no text
        {"[~Qab]", "[\xA3Qab]"},                   // an unknown letter
        {"[~Hab]", "[xy]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        firmware_reset_state();
        HttpTest::SetUp();
        MarkerTest::SetUp();
        EXPECT_EQ(text_of(fetch(page(c.content))), c.expected);
    }
}

TEST_F(MarkerTest, the_h_marker_is_told_the_bytes_to_the_frame_end)
{
    fetch(page("0123456789~Hab"));
    ASSERT_EQ(handlers.insert_calls.size(), 1u);
    EXPECT_EQ(handlers.insert_calls[0].second, 4);
}

TEST_F(MarkerTest, other_file_types_are_sent_unchanged)
{
    Bytes content = page("<b>~vIi ~sSD</b>");
    EXPECT_EQ(fetch(content, FILE_TYPE_TXT), content);
    EXPECT_TRUE(handlers.insert_calls.empty());
}

// A marker placed at every position around the end of the first frame, with texts longer
// and shorter than the marker: the stream is the whole content with every marker replaced,
// no byte lost or sent twice.
TEST_F(MarkerTest, a_marker_across_byte_1400_starts_the_next_frame)
{
    for (const char *marker : {"~vIi", "~ve0", "~sSD", "~vMM", "~vLL", "~szz"}) {
        for (size_t at = 1385; at <= 1401; ++at) {
            SCOPED_TRACE(std::string(marker) + " at " + std::to_string(at));
            firmware_reset_state();
            HttpTest::SetUp();
            MarkerTest::SetUp();
            Bytes content = pattern(at);
            Bytes m = page(marker);
            content.insert(content.end(), m.begin(), m.end());
            Bytes tail = pattern(3000 - at, 9);
            content.insert(content.end(), tail.begin(), tail.end());
            EXPECT_EQ(fetch(content), render(content));
        }
    }
}

TEST_F(MarkerTest, a_text_that_would_reach_the_frame_end_moves_to_the_next_frame)
{
    Bytes content = pattern(1390);
    Bytes m = page("~vLL");  // 40 bytes of text from byte 1390 on would pass 1400
    content.insert(content.end(), m.begin(), m.end());
    Bytes tail = pattern(2000, 5);
    content.insert(content.end(), tail.begin(), tail.end());
    store('1', content, FILE_TYPE_HTM);
    start();
    int8_t n = connect(0, 20000);
    data(n, "GET /1.htm HTTP/1.0\r\n\r\n");
    std::vector<Segment> sent = take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload.size(), 1390u);
    EXPECT_EQ(Bytes(sent[1].payload.begin(), sent[1].payload.begin() + 40), bytes_of(std::string(40, 'L')));
    EXPECT_EQ(sent[1].seq, FIRST_SEQ + 1390);
}

TEST_F(MarkerTest, markers_spread_over_many_frames_and_small_windows)
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "<td>" + std::string(size_t(i % 17), 'x') + (i % 3 == 0 ? "~vLL" : i % 3 == 1 ? "~sSD" : "~ve0");
    Bytes content = page(text);
    for (uint16_t window : {uint16_t(20000), uint16_t(1460), uint16_t(600), uint16_t(97)}) {
        SCOPED_TRACE(window);
        firmware_reset_state();
        HttpTest::SetUp();
        MarkerTest::SetUp();
        EXPECT_EQ(fetch(content, FILE_TYPE_HTM, window), render(content));
    }
}

TEST_F(MarkerTest, a_marker_that_ends_the_content_is_replaced_and_a_lone_pound_sign_is_sent)
{
    EXPECT_EQ(text_of(fetch(page("end ~vLL"))), "end " + std::string(40, 'L'));
    firmware_reset_state();
    HttpTest::SetUp();
    MarkerTest::SetUp();
    EXPECT_EQ(fetch(page("end ~v")), page("end ~v"));
}

// ---- authorization ----

class AuthTest : public HttpTest {
protected:
    void SetUp() override
    {
        HttpTest::SetUp();
        store('1', bytes_of("secret page"), FILE_TYPE_HTM);
        start(HTTP_INSERT_VALUES | HTTP_FORM_PARAMETERS | HTTP_AUTHENTICATE);
    }
    static std::string request(const std::string &credentials)
    {
        return "GET /1.htm?Z=1 HTTP/1.1\r\nHost: 192.168.0.3\r\nAuthorization: Basic " + credentials +
               "\r\nAccept: */*\r\n\r\n";
    }
    // The reply to a request: the page, or the 401 reply.
    std::string reply(const std::string &text)
    {
        int8_t n = connect();
        data(n, text);
        std::string got = text_of(receive_all(n));
        closed(n);
        return got;
    }
};

const char UNAUTHORIZED[] = "HTTP/1.0 401\r\nWWW-Authenticate: Basic realm=Qalmore\r\n\r\n";

TEST_F(AuthTest, requests_are_served_only_with_the_right_credentials)
{
    // Factory login: ADMIN / kBrovan.
    struct Case {
        const char *what;
        std::string request;
        bool served;
    } cases[] = {
        {"right", request("QURNSU46a0Jyb3Zhbg=="), true},                          // ADMIN:kBrovan
        {"no header", "GET /1.htm HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"wrong password", request("QURNSU46a0Jyb3Zhbw=="), false},                // ADMIN:kBrovao
        {"name case", request("YWRtaW46a0Jyb3Zhbg=="), false},                     // admin:kBrovan
        {"longer password", request("QURNSU46a0Jyb3Zhbng="), false},               // ADMIN:kBrovanx
        {"no colon", request("QURNSU5rQnJvdmFu"), false},                         // ADMINkBrovan
        {"24 characters", request("QURNSU46a0Jyb3ZhbnF3ZXJ0eXV1"), false},
        {"other scheme", "GET /1.htm HTTP/1.1\r\nAuthorization: Digest abc\r\n\r\n", false},
        {"a prefix of the keyword", "GET /1.htm?Z=1 HTTP/1.1\r\nAuth\r\nAuthorization: Basic QURNSU46a0Jyb3Zhbg==\r\n\r\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        handlers.form_calls.clear();
        EXPECT_EQ(reply(c.request), c.served ? "secret page" : UNAUTHORIZED);
        // The parameters are acted on only after the check passed.
        EXPECT_EQ(handlers.form_calls.size(), c.served ? 2u : 0u);
    }
}

TEST_F(AuthTest, the_401_reply_closes_the_connection_when_acknowledged_and_is_regenerated)
{
    int8_t n = connect();
    EXPECT_EQ(data(n, "GET /1.htm HTTP/1.1\r\n\r\n"), TCP_APP_SENT);
    std::vector<Segment> sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text_of(sent[0].payload), UNAUTHORIZED);
    EXPECT_NE(sent[0].flags & TCP_PSH, 0);
    sock(n)->snd_nxt = sock(n)->snd_una;
    EXPECT_EQ(event(n, TCP_EVENT_REGENERATE, 55), TCP_APP_SENT);
    EXPECT_EQ(text_of(take()[0].payload), UNAUTHORIZED);
    EXPECT_EQ(ack_all(n), TCP_APP_CLOSED);
}

TEST_F(AuthTest, the_scan_resumes_across_segments_and_keeps_the_parameters)
{
    std::string text = request("QURNSU46a0Jyb3Zhbg==");
    // Cut inside the target, the segment's end ends the target; cut behind it, the
    // parameters wait with the target for the Authorization line.
    struct Cut {
        size_t at;
        size_t form_calls;
    } cuts[] = {{6, 0}, {15, 2}, {30, 2}, {50, 2}, {70, 2}, {85, 2}};
    for (const Cut &cut : cuts) {
        SCOPED_TRACE(cut.at);
        handlers.form_calls.clear();
        int8_t n = connect();
        EXPECT_EQ(data(n, text.substr(0, cut.at)), 0);
        EXPECT_TRUE(handlers.form_calls.empty());  // nothing acted on before the check
        data(n, text.substr(cut.at));
        EXPECT_EQ(text_of(receive_all(n)), "secret page");
        ASSERT_EQ(handlers.form_calls.size(), cut.form_calls);
        if (cut.form_calls == 2) {
            EXPECT_EQ(handlers.form_calls[1].code, 'Z');
            EXPECT_EQ(handlers.form_calls[1].text.substr(0, 2), "=1");
        }
        closed(n);
    }
}

TEST_F(AuthTest, kept_parameters_are_dropped_when_the_check_fails_or_the_connection_ends)
{
    std::string line = "GET /1.htm?Z=1 HTTP/1.1\r\nHost: x\r\n";
    int8_t n = connect();
    EXPECT_EQ(data(n, line), 0);
    data(n, "Authorization: Basic QURNSU46a0Jyb3Zhbw==\r\n\r\n");
    EXPECT_EQ(text_of(receive_all(n)), UNAUTHORIZED);
    closed(n);
    n = connect();
    EXPECT_EQ(data(n, line), 0);
    closed(n, TCP_EVENT_ABORT);
    // A later request without parameters gets none of the old ones.
    handlers.form_calls.clear();
    n = connect();
    data(n, "GET /1.htm HTTP/1.1\r\n");
    data(n, "Authorization: Basic QURNSU46a0Jyb3Zhbg==\r\n\r\n");
    EXPECT_EQ(text_of(receive_all(n)), "secret page");
    ASSERT_EQ(handlers.form_calls.size(), 0u);
    closed(n);
}

TEST_F(AuthTest, parameters_that_cannot_be_kept_end_the_request_instead_of_being_lost)
{
    // Longer than the room for a waiting target.
    std::string long_line = "GET /1.htm?N=" + std::string(HTTP_PENDING_TARGET_SIZE, 'x') + " HTTP/1.1\r\n";
    int8_t n = connect();
    EXPECT_EQ(data(n, long_line), TCP_APP_CLOSED);
    EXPECT_EQ(take().at(0).flags, TCP_RST);
    // The room is held by one waiting request: a second one at the same time is refused,
    // the first one still completes with its parameters.
    int8_t a = connect(0);
    int8_t b = connect(1);
    EXPECT_EQ(data(a, "GET /1.htm?Z=1 HTTP/1.1\r\n"), 0);
    EXPECT_EQ(data(b, "GET /1.htm?Z=2 HTTP/1.1\r\n"), TCP_APP_CLOSED);
    take();
    handlers.form_calls.clear();
    data(a, "Authorization: Basic QURNSU46a0Jyb3Zhbg==\r\n\r\n");
    EXPECT_EQ(text_of(receive_all(a)), "secret page");
    ASSERT_EQ(handlers.form_calls.size(), 2u);
    EXPECT_EQ(handlers.form_calls[1].text.substr(0, 2), "=1");
}

TEST_F(AuthTest, a_stored_name_of_eight_characters_matches_a_longer_given_name)
{
    app_login_field(user_params->login_name, "ABCDEFGH");
    app_login_field(user_params->login_password, "pw");
    EXPECT_EQ(reply(request("QUJDREVGR0g6cHc=")), "secret page");    // ABCDEFGH:pw
    EXPECT_EQ(reply(request("QUJDREVGR0hJOnB3")), "secret page");    // ABCDEFGHI:pw
    EXPECT_EQ(reply(request("QUJDREVGRzpwdw==")), UNAUTHORIZED);     // ABCDEFG:pw
    app_login_field(user_params->login_name, "ABC");
    EXPECT_EQ(reply(request("QUJDRDpwdw==")), UNAUTHORIZED);          // ABCD:pw
    EXPECT_EQ(reply(request("QUJDOnB3")), "secret page");            // ABC:pw
}

TEST_F(AuthTest, uploads_need_the_credentials_too)
{
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\nhello\r\n--XyZ--\r\n";
    std::string head = "POST /k1.txt HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n";
    EXPECT_EQ(reply(head + "\r\n" + body), UNAUTHORIZED);
    EXPECT_EQ(file_length(file_address("k")), 0u);
    EXPECT_EQ(reply(head + "Authorization: Basic QURNSU46a0Jyb3Zhbg==\r\n\r\n" + body), "secret page");
    EXPECT_EQ(text_of(file_content('k')), "hello");
}

// ---- clients ----

TEST_F(HttpTest, the_check_handler_admits_or_refuses_each_client)
{
    start(HTTP_INSERT_VALUES | HTTP_CHECK_CLIENT);
    uint8_t ip[4] = {192, 168, 0, 10};
    EXPECT_EQ(http_listener(0, TCP_EVENT_CONREQ, ip, PEER_PORT), TCP_REFUSE);
    ASSERT_EQ(handlers.check_calls.size(), 1u);
    EXPECT_EQ(handlers.check_calls[0], std::string("a\xC0\xA8\x00\x0A", 5));
    handlers.check_results[std::string("a\xC0\xA8", 3)] = 1;
    EXPECT_EQ(http_listener(0, TCP_EVENT_CONREQ, ip, PEER_PORT), 0);
    // Without the flag nobody is asked.
    handlers.check_calls.clear();
    start(HTTP_INSERT_VALUES);
    EXPECT_EQ(http_listener(1, TCP_EVENT_CONREQ, ip, PEER_PORT), 0);
    EXPECT_TRUE(handlers.check_calls.empty());
}

TEST_F(HttpTest, four_connections_are_served_at_once_and_listen_again_after_closing)
{
    store('1', pattern(3000), FILE_TYPE_BIN);
    start();
    int8_t n[4];
    for (int k = 0; k < 4; ++k) {
        n[k] = connect(k);
        data(n[k], "GET /1.bin HTTP/1.0\r\n\r\n");
    }
    take();
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(receive_all(n[k]), pattern(3000)) << k;
    for (int k = 0; k < 4; ++k) {
        closed(n[k]);
        EXPECT_EQ(sock(n[k])->state, TCP_STATE_LISTEN);
        EXPECT_EQ(http_connection(n[k])->state, HTTP_STATE_FREE);
    }
    EXPECT_EQ(http_listener(7, TCP_EVENT_DATA, nullptr, 0), 2);  // not one of the server's
}

TEST_F(HttpTest, stopping_releases_the_sockets_and_starting_again_takes_fresh_records)
{
    store('1', pattern(3000), FILE_TYPE_BIN);
    start();
    int8_t n = connect();
    data(n, "GET /1.bin HTTP/1.0\r\n\r\n");
    http_stop();
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(sock(int8_t(k))->state, TCP_STATE_FREE);
    start();
    HttpConnection *c = http_connection(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->data, 0u);
    EXPECT_EQ(c->state, HTTP_STATE_FREE);
    EXPECT_EQ(sock(0)->state, TCP_STATE_LISTEN);
}

// ---- uploads ----


class UploadTest : public HttpTest {
protected:
    void SetUp() override
    {
        HttpTest::SetUp();
        store('0', bytes_of("main page"), FILE_TYPE_HTM);
        static const char failed[] = "failed";
        handlers.prepared = failed;
        handlers.prepared_length = 6;
        handlers.form_results[WEB_UPLOAD_FAILED] = WEB_SEND_PREPARED;
        start();
    }
    // Sends the upload in pieces of the given sizes (cycled) after a first segment that holds
    // the request line; returns the reply.
    std::string send(const Upload &u, std::vector<size_t> pieces = {1460}, int k = 0)
    {
        Bytes all = u.bytes();
        int8_t n = connect(k);
        size_t at = std::min<size_t>(all.size(), 40);
        data(n, Bytes(all.begin(), all.begin() + long(at)));
        for (size_t i = 0; at < all.size(); ++i) {
            size_t len = std::min(pieces[i % pieces.size()], all.size() - at);
            data(n, Bytes(all.begin() + long(at), all.begin() + long(at + len)));
            at += len;
        }
        std::string reply = text_of(receive_all(n));
        closed(n);
        return reply;
    }
    std::vector<uint8_t> codes() const
    {
        std::vector<uint8_t> c;
        for (const FormCall &f : handlers.form_calls)
            c.push_back(f.code);
        return c;
    }
};

TEST_F(UploadTest, a_file_split_over_many_segments_is_stored_and_the_reply_file_sent)
{
    Upload u;
    u.file = pattern(3000);
    for (std::vector<size_t> pieces : {std::vector<size_t>{1460}, {1}, {7, 1, 300}, {99}, {2000, 3}}) {
        SCOPED_TRACE(pieces[0]);
        handlers.form_calls.clear();
        EXPECT_EQ(send(u, pieces), "main page");
        EXPECT_EQ(file_content('k'), u.file);
        EXPECT_EQ(codes(), (std::vector<uint8_t>{WEB_UPLOAD_START, WEB_UPLOAD_DONE}));
    }
}

TEST_F(UploadTest, curl_and_chromium_header_orders_and_expect_continue_are_taken)
{
    struct Case {
        const char *what;
        bool length_first;
        bool expect;
        const char *boundary;
        const char *type;
    } cases[] = {
        {"curl", true, false, "------------------------d74496d66958873e", "application/octet-stream"},
        {"curl, large body", true, true, "------------------------0b8d2c8e5d3a1f77", "text/plain"},
        {"chromium", false, false, "----WebKitFormBoundaryq3HZ8a3n6HbJ2Wf1", "text/html"},
        {"gif", false, false, "b", "image/gif"},
    };
    store('D', bytes_of("upload page"), FILE_TYPE_HTM);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Upload u;
        u.length_first = c.length_first;
        u.expect_continue = c.expect;
        u.boundary = c.boundary;
        u.type = c.type;
        u.file = pattern(5000, 4);
        u.target = "/1D.bin";
        EXPECT_EQ(send(u, {700}), "upload page");
        EXPECT_EQ(file_content('1'), u.file);
    }
}

TEST_F(UploadTest, the_file_type_comes_from_the_request_target)
{
    struct Case {
        const char *target;
        uint8_t type;
    } cases[] = {{"/l0.gif", FILE_TYPE_GIF}, {"/l0.HTM", FILE_TYPE_HTM}, {"/l0.jpg?x=1", FILE_TYPE_JPG},
                 {"/l0.css", FILE_TYPE_CSS}, {"/l0.js", FILE_TYPE_JS}, {"/l0.txt", FILE_TYPE_TXT},
                 {"/l0", FILE_TYPE_OTHER}, {"/l0.png", FILE_TYPE_OTHER}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        Upload u;
        u.target = c.target;
        u.file = bytes_of("GIF89a....");
        EXPECT_EQ(send(u), "main page");
        EXPECT_EQ(flash_array[file_address("l") + 4], c.type);
    }
}

TEST_F(UploadTest, a_small_file_can_be_uploaded_again_over_itself)
{
    Upload u;
    u.file = pattern(1000, 1);
    EXPECT_EQ(send(u), "main page");
    u.file = pattern(3500, 2);
    EXPECT_EQ(send(u), "main page");
    EXPECT_EQ(file_content('k'), u.file);
}

TEST_F(UploadTest, failed_uploads_consume_the_body_and_send_the_prepared_page)
{
    struct Case {
        const char *what;
        Upload upload;
        int start_result;
    };
    Upload empty;
    Upload refused;
    refused.file = pattern(100);
    Upload too_big;
    too_big.target = "/z0.htm";  // the last 4 KB of the area
    too_big.file = pattern(5000);
    Case cases[] = {{"zero bytes", empty, 0}, {"refused", refused, 1}, {"too big", too_big, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        handlers.form_calls.clear();
        handlers.form_results[WEB_UPLOAD_START] = c.start_result;
        EXPECT_EQ(send(c.upload, {500}), "failed");
        EXPECT_EQ(codes(), (std::vector<uint8_t>{WEB_UPLOAD_START, WEB_UPLOAD_FAILED}));
        EXPECT_EQ(file_write(0, nullptr, 0, 0), 0u);  // no file left open
    }
    EXPECT_EQ(file_length(file_address("k")), 0u);
}

TEST_F(UploadTest, a_file_longer_than_its_names_room_fails_and_leaves_the_next_file_alone)
{
    // 'k' has one 4 KB block; 'l' follows it.
    Bytes gif = pattern(1500, 9);
    store_file('l', gif, FILE_TYPE_GIF);
    for (size_t n : {size_t(4092), size_t(8106)}) {
        SCOPED_TRACE(n);
        Upload u;
        u.file = pattern(n, 3);
        EXPECT_EQ(send(u), "failed");
        EXPECT_EQ(file_length(file_address("k")), 0u);
        EXPECT_EQ(file_write(0, nullptr, 0, 0), 0u);
    }
    EXPECT_EQ(file_content('l'), gif);
    Upload fits;
    fits.file = pattern(4091, 4);
    EXPECT_EQ(send(fits), "main page");
    EXPECT_EQ(file_content('k'), fits.file);
    EXPECT_EQ(file_content('l'), gif);
}

TEST_F(UploadTest, a_target_that_names_no_file_fails_and_leaves_other_files_alone)
{
    // ' ' and ':' map onto the blocks of other files ('4' and 'A').
    Bytes four = pattern(3000, 4);
    Bytes a = pattern(200, 5);
    store_file('4', four, 1);
    store_file('A', a, 1);
    for (const char *target : {"/", "/:0.htm"}) {
        SCOPED_TRACE(target);
        Upload u;
        u.target = target;
        u.file = pattern(100, 6);
        EXPECT_EQ(send(u), "failed");
        EXPECT_EQ(file_write(0, nullptr, 0, 0), 0u);
    }
    EXPECT_EQ(file_content('4'), four);
    EXPECT_EQ(file_content('A'), a);
}

TEST_F(UploadTest, a_body_without_length_or_boundary_fails_at_the_header_end)
{
    for (const char *head : {"POST /k0.htm HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=x\r\n\r\n",
                             "POST /k0.htm HTTP/1.1\r\nContent-Length: 20\r\n\r\n"}) {
        SCOPED_TRACE(head);
        int8_t n = connect();
        EXPECT_EQ(data(n, head), TCP_APP_SENT);
        EXPECT_EQ(text_of(receive_all(n)), "failed");
        closed(n);
    }
}

TEST_F(UploadTest, a_second_upload_while_one_is_written_fails_and_the_first_completes)
{
    Upload first;
    first.file = pattern(4000, 1);
    Upload second;
    second.target = "/m0.htm";
    second.file = pattern(2000, 2);
    Bytes a = first.bytes();
    Bytes b = second.bytes();
    int8_t n1 = connect(0);
    int8_t n2 = connect(1);
    data(n1, Bytes(a.begin(), a.begin() + 1000));
    data(n2, b);
    EXPECT_EQ(text_of(receive_all(n2)), "failed");
    data(n1, Bytes(a.begin() + 1000, a.end()));
    EXPECT_EQ(text_of(receive_all(n1)), "main page");
    EXPECT_EQ(file_content('k'), first.file);
    EXPECT_EQ(file_length(file_address("m")), 0u);
}

TEST_F(UploadTest, an_upload_cut_off_leaves_no_file_and_the_next_one_works)
{
    Upload u;
    u.file = pattern(3000, 6);
    Bytes all = u.bytes();
    int8_t n = connect();
    data(n, Bytes(all.begin(), all.begin() + 1500));
    closed(n, TCP_EVENT_ABORT);
    EXPECT_EQ(file_length(file_address("k")), 0u);
    EXPECT_EQ(file_write(0, nullptr, 0, 0), 0u);
    EXPECT_EQ(send(u), "main page");
    EXPECT_EQ(file_content('k'), u.file);
}

TEST_F(UploadTest, a_large_file_spanning_blocks_is_stored_whole)
{
    Upload u;
    u.target = "/10.bin";
    u.file = pattern(100 * 1024, 8);
    EXPECT_EQ(send(u, {1460, 536, 1}), "main page");
    EXPECT_EQ(file_content('1'), u.file);
    EXPECT_EQ(flash_array[file_address("1") + 4], FILE_TYPE_BIN);
}

TEST_F(UploadTest, an_upload_over_a_small_file_never_takes_another_file_with_it)
{
    // '0' (the block of '6') and '7' share the first 32 KB sector; 'n' holds the block that
    // 'o' to 'z' share.
    Bytes seven = pattern(700, 7);
    Bytes n = pattern(300, 8);
    store_file('7', seven, FILE_TYPE_HTM);
    store_file('n', n, FILE_TYPE_GIF);
    struct Case {
        const char *target;
        char name;
    } cases[] = {{"/70.htm", '7'}, {"/p0.htm", 'n'}, {"/z0.htm", 'n'}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        Upload u;
        u.target = c.target;
        u.file = pattern(100, 9);
        EXPECT_EQ(send(u), "failed");
        EXPECT_EQ(file_write(0, nullptr, 0, 0), 0u);
        EXPECT_EQ(file_content('0'), bytes_of("main page"));
        EXPECT_EQ(file_content('7'), seven);
        EXPECT_EQ(file_content('n'), n);
    }
    // Where no other file shares the sector, the old file is replaced.
    Upload u;
    u.target = "/n0.gif";
    u.file = pattern(200, 10);
    EXPECT_EQ(send(u), "main page");
    EXPECT_EQ(file_content('n'), u.file);
}

}  // namespace
