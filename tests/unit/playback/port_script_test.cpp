// The port script on its own: time stamps, keywords, channels and data values, read from
// files in a fresh work directory; what the entries do is recorded per pass.
#include "sim_fixture.h"

#include <filesystem>

#include "capture_files.h"
#include "host/port_script.h"
#include "host/window/model/window_state.h"

namespace {

// Tests compare whole lists of these with ==, so a wrong pass, command, byte or order fails, and
// so does an extra or missing action.
struct Action {
    int pass;
    uint32_t command;  // 0: an injected frame; else the simulator command
    Bytes data;
    bool operator==(const Action &) const = default;
};

// Set by the test loops before each step and read by the hooks, which are free functions and
// cannot reach the fixture.
int current_pass;
std::vector<Action> actions;

void record_inject(const uint8_t *frame, uint16_t length)
{
    actions.push_back({current_pass, 0, Bytes(frame, frame + length)});
}
void record_command(uint32_t command, const uint8_t *data, uint16_t length)
{
    actions.push_back({current_pass, command, Bytes(data, data + length)});
}
const ScriptHooks RECORDING{record_inject, record_command};

// Lets a failed comparison print actions readably. The stream goes back to decimal after each
// byte; otherwise the pass numbers of later actions would come out in hex.
std::ostream &operator<<(std::ostream &o, const Action &a)
{
    o << "{pass " << a.pass << ", command " << a.command << ",";
    for (uint8_t b : a.data)
        o << " " << std::hex << int(b) << std::dec;
    return o << "}";
}

Action frame_at(int pass, Bytes data) { return {pass, 0, std::move(data)}; }

class PortScriptTest : public SimTest {
protected:
    // The script's state and the list of actions are both global, so each test starts by clearing
    // them.
    void SetUp() override
    {
        SimTest::SetUp();
        dir = workdir;
        script_reset_state();
        script_set_hooks(&RECORDING);
        actions.clear();
    }
    void TearDown() override
    {
        script_reset_state();
        SimTest::TearDown();
    }

    // Pass 0 starts the script; later passes are the main loop's.
    std::vector<Action> run(const std::string &text, int passes = 100)
    {
        // Writes the default script name, then starts it with 1 and continues with 0. The earlier
        // script must be over by then, because a start while one runs is ignored and the new text
        // would not be read.
        write_text(dir + "/" + SCRIPT_FILE, text);
        actions.clear();
        current_pass = 0;
        script_step(1);
        for (current_pass = 1; current_pass < passes; ++current_pass)
            script_step(0);
        return actions;
    }

    std::string dir;
};

// A pass stands for 50 ms, so :1000 is pass 20. Going back to :500 runs at once but leaves the
// base at 1000, which puts :1100 on pass 22. Gaps are rounded one by one: 149 gives 2 passes and
// 51 gives 1, so the second entry runs on pass 3, though the sum of 200 ms would make 4.
TEST_F(PortScriptTest, time_rules)
{
    struct Case {
        const char *name;
        const char *text;
        std::vector<Action> expected;
    } cases[] = {
        {"at zero, in the starting pass", ":0 ETH-0 01 02\n", {frame_at(0, {1, 2})}},
        {"absolute", ":1000 ETH-0 01\n:1500 ETH-0 02\n",
         {frame_at(20, {1}), frame_at(30, {2})}},
        {"absolute going backwards runs at once",
         ":1000 ETH-0 01\n:500 ETH-0 02\n:1100 ETH-0 03\n",
         {frame_at(20, {1}), frame_at(20, {2}), frame_at(22, {3})}},
        {"relative", ":1000 ETH-0 01\n+500 ETH-0 02\n+0 ETH-0 03\n",
         {frame_at(20, {1}), frame_at(30, {2}), frame_at(30, {3})}},
        {"each gap rounded down to passes", ":149 ETH-0 01\n+51 ETH-0 02\n",
         {frame_at(2, {1}), frame_at(3, {2})}},
        {"blanks before the digits", ":   100 ETH-0 01\n", {frame_at(2, {1})}},
        {"21 digits", ":000000000000000000050 ETH-0 01\n", {frame_at(1, {1})}},
        {"more than 21 digits ends the script",
         ":0 ETH-0 01\n:0000000000000000000050 ETH-0 02\n:0 ETH-0 03\n", {frame_at(0, {1})}},
        {"a letter after the digits ends the script", ":0 ETH-0 01\n:10x ETH-0 02\n",
         {frame_at(0, {1})}},
        {"a time stamp that ends its line takes the next line's word",
         ":50\nETH-0 05\n", {frame_at(1, {5})}},
        {"a comment holding a time stamp starts no entry",
         "// replay from :2000 on\n:100 ETH-0 02\n", {frame_at(2, {2})}},
        {"text before the time stamp is ignored", "step one :100 ETH-0 02\n",
         {frame_at(2, {2})}},
        {"carriage returns and line feeds", ":0 ETH-0 01 02\r\n:50\r\nETH-0 03\r\n",
         {frame_at(0, {1, 2}), frame_at(1, {3})}},
        {"a line ending right after its last byte", ":0 ETH-0 01 02 03\n:0 ETH-0 04",
         {frame_at(0, {1, 2, 3}), frame_at(0, {4})}},
        {"a '/' ends the data and comments the rest", ":0 ETH-0 01 / 02 :0 ETH-0 05\n",
         {frame_at(0, {1})}},
        {"an entry without a command", ":0\n\n:50 ETH-0 01\n", {frame_at(1, {1})}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.text), c.expected);
        // Also holds for scripts cut short by a bad time stamp: they stop for good, which lets the
        // next case start.
        EXPECT_FALSE(script_running());
    }
}

// A prefix shared by two words goes to one of them: C is CAN and u is UART, so CTS and USB need a
// second letter. Typing more than the whole word, as in ETHX, matches nothing.
TEST_F(PortScriptTest, keyword_prefixes_in_either_case)
{
    struct Case {
        const char *typed;
        ScriptKeyword keyword;
    } cases[] = {
        {"ETH", SCRIPT_ETH},   {"eth", SCRIPT_ETH},   {"E", SCRIPT_ETH},
        {"Eth", SCRIPT_ETH},   {"S", SCRIPT_SPI},     {"u", SCRIPT_UART},
        {"US", SCRIPT_USB},    {"C", SCRIPT_CAN},     {"CT", SCRIPT_CTS},
        {"P", SCRIPT_PORT},    {"bReAk", SCRIPT_BREAK}, {"ETHX", SCRIPT_NONE},
        {"X", SCRIPT_NONE},    {"e7", SCRIPT_NONE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(script_keyword(c.typed), c.keyword) << c.typed;
}

// Inside data a colon merely separates values, so the :5000 after UART-0 is not a time stamp and
// the ETH entry still runs on pass 0. PORT differs in that it skips its whole line, including the
// +2000 and the ETH entry there.
TEST_F(PortScriptTest, what_each_word_does)
{
    struct Case {
        const char *name;
        const char *text;
        // For the values case: 1ff keeps ff, 2:3 gives two values, and 123456789 splits after
        // eight digits into 12345678, which keeps 78, and 9. The x is passed over and leaves 0.
        std::vector<Action> expected;
    } cases[] = {
        {"eth and E inject frames, the channel unused", ":0 eth-0 0a\n:0 E-7 0b\n",
         {frame_at(0, {0x0A}), frame_at(0, {0x0B})}},
        {"S hands channels 0 and 1 to commands 10 and 11",
         ":0 S-0 01 02\n:0 S-1 03\n:0 S-2 04\n:0 E-0 05\n",
         {{0, 10, {1, 2}}, {0, 11, {3}}, frame_at(0, {5})}},
        {"other words read and dropped", ":0 UART-0 :5000 01\n:0 CAN-1 02\n:0 ETH-0 03\n",
         {frame_at(0, {3})}},
        {"PORT skips the rest of its line", ":0 PORT-0 +2000 ETH-0 01\n:0 ETH-0 02\n",
         {frame_at(0, {2})}},
        {"an unknown word has no effect", ":0 FOO-0 01\n:50 ETH-0 02\n", {frame_at(1, {2})}},
        {"blanks inside the word are skipped", ":0 E T H-0 01\n", {frame_at(0, {1})}},
        {"a word over 30 characters starts over",
         ":0 XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXETH-0 01\n", {frame_at(0, {1})}},
        {"values keep their low 8 bits, 8 digits at most",
         ":0 ETH-0 1ff,2:3 123456789 x0\n",
         {frame_at(0, {0xFF, 0x02, 0x03, 0x78, 0x09, 0x00})}},
        {"a line end right after the channel carries no data", ":0 ETH-0\n:50 ETH-0 07\n",
         {frame_at(1, {7})}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Actions that must not happen are checked too: SPI channel 2, the unknown word and the
        // entry without data would each add an element to the list.
        EXPECT_EQ(run(c.text), c.expected);
    }
}

// Of 1100 values the last 76 are read and dropped. They must not spill into the next entry, which
// is why a second one with a single byte follows.
TEST_F(PortScriptTest, at_most_1024_values_are_kept)
{
    std::string text = ":0 ETH-0";
    for (int i = 0; i < 1100; ++i)
        text += " " + std::to_string(i % 10);
    text += "\n:0 ETH-0 aa\n";
    std::vector<Action> got = run(text);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data.size(), SCRIPT_MAX_VALUES);
    // The last value kept is the one at index 1023, a 3, so the beginning of the data is what
    // survives.
    EXPECT_EQ(got[0].data[1023], 1023 % 10);
    EXPECT_EQ(got[1].data, Bytes{0xAA});
}

TEST_F(PortScriptTest, a_start_while_running_is_ignored_and_a_later_start_begins_again)
{
    write_text(dir + "/" + SCRIPT_FILE, ":100 ETH-0 01\n+100 ETH-0 02\n");
    current_pass = 0;
    script_step(1);
    for (current_pass = 1; current_pass < 10; ++current_pass) {
        // Pass 3 lies between the two entries, which run on passes 2 and 4. A restart here would
        // send the first frame again, and a reset of the wait would delay the second.
        if (current_pass == 3)
            script_step(1);
        script_step(0);
    }
    EXPECT_EQ(actions, (std::vector<Action>{frame_at(2, {1}), frame_at(4, {2})}));
    EXPECT_FALSE(script_running());
    // From the beginning again, with the time base back at zero.
    EXPECT_EQ(run(":100 ETH-0 01\n", 5), (std::vector<Action>{frame_at(2, {1})}));
}

TEST_F(PortScriptTest, the_windows_script_item_starts_the_script)
{
    write_text(dir + "/" + SCRIPT_FILE, ":0 ETH-0 01\n+100 ETH-0 02\n");
    current_pass = 0;
    EXPECT_TRUE(host_window_command(CMD_PORT_SCRIPT));
    EXPECT_TRUE(script_running());
    // The entry at time zero runs inside the command itself, before any step of the main loop; the
    // other waits 100 ms, or two passes.
    EXPECT_EQ(actions, (std::vector<Action>{frame_at(0, {1})}));
    // True is returned for an ignored start as well. The final list shows the first frame once, so
    // the script did not begin again.
    EXPECT_TRUE(host_window_command(CMD_PORT_SCRIPT));  // while it runs: ignored
    for (current_pass = 1; current_pass < 5; ++current_pass)
        script_step(0);
    EXPECT_EQ(actions, (std::vector<Action>{frame_at(0, {1}), frame_at(2, {2})}));
}

// The default script may be absent without a word, but a script named by the user is reported by
// name. Neither start leaves the script running.
TEST_F(PortScriptTest, a_missing_script_does_nothing)
{
    ::testing::internal::CaptureStderr();
    script_step(1);
    EXPECT_FALSE(script_running());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    script_set_file(dir + "/chosen.sim");
    ::testing::internal::CaptureStderr();
    script_step(1);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(script_running());
    EXPECT_NE(said.find("chosen.sim"), std::string::npos) << said;
    EXPECT_TRUE(actions.empty());
}

}  // namespace
