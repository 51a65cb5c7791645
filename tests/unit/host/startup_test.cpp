/*
 * Checks how the simulator announces itself: first the parsing of the device's address text, then
 * the printed start block and the lines that follow it. The fixture hands a temporary file to
 * startup_begin, feeds ticks and addresses in, and reads back everything printed so far. The block
 * appears with the first address or when the wait for one runs out, whichever comes first, and
 * later address changes add one line each.
 */
#include "host/startup.h"

#include "host/workdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// For a text that must be refused, the three expected parts are placeholders and are not compared.
struct AddressCase {
    const char *text;
    bool parsed;
    const char *ip, *mac, *dhcp;
};

TEST(StartupAddress, splits_the_address_text)
{
    const AddressCase cases[] = {
        {"192.168.0.3 : 00-00-00-00-00-00", true, "192.168.0.3", "00-00-00-00-00-00", ""},
        {"192.168.0.15 : 02-00-5e-10-00-03 (Resolved)", true, "192.168.0.15",
         "02-00-5e-10-00-03", "Resolved"},
        {"0.0.0.0 : 02-00-5e-10-00-03 (Selecting)", true, "0.0.0.0", "02-00-5e-10-00-03",
         "Selecting"},
        {"192.168.0.3", false, "", "", ""},
        {"192.168.0.3 : 00-00", false, "", "", ""},
        {"192.168.0.3 : 00-00-00-00-00-00 junk", false, "", "", ""},
    };
    for (const AddressCase &c : cases) {
        StartupAddress a;
        // The assertion ends the whole test on a wrong verdict, so the fields below are read only
        // after a parse that succeeded as expected.
        ASSERT_EQ(startup_parse_address(c.text, a), c.parsed) << c.text;
        if (!c.parsed)
            continue;
        EXPECT_EQ(a.ip, c.ip) << c.text;
        EXPECT_EQ(a.mac, c.mac) << c.text;
        EXPECT_EQ(a.dhcp, c.dhcp) << c.text;
    }
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        // A directory that does not exist holds no flash image, which gives the block its "none
        // yet" text.
        host_set_workdir("/nonexistent-workdir");
    }
    void TearDown() override
    {
        // The startup state goes first because startup_begin was given this stream, which is
        // closed below. The working directory is global too, so it is put back for the tests that
        // follow.
        startup_reset_state();
        host_set_workdir(".");
        std::fclose(out);
    }
    // Returns the whole output since the test began, not just the news. Reading up to end-of-file
    // also leaves the position at the end, so the next print appends and C allows writing again
    // without another seek.
    std::string printed()
    {
        std::fflush(out);
        std::rewind(out);
        std::string text;
        for (int c; (c = std::fgetc(out)) != EOF;)
            text += char(c);
        return text;
    }
    std::FILE *out = nullptr;
};

TEST_F(StartupTest, block_comes_with_the_first_address_then_one_line_per_change)
{
    RunOptions options;
    startup_begin(options, false, out, "9.9.9");
    startup_tick(1);
    EXPECT_EQ(printed(), "");
    startup_address("192.168.0.3 : 02-00-00-00-00-01");
    std::string block = printed();
    // rfind with start position 0 can match only at the very beginning, so this is a "starts with"
    // check.
    EXPECT_EQ(block.rfind("qalmore-sim 9.9.9, firmware V1.3.005\n", 0), 0u) << block;
    EXPECT_NE(block.find("  image: /nonexistent-workdir/FLASH_LPC23XX.ini (none yet"),
              std::string::npos) << block;
    EXPECT_NE(block.find("  device: IP 192.168.0.3, MAC 02-00-00-00-00-01\n"),
              std::string::npos) << block;
    EXPECT_NE(block.find("  network: none"), std::string::npos) << block;
    EXPECT_NE(block.find("  stop: Ctrl+C or kill "), std::string::npos) << block;

    // The same text again (a restart reports it anew) adds nothing; a new one adds a line.
    startup_address("192.168.0.3 : 02-00-00-00-00-01");
    // A tick far beyond the wait must not print the block a second time.
    startup_tick(1000);
    EXPECT_EQ(printed(), block);
    startup_address("192.168.0.15 : 02-00-00-00-00-01 (Resolved)");
    EXPECT_EQ(printed(), block + "qalmore-sim: device address now IP 192.168.0.15, "
                                 "MAC 02-00-00-00-00-01, DHCP Resolved\n");
}

TEST_F(StartupTest, block_without_an_address_after_the_wait)
{
    RunOptions options;
    options.ticks = 500;
    startup_begin(options, true, out, "1");
    // Ticks 39 and 40 pin the limit from both sides: still silent at 39, printed at 40.
    startup_tick(39);
    EXPECT_EQ(printed(), "");
    startup_tick(40);
    std::string block = printed();
    EXPECT_NE(block.find("  device: address not reported yet\n"), std::string::npos) << block;
    EXPECT_NE(block.find("  stop: close the window, Ctrl+C or kill "), std::string::npos);
    EXPECT_NE(block.find("(the run ends by itself after 500 ticks)"), std::string::npos);
    // The address then comes as a change.
    startup_address("192.168.0.3 : 02-00-00-00-00-01");
    // The text had no state in parentheses, so the line ends after the MAC without a DHCP part.
    EXPECT_EQ(printed(), block + "qalmore-sim: device address now IP 192.168.0.3, "
                                 "MAC 02-00-00-00-00-01\n");
}

TEST_F(StartupTest, quiet_prints_nothing)
{
    RunOptions options;
    options.quiet = true;
    startup_begin(options, false, out, "1");
    // The calls go through each occasion for printing: the first address, the end of the wait and
    // a changed address.
    startup_address("192.168.0.3 : 02-00-00-00-00-01");
    startup_tick(100);
    startup_address("192.168.0.15 : 02-00-00-00-00-01 (Resolved)");
    EXPECT_EQ(printed(), "");
}

}  // namespace
