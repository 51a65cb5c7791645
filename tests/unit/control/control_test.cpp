// The control socket's request layer: the JSON reader and writer, and every error reply.
#include <gtest/gtest.h>

#include "host/control.h"
#include "host/json.h"
#include "host/monitor.h"
#include "app/params.h"
#include "kernel/heap.h"
#include "kernel/task.h"
#include "host/port_view.h"
#include "sim_fixture.h"

#include <cstring>
#include <string>

namespace {

// One input and the verdict expected for it. The syntax test and the repeated-name test both use
// it, the second one with JsonNames::unique.
struct ParseCase {
    const char *text;
    bool ok;
};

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
            // A refusal must also say where it happened, so a bare false with an empty or general
            // error fails here.
            EXPECT_NE(error.find("at byte"), std::string::npos) << c.text;
        }
    }
}

// The exact limit is left open: 30 levels must pass and 100000 must not.
TEST(Json, nesting_is_limited_instead_of_exhausting_the_stack)
{
    JsonValue v;
    std::string error;
    EXPECT_TRUE(json_parse(std::string(30, '[') + std::string(30, ']'), v, error));
    // These brackets are never closed, so a reader without a limit would refuse them as well. Only
    // the error text on the next line shows that the depth stopped it and not the end of the
    // input.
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
    // An absent name gives a null pointer, not an empty value, so a lookup that may fail has to be
    // checked before it is dereferenced.
    EXPECT_EQ(v.member("missing"), nullptr);
}

TEST(Json, quoting_keeps_every_line_valid_json)
{
    EXPECT_EQ(json_quote("a\"b\\c\n\x01"), R"("a\"b\\c\u000a\u0001")");
    EXPECT_EQ(json_quote("\xc3\xa9"), "\"\xc3\xa9\"");
    // Bytes that are not UTF-8 (an overlong form, a lone continuation byte, a cut sequence).
    EXPECT_EQ(json_quote("\xc0\xaf"), R"("\ufffd\ufffd")");
    EXPECT_EQ(json_quote("x\x80"), R"("x\ufffd")");
    // Replacement goes byte by byte: the two bytes of a cut three-byte sequence give two
    // replacement characters, not one for the sequence.
    EXPECT_EQ(json_quote("\xe2\x82"), R"("\ufffd\ufffd")");
    JsonValue v;
    std::string error;
    // The explicit length of 4 keeps the zero byte and the two letters behind it. Without it the
    // string would end after 0xFF and the embedded zero would go untested.
    EXPECT_TRUE(json_parse(JsonObject().add("t", std::string("\xff\x00zz", 4)).text(), v, error))
        << error;
}

TEST(Json, unique_names_refuse_a_name_repeated_within_one_object)
{
    const ParseCase cases[] = {
        {R"({"a":1,"a":2})", false},
        {R"({"cmd":"status","id":1,"cmd":"quit"})", false},
        {R"({"o":{"b":1,"b":[]}})", false},
        {R"([{"x":1},{"x":1,"x":1}])", false},
        {R"({"a":{"a":1},"b":[{"a":2}]})", true},  // one name at different levels
        {R"({"a\u0062":1,"ab":2})", false},       // the same name written two ways
    };
    for (const ParseCase &c : cases) {
        JsonValue v;
        std::string error;
        EXPECT_EQ(json_parse(c.text, v, error, JsonNames::unique), c.ok) << c.text;
        if (!c.ok) {
            // rfind with position 0 can match only at the start, so this is a prefix test: the
            // message must open with the repeated name, not just mention it.
            EXPECT_EQ(error.rfind("repeated name \"", 0), 0u) << c.text << ": " << error;
        }
        // The default reader still takes each of them.
        EXPECT_TRUE(json_parse(c.text, v, error)) << c.text;
    }
}

// A request line and a fragment its error must contain. Matching a fragment leaves the rest of the
// wording free to change.
struct ReplyCase {
    const char *request;
    const char *error;  // part of the error text
};

// Runs request lines through control_handle_line without a socket. The state behind the requests
// is global, so it is reset around each test; otherwise a quit request from one test would still
// be set in the next.
class ControlRequests : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        control_reset_state();
        port_view_reset_state();
    }
    void TearDown() override
    {
        control_reset_state();
        SimTest::TearDown();
    }
    // Sends one line and parses the answer, so each call also checks that the reply is valid JSON.
    // EXPECT is used because the ASSERT macros need a function returning void; after a parse
    // failure the test goes on with whatever the reader left in v.
    JsonValue reply(const std::string &line)
    {
        JsonValue v;
        std::string error;
        std::string text = control_handle_line(line, subs);
        EXPECT_TRUE(json_parse(text, v, error)) << text;
        return v;
    }
    // Handed to each request of a test, so a subscribe is still visible to later calls. The
    // framework builds a new fixture object for each test, which starts it afresh.
    ControlSubscriptions subs;
};

TEST_F(ControlRequests, every_malformed_request_gets_an_error_object)
{
    // Rows run from broken JSON through wrong shape and missing or mistyped arguments to values
    // out of range. The frame 00112233 is valid hex but only 4 bytes, so it fails on length. The
    // last row names a valid event before the unknown one, and even that valid one must not be
    // subscribed.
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
        // Checked with ASSERT because a missing member is a null pointer and the next line
        // dereferences it.
        ASSERT_NE(v.member("ok"), nullptr) << c.request;
        EXPECT_FALSE(v.member("ok")->boolean) << c.request;
        ASSERT_NE(v.member("error"), nullptr) << c.request;
        EXPECT_NE(v.member("error")->string.find(c.error), std::string::npos)
            << c.request << " -> " << v.member("error")->string;
    }
    // A failed subscribe leaves the subscriptions as they were.
    EXPECT_FALSE(subs.ports);
    EXPECT_FALSE(control_run.quit_requested);
}

TEST_F(ControlRequests, an_id_is_echoed_in_replies_and_errors)
{
    EXPECT_EQ(reply(R"({"cmd":"address","id":"a1"})").member("id")->string, "a1");
    // An unknown command still gets its id back, so a client can match the error to its request.
    EXPECT_EQ(reply(R"({"cmd":"nothing","id":12})").member("id")->number, 12);
    // An array is not taken as an id: the reply simply carries none.
    EXPECT_EQ(reply(R"({"cmd":"address","id":[1]})").member("id"), nullptr);
}

TEST_F(ControlRequests, toggle_changes_an_input_pin_and_refuses_outputs_and_functions)
{
    start();
    for (int i = 0; i < 40; ++i) {
        tick();
        // port_views change only when the display stream is applied, so this follows each tick
        // before the views are read.
        port_view_apply_stream(display.data(), nullptr, nullptr);
    }
    // P2.0 is the heartbeat LED, an output once the Ethernet start-up has run.
    ASSERT_NE(port_views[2].directions & 1u, 0u);
    JsonValue out = reply(R"({"cmd":"toggle","port":2,"bit":0})");
    EXPECT_FALSE(out.member("ok")->boolean);
    EXPECT_NE(out.member("error")->string.find("P2.0 is an output"), std::string::npos);

    // The Ethernet pins of P1 are given to the controller by the start-up.
    int function_bit = -1;
    // Finds the lowest pin of P1 that has a peripheral function. Absent pins are skipped because
    // toggling one gives the "is not a pin" error instead of the one wanted here.
    for (int b = 0; b < 32 && function_bit < 0; ++b)
        if ((port_views[1].functions >> b & 1u) != 0 && (PIN_ABSENT_MASK[1] >> b & 1u) == 0)
            function_bit = b;
    // Still -1 if no such pin was found; the request built below would then test the range check
    // instead.
    ASSERT_GE(function_bit, 0);
    JsonValue fn = reply(R"({"cmd":"toggle","port":1,"bit":)" + std::to_string(function_bit) + "}");
    EXPECT_FALSE(fn.member("ok")->boolean);
    EXPECT_NE(fn.member("error")->string.find("peripheral function"), std::string::npos);

    uint32_t before = port_views[0].levels & (1u << 3);
    // P0.3 has to be an input, or the toggle would be refused just as it was for P2.0.
    ASSERT_EQ(port_views[0].directions & (1u << 3), 0u);
    EXPECT_TRUE(reply(R"({"cmd":"toggle","port":0,"bit":3})").member("ok")->boolean);
    tick();
    port_view_apply_stream(display.data(), nullptr, nullptr);
    // Both sides are masked to bit 3, so each is 0 or 8, and other pins changing during the tick
    // do not matter.
    EXPECT_NE(port_views[0].levels & (1u << 3), before);
}

TEST_F(ControlRequests, subscribe_replaces_the_set_and_quit_asks_the_loop_to_end)
{
    EXPECT_TRUE(reply(R"({"cmd":"subscribe","events":["ports","frames"]})").member("ok")->boolean);
    EXPECT_TRUE(subs.ports && subs.frames && !subs.address);
    // An empty list is a valid request and is the way to drop all subscriptions.
    EXPECT_TRUE(reply(R"({"cmd":"subscribe","events":[]})").member("ok")->boolean);
    EXPECT_FALSE(subs.ports || subs.frames || subs.address);
    EXPECT_TRUE(reply(R"({"cmd":"quit"})").member("ok")->boolean);
    // Quit only sets this flag and still gets a normal reply; ending is left to the loop that
    // reads it.
    EXPECT_TRUE(control_run.quit_requested);
}

TEST_F(ControlRequests, ports_and_status_describe_the_device)
{
    start();
    tick();
    port_view_apply_stream(display.data(), nullptr, nullptr);
    JsonValue ports = reply(R"({"cmd":"ports"})");
    ASSERT_EQ(ports.member("ports")->array.size(), 5u);
    const JsonValue &p2 = ports.member("ports")->array[2];
    EXPECT_EQ(p2.member("row")->string, port_row_text(2));
    EXPECT_EQ(uint32_t(p2.member("directions")->number), port_views[2].directions);

    // Set by hand so the time is exact: 40 ticks are reported as 2000 ms, which is 50 ms per tick.
    // The count comes from control_run, not from the single tick run above.
    control_run.ticks.store(40);
    JsonValue status = reply(R"({"cmd":"status"})");
    EXPECT_EQ(status.member("ticks")->number, 40);
    EXPECT_EQ(status.member("sim_time_ms")->number, 2000);
    EXPECT_GT(status.member("heap_free")->number, 0);
    EXPECT_EQ(status.member("backend")->string, "none");
}

TEST_F(ControlRequests, a_request_that_repeats_a_key_is_refused_and_nothing_of_it_runs)
{
    // The default reader would keep the last value and run quit. With the whole line refused,
    // neither command runs.
    JsonValue v = reply(R"({"cmd":"status","cmd":"quit"})");
    EXPECT_FALSE(v.member("ok")->boolean);
    EXPECT_NE(v.member("error")->string.find("repeated name \"cmd\""), std::string::npos)
        << v.member("error")->string;
    EXPECT_FALSE(control_run.quit_requested);

    JsonValue quiet = reply(R"({"cmd":"subscribe","id":7,"events":["ports"],"events":[]})");
    EXPECT_FALSE(quiet.member("ok")->boolean);
    EXPECT_EQ(quiet.member("id")->number, 7);  // the id is echoed when it is not the repeat
    EXPECT_FALSE(subs.ports);

    JsonValue ids = reply(R"({"cmd":"quit","id":1,"id":2})");
    EXPECT_FALSE(ids.member("ok")->boolean);
    EXPECT_EQ(ids.member("id"), nullptr);  // which one would it be?
    EXPECT_FALSE(control_run.quit_requested);
}

TEST_F(ControlRequests, info_refuses_a_missing_or_unknown_word_and_lists_the_known_ones)
{
    // The last row shows that words are matched with their case: Tasks is unknown although tasks
    // is valid.
    const ReplyCase cases[] = {
        {R"({"cmd":"info"})", "missing \"what\""},
        {R"({"cmd":"info","what":3})", "\"what\" must be one of"},
        {R"({"cmd":"info","what":"registers"})", "unknown info word 'registers'"},
        {R"({"cmd":"info","what":"Tasks"})", "unknown info word 'Tasks'"},
    };
    for (const ReplyCase &c : cases) {
        JsonValue v = reply(c.request);
        EXPECT_FALSE(v.member("ok")->boolean) << c.request;
        const std::string &error = v.member("error")->string;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.request << " -> " << error;
        // The word list ends with a null pointer. Each word has to appear in each of these errors,
        // including the one for a missing "what".
        for (const char *const *w = MONITOR_WORDS; *w != nullptr; ++w)
            EXPECT_NE(error.find(*w), std::string::npos) << c.request << " lacks " << *w;
    }
}

TEST_F(ControlRequests, info_tasks_lists_the_task_table_with_states_timers_and_runs)
{
    start();
    for (int i = 0; i < 40; ++i)
        tick();
    JsonValue v = reply(R"({"cmd":"info","what":"tasks","id":"t"})");
    ASSERT_TRUE(v.member("ok")->boolean);
    EXPECT_EQ(v.member("what")->string, "tasks");
    // A reference into v, so v must stay alive and unchanged while tasks is used.
    const std::vector<JsonValue> &tasks = v.member("tasks")->array;
    size_t n = 0;
    for (const TaskEntry *t = task_table; t->name != nullptr; ++t, ++n) {
        // Stops before indexing past a reply that is too short. The size check after the loop
        // catches one that is too long.
        ASSERT_LT(n, tasks.size());
        const JsonValue &j = tasks[n];
        EXPECT_EQ(j.member("name")->string, t->name);
        EXPECT_EQ(j.member("runs")->number, task_run_count(t)) << t->name;
        const std::string &state = j.member("state")->string;
        // A task may have several state bits at once; such a state is accepted by its '|'
        // separator, without checking the names in it.
        EXPECT_TRUE(state == "IDLE" || state == "RUN" || state == "STOPPED" ||
                    state == "SCHEDULED" || state.find('|') != std::string::npos)
            << t->name << ": " << state;
    }
    EXPECT_EQ(tasks.size(), n);
    EXPECT_EQ(n, 9u);
    // Wdog starts runnable, so it runs at the first pass, then every 4 ticks: 1 + 40 / 4.
    EXPECT_EQ(tasks[0].member("name")->string, "Wdog");
    EXPECT_EQ(tasks[0].member("runs")->number, 11);
    EXPECT_TRUE(tasks[0].member("timer")->member("running")->boolean);
    EXPECT_EQ(tasks[0].member("timer")->member("period")->number, 4);
    EXPECT_LE(tasks[0].member("timer")->member("left")->number, 4);
}

TEST_F(ControlRequests, info_never_shows_a_password_or_secret)
{
    start();
    for (int i = 0; i < 40; ++i)
        tick();
    // The records appear only once the application has run, hence the ticks above; writing the
    // passwords needs them in place.
    ASSERT_NE(user_params, nullptr);
    // Each of the four fields gets a text of its own, in the stored and in the working record, so
    // a hit below tells which copy leaked.
    app_login_field(user_params->login_password, "Zq7secr");
    std::strcpy(user_params->smtp_password, "Mx5mailpw");
    app_login_field(working_params->user.login_password, "Wk3work");
    std::strcpy(working_params->user.smtp_password, "Wk4smtp");
    // The raw reply is searched before any parsing, so a password showing up under an unexpected
    // name is found too.
    std::string text = control_handle_line(R"({"cmd":"info","what":"params"})", subs);
    for (const char *secret : {"Zq7secr", "Mx5mailpw", "Wk3work", "Wk4smtp"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    JsonValue v = reply(R"({"cmd":"info","what":"params"})");
    const JsonValue *user = v.member("params")->member("user");
    ASSERT_NE(user, nullptr);
    // The field stays in the view with a fixed mask, which does not give away the length of the
    // password.
    EXPECT_EQ(user->member("login_password")->string, "***");
    EXPECT_EQ(user->member("smtp_password")->string, "***");
    EXPECT_EQ(user->member("login_name")->string, "ADMIN");
}

TEST_F(ControlRequests, every_info_view_leaves_the_device_as_it_was)
{
    // Before the application's first run the parameter records do not exist yet; a view
    // must not take them from the heap.
    start();
    // Taken after start() but before any tick, while the records are still absent.
    uint16_t free_before = heap_free_bytes();
    uint32_t ticks_before = kernel_ticks;
    std::vector<uint8_t> states;
    for (const TaskEntry *t = task_table; t->name != nullptr; ++t)
        states.push_back(t->state);
    for (const char *const *w = MONITOR_WORDS; *w != nullptr; ++w) {
        JsonValue v = reply(std::string(R"({"cmd":"info","what":")") + *w + "\"}");
        EXPECT_TRUE(v.member("ok")->boolean) << *w;
        // The word asked for is also the name of the member that holds the answer.
        EXPECT_NE(v.member(*w), nullptr) << *w;
    }
    EXPECT_EQ(user_params, nullptr);
    EXPECT_EQ(heap_free_bytes(), free_before);
    EXPECT_EQ(kernel_ticks, ticks_before);
    size_t i = 0;
    for (const TaskEntry *t = task_table; t->name != nullptr; ++t, ++i)
        EXPECT_EQ(t->state, states[i]) << t->name;
    JsonValue params = reply(R"({"cmd":"info","what":"params"})");
    // Absent records are shown as JSON null, not left out and not filled with defaults.
    EXPECT_EQ(params.member("params")->member("user")->kind, JsonValue::Kind::null);
}

}  // namespace
