// The control socket's request layer: the JSON reader and writer, and every error reply.
#include <gtest/gtest.h>

#include "host/control.h"
#include "host/json.h"
#include "host/port_view.h"
#include "sim_fixture.h"

#include <string>

namespace {

struct ParseCase {
    const char *text;
    bool ok;
};

// Each text is a whole document: a bare value such as 0 is accepted, while anything but white
// space after the value is refused.
TEST(Json, accepts_documents_and_refuses_everything_else)
{
    const ParseCase cases[] = {
        {R"({"cmd":"ports"})", true},
        {R"(  {"a":[1,-2.5e3,true,false,null,{"b":"c"}]}  )", true},
        {R"("\u00e9\ud83d\ude00\n")", true},
        {"0", true},
        {"", false},
        {"{", false},
        {R"({"a":1,})", false},
        {R"({"a" 1})", false},
        {R"({'a':1})", false},
        {R"({"a":01})", false},
        {R"({"a":1.})", false},
        {R"({"a":-})", false},
        {R"({"a":tru})", false},
        {R"("\ud800")", false},   // lone high surrogate
        {R"("\udc00")", false},   // lone low surrogate
        {R"("\x")", false},
        {"\"a\tb\"", false},      // raw control character
        {R"({"a":1} x)", false},  // trailing bytes
        {"\"abc", false},
        {"\"\\u12\"", false},
    };
    for (const ParseCase &c : cases) {
        JsonValue v;
        std::string error;
        EXPECT_EQ(json_parse(c.text, v, error), c.ok) << c.text << ": " << error;
        if (!c.ok) {
            // A refusal also has to say where the text went wrong.
            EXPECT_NE(error.find("at byte"), std::string::npos) << c.text;
        }
    }
}

TEST(Json, nesting_is_limited_instead_of_exhausting_the_stack)
{
    JsonValue v;
    std::string error;
    EXPECT_TRUE(json_parse(std::string(30, '[') + std::string(30, ']'), v, error));
    // Unclosed brackets would be refused anyway, so the error text is checked to show that the
    // depth limit stopped the reader and not the end of the input.
    EXPECT_FALSE(json_parse(std::string(100000, '['), v, error));
    EXPECT_NE(error.find("nested too deep"), std::string::npos);
}

TEST(Json, reads_escapes_and_members)
{
    JsonValue v;
    std::string error;
    ASSERT_TRUE(json_parse(R"({"s":"a\"b\\c\/\u00e9","n":42,"n":7,"f":1.5})", v, error));
    EXPECT_EQ(v.member("s")->string, "a\"b\\c/\xc3\xa9");
    EXPECT_EQ(v.member("n")->number, 7);  // a repeated name keeps its last value
    EXPECT_TRUE(v.member("n")->is_integer());
    EXPECT_FALSE(v.member("f")->is_integer());
    // A missing member is a null pointer, so callers have to test it before using it.
    EXPECT_EQ(v.member("missing"), nullptr);
}

TEST(Json, quoting_keeps_every_line_valid_json)
{
    EXPECT_EQ(json_quote("a\"b\\c\n\x01"), R"("a\"b\\c\u000a\u0001")");
    EXPECT_EQ(json_quote("\xc3\xa9"), "\"\xc3\xa9\"");
    // Bytes that are not UTF-8 (an overlong form, a lone continuation byte, a cut sequence).
    EXPECT_EQ(json_quote("\xc0\xaf"), R"("\ufffd\ufffd")");
    // One replacement character is written for each bad byte, not for each bad sequence: the cut
    // sequence E2 82 below gives two.
    EXPECT_EQ(json_quote("x\x80"), R"("x\ufffd")");
    EXPECT_EQ(json_quote("\xe2\x82"), R"("\ufffd\ufffd")");
    JsonValue v;
    std::string error;
    // The length 4 is passed because the text contains a zero byte, which would otherwise end it
    // after the first byte.
    EXPECT_TRUE(json_parse(JsonObject().add("t", std::string("\xff\x00zz", 4)).text(), v, error))
        << error;
}

struct ReplyCase {
    const char *request;
    const char *error;  // part of the error text
};

// Sends request lines straight to the request layer, with no socket in between, and hands the
// parsed replies to the tests.
class ControlRequests : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        // The control and port view state is global and would carry over from one test to the
        // next, for example a quit request.
        control_reset_state();
        port_view_reset_state();
    }
    void TearDown() override
    {
        control_reset_state();
        SimTest::TearDown();
    }
    JsonValue reply(const std::string &line)
    {
        JsonValue v;
        std::string error;
        std::string text = control_handle_line(line, subs);
        // Replies have to be valid JSON themselves, error replies included.
        EXPECT_TRUE(json_parse(text, v, error)) << text;
        return v;
    }
    // Lives as long as the test, so later requests see the subscriptions left by earlier ones.
    ControlSubscriptions subs;
};

// The device is never started here: these requests are refused from their contents alone. Bit 2 of
// port 1 is within both ranges and still refused, as it has no pin.
TEST_F(ControlRequests, every_malformed_request_gets_an_error_object)
{
    const ReplyCase cases[] = {
        {"not json", "not JSON"},
        {"[1,2]", "a request is a JSON object"},
        {R"({})", "missing \"cmd\""},
        {R"({"cmd":7})", "\"cmd\" must be a string"},
        {R"({"cmd":"launch"})", "unknown command 'launch'"},
        {R"({"cmd":"toggle"})", "missing \"port\""},
        {R"({"cmd":"toggle","port":0})", "missing \"bit\""},
        {R"({"cmd":"toggle","port":"0","bit":3})", "\"port\" must be a whole number from 0 to 4"},
        {R"({"cmd":"toggle","port":5,"bit":3})", "from 0 to 4"},
        {R"({"cmd":"toggle","port":0,"bit":32})", "\"bit\" must be a whole number from 0 to 31"},
        {R"({"cmd":"toggle","port":0,"bit":1.5})", "whole number"},
        {R"({"cmd":"toggle","port":-1,"bit":0})", "from 0 to 4"},
        {R"({"cmd":"toggle","port":1,"bit":2})", "P1.2 is not a pin"},
        {R"({"cmd":"inject"})", "missing \"frame\""},
        {R"({"cmd":"inject","frame":42})", "hex digit pairs"},
        {R"({"cmd":"inject","frame":"abc"})", "hex digit pairs"},
        {R"({"cmd":"inject","frame":"zz"})", "hex digit pairs"},
        {R"({"cmd":"inject","frame":"00112233"})", "14 to 1514 bytes, not 4"},
        {R"({"cmd":"subscribe"})", "missing \"events\""},
        {R"({"cmd":"subscribe","events":"ports"})", "array of names"},
        {R"({"cmd":"subscribe","events":[1]})", "array of names"},
        {R"({"cmd":"subscribe","events":["ports","beeps"]})", "unknown event 'beeps'"},
    };
    for (const ReplyCase &c : cases) {
        JsonValue v = reply(c.request);
        // The members are tested for null first, so that a reply without them fails the test
        // instead of crashing it.
        ASSERT_NE(v.member("ok"), nullptr) << c.request;
        EXPECT_FALSE(v.member("ok")->boolean) << c.request;
        ASSERT_NE(v.member("error"), nullptr) << c.request;
        EXPECT_NE(v.member("error")->string.find(c.error), std::string::npos)
            << c.request << " -> " << v.member("error")->string;
    }
    // A failed subscribe leaves the subscriptions as they were.
    EXPECT_FALSE(subs.ports);
    // None of the refused requests may end the program.
    EXPECT_FALSE(control_run.quit_requested);
}

TEST_F(ControlRequests, an_id_is_echoed_in_replies_and_errors)
{
    EXPECT_EQ(reply(R"({"cmd":"address","id":"a1"})").member("id")->string, "a1");
    // The id keeps its type: a number comes back as a number, and an unknown command still gets
    // its id back.
    EXPECT_EQ(reply(R"({"cmd":"nothing","id":12})").member("id")->number, 12);
    // An id that is an array is left out of the reply, and the request itself is still answered.
    EXPECT_EQ(reply(R"({"cmd":"address","id":[1]})").member("id"), nullptr);
}

TEST_F(ControlRequests, toggle_changes_an_input_pin_and_refuses_outputs_and_functions)
{
    start();
    // The views are built from the display stream, so it is applied after each tick. 40 ticks, two
    // simulated seconds, give the Ethernet start-up time to set its pins.
    for (int i = 0; i < 40; ++i) {
        tick();
        port_view_apply_stream(display.data(), nullptr, nullptr);
    }
    // P2.0 is the heartbeat LED, an output once the Ethernet start-up has run.
    ASSERT_NE(port_views[2].directions & 1u, 0u);
    JsonValue out = reply(R"({"cmd":"toggle","port":2,"bit":0})");
    EXPECT_FALSE(out.member("ok")->boolean);
    EXPECT_NE(out.member("error")->string.find("P2.0 is an output"), std::string::npos);

    // The Ethernet pins of P1 are given to the controller by the start-up.
    int function_bit = -1;
    // Looks for the first bit that has a peripheral function and is also a real pin. An absent pin
    // would be refused with a different message.
    for (int b = 0; b < 32 && function_bit < 0; ++b)
        if ((port_views[1].functions >> b & 1u) != 0 && (PIN_ABSENT_MASK[1] >> b & 1u) == 0)
            function_bit = b;
    ASSERT_GE(function_bit, 0);
    JsonValue fn = reply(R"({"cmd":"toggle","port":1,"bit":)" + std::to_string(function_bit) + "}");
    EXPECT_FALSE(fn.member("ok")->boolean);
    EXPECT_NE(fn.member("error")->string.find("peripheral function"), std::string::npos);

    uint32_t before = port_views[0].levels & (1u << 3);
    // A zero direction bit means input, the one kind of pin a toggle may change.
    ASSERT_EQ(port_views[0].directions & (1u << 3), 0u);
    EXPECT_TRUE(reply(R"({"cmd":"toggle","port":0,"bit":3})").member("ok")->boolean);
    // The toggle shows in the views only once a tick has run and its display stream has been
    // applied.
    tick();
    port_view_apply_stream(display.data(), nullptr, nullptr);
    EXPECT_NE(port_views[0].levels & (1u << 3), before);
}

TEST_F(ControlRequests, subscribe_replaces_the_set_and_quit_asks_the_loop_to_end)
{
    EXPECT_TRUE(reply(R"({"cmd":"subscribe","events":["ports","frames"]})").member("ok")->boolean);
    EXPECT_TRUE(subs.ports && subs.frames && !subs.address);
    // An empty list is valid and ends the subscriptions, since each request replaces the whole
    // set.
    EXPECT_TRUE(reply(R"({"cmd":"subscribe","events":[]})").member("ok")->boolean);
    EXPECT_FALSE(subs.ports || subs.frames || subs.address);
    EXPECT_TRUE(reply(R"({"cmd":"quit"})").member("ok")->boolean);
    // The request just sets a flag and still gets its reply. Ending is left to the loop that reads
    // the flag.
    EXPECT_TRUE(control_run.quit_requested);
}

TEST_F(ControlRequests, ports_and_status_describe_the_device)
{
    start();
    tick();
    port_view_apply_stream(display.data(), nullptr, nullptr);
    JsonValue ports = reply(R"({"cmd":"ports"})");
    // Five ports, matching the range 0 to 4 that the toggle request accepts.
    ASSERT_EQ(ports.member("ports")->array.size(), 5u);
    const JsonValue &p2 = ports.member("ports")->array[2];
    EXPECT_EQ(p2.member("row")->string, port_row_text(2));
    // JSON numbers are not held as 32-bit words, so the value is converted back before the masks
    // are compared.
    EXPECT_EQ(uint32_t(p2.member("directions")->number), port_views[2].directions);

    // The count is set by hand, so the time is known: 40 ticks of 50 ms are 2000 ms.
    control_run.ticks.store(40);
    JsonValue status = reply(R"({"cmd":"status"})");
    EXPECT_EQ(status.member("ticks")->number, 40);
    EXPECT_EQ(status.member("sim_time_ms")->number, 2000);
    EXPECT_GT(status.member("heap_free")->number, 0);
    EXPECT_EQ(status.member("backend")->string, "none");
}

}  // namespace
