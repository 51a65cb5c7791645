// qalmore-flash run in-process: what it stores is read back by the firmware's own calls, and
// bad input leaves the image as it was.
#include <gtest/gtest.h>

#include "app/file_type.h"
#include "app/params.h"
#include "host/flashimg.h"
#include "kernel/file.h"
#include "kernel/heap.h"
#include "kernel/param.h"
#include "sim/firmware.h"
#include "sim/flash.h"
#include "tools/flash_tool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Gives each test a private directory and a clean firmware state, then works in two halves. run()
// drives the tool on the image file just as a command line would, and boot_image() loads that same
// file into the simulated flash, so that file_text(), param_find_block() and app_load_parameters()
// read what the tool wrote. The file at image is the only link between the halves: after a further
// run() the simulated flash is stale until boot_image() is called again.
class FlashToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        firmware_reset_state();
        // mkdtemp() overwrites the six X characters in place, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qalmore-flash-tool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        image = dir + "/FLASH_LPC23XX.ini";
    }
    void TearDown() override
    {
        fs::remove_all(dir);
        firmware_reset_state();
    }
    // Runs the tool; its standard output and error end up in out and err.
    int run(std::initializer_list<std::string> args)
    {
        std::vector<std::string> words{"qalmore-flash"};
        words.insert(words.end(), args);
        // The pointers are taken only after words is complete; a later insertion could reallocate
        // it and leave them dangling.
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int status = flash_tool_main(int(argv.size()), argv.data());
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        return status;
    }
    std::string make_file(const std::string &name, const std::string &content)
    {
        std::string path = dir + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool opens it. Binary mode keeps lengths exact.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Returns an empty vector when the image cannot be opened, so callers compare the size or the
    // whole content.
    std::vector<uint8_t> image_bytes()
    {
        std::ifstream f(image, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
    }
    // The image as the device sees it at start.
    void boot_image()
    {
        firmware_reset_state();
        ASSERT_TRUE(flashimg_load_from(image));
        heap_init(heap_config_table, heap_area);
    }
    std::string file_text(char name)
    {
        // file_address() takes a zero-terminated name, so the single character is wrapped in a
        // two-byte string.
        const char n[2] = {name, 0};
        uint32_t at = file_address(n);
        std::string s(file_length(at), '\0');
        file_read(at, 0, reinterpret_cast<uint8_t *>(s.data()), uint32_t(s.size()));
        return s;
    }
    // image is just a path until a test runs "new" on it.
    std::string dir, image, out, err;
};

TEST_F(FlashToolTest, new_writes_an_erased_image)
{
    EXPECT_EQ(run({"new", image}), 0) << err;
    std::vector<uint8_t> bytes = image_bytes();
    ASSERT_EQ(bytes.size(), FLASH_IMAGE_SIZE);
    // ASSERT ends the test at the first wrong byte instead of reporting every one.
    for (uint8_t b : bytes)
        ASSERT_EQ(b, 0xFF);
}

// Covers the whole path: build an image with the tool, read it back with the tool, then read it
// with the firmware. The page is 33 bytes long, the length the listing must show for '0'.
TEST_F(FlashToolTest, an_image_with_a_mac_and_two_files_lists_back_and_boots)
{
    ASSERT_EQ(run({"new", image}), 0);
    ASSERT_EQ(run({"set-network", image, "--mac", "02-00-00-00-00-01"}), 0) << err;
    std::string page = "<html><body>Qalmore</body></html>";
    std::string logo(5000, 'G');
    ASSERT_EQ(run({"add", image, make_file("index.htm", page), "--name", "0"}), 0) << err;
    ASSERT_EQ(run({"add", image, make_file("logo.gif", logo), "--name", "7"}), 0) << err;

    ASSERT_EQ(run({"list", image}), 0) << err;
    EXPECT_NE(out.find("  0 6    0x50000        33  HTM\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  7      0x51000      5000  GIF\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1 at 0x7C000: validated"), std::string::npos) << out;
    EXPECT_NE(out.find("2 at 0x7D000: erased"), std::string::npos) << out;
    EXPECT_NE(out.find("MAC address:     02-00-00-00-00-01"), std::string::npos) << out;
    // Only the MAC address was given, so the address and mask here are defaults: set-network on an
    // erased image writes a complete set, user parameters included.
    EXPECT_NE(out.find("IP address:      192.168.0.3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("subnet mask:     255.255.254.0\n"), std::string::npos) << out;

    ASSERT_EQ(run({"cat", image, "7"}), 0);
    EXPECT_EQ(out, logo);

    boot_image();
    app_load_network_parameters();
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    EXPECT_EQ(std::memcmp(network_params.mac_address, mac, 6), 0);
    EXPECT_EQ(network_params.ip_address[3], 3);
    EXPECT_EQ(app_load_parameters(false), 0) << "a validated set";
    EXPECT_EQ(user_params->version, PARAMETERS_VERSION);
    EXPECT_EQ(user_params->service_flags, 0x5D);
    EXPECT_EQ(file_text('0'), page);
    EXPECT_EQ(file_text('7'), logo);
    // The byte at offset 4 of a stored file holds its type, which follows the extension of the
    // source file, as --name gives only '0' and '7'.
    EXPECT_EQ(flash_array[file_address("0") + 4], FILE_TYPE_HTM);
    EXPECT_EQ(flash_array[file_address("7") + 4], FILE_TYPE_GIF);
}

TEST_F(FlashToolTest, the_sets_are_written_afresh_and_keep_what_was_in_force)
{
    ASSERT_EQ(run({"new", image}), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(run({"set-network", image, "--ip", "10.0.0." + std::to_string(i + 1), "--mask",
                       "255.0.0.0", "--gateway", "10.0.0.254", "--dns", "10.0.0.53", "--flags",
                       "0x0019"}),
                  0)
            << err;
    }
    ASSERT_EQ(run({"set-user", image, "--device-name", "Bench 7", "--telnet-port", "2323",
                   "--services", "1f", "--login", "bob", "--password", "s3cret",
                   "--trusted-client", "10.0.0.9", "--smtp-server", "smtp.example.org"}),
              0)
        << err;
    // Colons are accepted between the bytes as well as dashes, but not a mixture; the bad-input
    // test has that case.
    ASSERT_EQ(run({"set-network", image, "--mac", "02:aa:bb:cc:dd:ee"}), 0) << err;

    ASSERT_EQ(run({"list", image}), 0);
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << "passwords are not shown";
    EXPECT_NE(out.find("login name:      bob\n"), std::string::npos) << out;

    boot_image();
    // Five rewrites still end with set 1 found for true and 0, which is neither of the two sets,
    // for false. The sets neither alternate nor pile up.
    EXPECT_EQ(param_find_block(true), 1);
    EXPECT_EQ(param_find_block(false), 0);
    EXPECT_EQ(app_load_parameters(false), 0);
    const NetworkParameters &n = network_params;
    EXPECT_EQ(n.flags, 0x0019);
    EXPECT_EQ(std::memcmp(n.mac_address, "\x02\xaa\xbb\xcc\xdd\xee", 6), 0);
    EXPECT_EQ(std::memcmp(n.ip_address, "\x0a\x00\x00\x03", 4), 0);
    EXPECT_EQ(std::memcmp(n.subnet_mask, "\xff\x00\x00\x00", 4), 0);
    EXPECT_EQ(std::memcmp(n.default_gateway, "\x0a\x00\x00\xfe", 4), 0);
    EXPECT_EQ(std::memcmp(n.dns_server, "\x0a\x00\x00\x35", 4), 0);
    const UserParameters &u = *user_params;
    EXPECT_STREQ(u.device_name, "Bench 7");
    EXPECT_EQ(u.telnet_port, 2323);
    EXPECT_EQ(u.service_flags, 0x1F);
    // Login fields are 8 bytes without a terminating zero: the text, then '&' as end mark, then
    // spaces. "bob" takes 3 + 1 + 4 bytes and "s3cret" 6 + 1 + 1.
    EXPECT_EQ(std::memcmp(u.login_name, "bob&    ", 8), 0);
    EXPECT_EQ(std::memcmp(u.login_password, "s3cret& ", 8), 0);
    EXPECT_EQ(std::memcmp(u.trusted_client, "\x0a\x00\x00\x09", 4), 0);
    EXPECT_STREQ(u.smtp_server, "smtp.example.org");
    EXPECT_STREQ(u.smtp_password, "Keel mint") << "untouched fields keep their values";
}

TEST_F(FlashToolTest, a_trial_set_in_the_image_is_the_starting_point)
{
    ASSERT_EQ(run({"new", image}), 0);
    ASSERT_EQ(run({"set-network", image, "--ip", "10.1.1.1"}), 0);
    // The device stored new settings on trial.
    boot_image();
    app_load_parameters(false);
    working_params->network.ip_address[3] = 2;
    app_save_parameters(1);
    // Writes the simulated flash back to the file, so the tool meets an image that the firmware
    // itself has changed.
    ASSERT_TRUE(flashimg_save_to(image));

    ASSERT_EQ(run({"list", image}), 0);
    EXPECT_NE(out.find("2 at 0x7D000: temporary"), std::string::npos) << out;
    EXPECT_NE(out.find("(temporary set, on trial)"), std::string::npos) << out;
    ASSERT_EQ(run({"set-user", image, "--device-name", "x"}), 0) << err;
    boot_image();
    EXPECT_EQ(app_load_parameters(false), 0);
    // 2 shows that set-user built on the trial set; 1 would mean it had gone back to the older
    // validated one. The result is stored as validated, so no trial set remains.
    EXPECT_EQ(network_params.ip_address[3], 2);
    EXPECT_EQ(param_find_block(false), 0);
}

TEST_F(FlashToolTest, adding_replaces_what_the_file_overlaps_and_keeps_its_neighbours)
{
    ASSERT_EQ(run({"new", image}), 0);
    // Without --name the first character of the file name becomes the name, here '0'.
    ASSERT_EQ(run({"add", image, make_file("0.htm", std::string(300, 'a'))}), 0) << err;
    ASSERT_EQ(run({"add", image, make_file("7.txt", "seven")}), 0) << err;
    ASSERT_EQ(run({"add", image, make_file("8.css", "eight")}), 0) << err;
    // From 0x58000, 40000 bytes plus the 5 of the header reach 0x61C45, past the end of that 32 KB
    // sector at 0x60000. The replacement must therefore clear the tail in the next sector too.
    ASSERT_EQ(run({"add", image, make_file("1.js", std::string(40000, 'j'))}), 0) << err;
    // '7' replaced: its 32 KB sector also holds '0' and '8', which must survive.
    ASSERT_EQ(run({"add", image, make_file("seven.bin", "SEVEN!"), "--name", "7"}), 0) << err;
    EXPECT_NE(out.find("replaced the file at 0x51000 (7)"), std::string::npos) << out;
    // A large '1' over the 4 KB blocks 'E' and 'F' at 0x58000: one file replaced, none kept.
    ASSERT_EQ(run({"add", image, make_file("1.htm", "one")}), 0) << err;
    // A large '0' again, after the small files of its sector: they stay.
    ASSERT_EQ(run({"add", image, make_file("0.htm", std::string(400, 'z'))}), 0) << err;

    boot_image();
    EXPECT_EQ(file_text('0'), std::string(400, 'z'));
    EXPECT_EQ(file_text('7'), "SEVEN!");
    EXPECT_EQ(file_text('8'), "eight");
    EXPECT_EQ(file_text('1'), "one");
    EXPECT_EQ(flash_array[file_address("7") + 4], FILE_TYPE_BIN);
    EXPECT_EQ(flash_array[file_address("8") + 4], FILE_TYPE_CSS);
    uint32_t length = 0;
    uint8_t attribute = 0;
    EXPECT_EQ(file_next(0x58000, &length, &attribute, 1), 0u) << "nothing left of the old '1'";
}

// Runs a table of refused commands against one prepared image and compares the whole file with a
// snapshot after each, so a partly applied command shows up at once.
TEST_F(FlashToolTest, bad_input_gets_one_line_and_leaves_the_image_as_it_was)
{
    ASSERT_EQ(run({"new", image}), 0);
    ASSERT_EQ(run({"add", image, make_file("index.htm", "page")}), 0);
    ASSERT_EQ(run({"set-network", image, "--mac", "02-00-00-00-00-05"}), 0);
    std::vector<uint8_t> before = image_bytes();
    // The file area runs from 0x50000 to the first parameter set at 0x7C000, which is 0x2C000
    // bytes. The header takes 5 of them, so this file is 5 bytes too long.
    std::string big = make_file("huge.bin", std::string(0x2C000, 'x'));  // '0' takes 0x2BFFB
    // Named 'n', it has one 4 KB block: 4092 + 5 = 4097, a single byte over 4096.
    std::string small_big = make_file("n.txt", std::string(4092, 'x'));
    std::string missing = dir + "/no-such-image";
    // Serves both as a bad image and as a readable file to add, so in the --name cases only the
    // name can be the reason for refusal.
    std::string not_image = make_file("notes.txt", "hello");

    struct Case {
        std::vector<std::string> args;
        // 1 is for a file or value that is refused, 2 for a command line that is itself malformed.
        int status;
        const char *message;
    };
    // One case pairs a valid --mask with a bad --gateway: the good option must not be stored on
    // its own. The flags value 70000 exceeds 16 bits whether read as decimal or hex.
    const Case cases[] = {
        {{"list", missing}, 1, "no such image"},
        {{"set-network", not_image, "--mac", "02-00-00-00-00-01"}, 1, "not a flash image"},
        {{"new", not_image}, 1, "not a flash image; not replaced"},
        {{"add", image, big, "--name", "0"}, 1, "do not fit"},
        {{"add", image, small_big}, 1, "do not fit"},
        {{"add", image, make_file("empty.txt", ""), "--name", "9"}, 1, "empty"},
        {{"add", image, dir + "/absent.htm"}, 1, "cannot read"},
        {{"add", image, make_file("#x.htm", "x")}, 1, "not a file name character"},
        {{"add", image, not_image, "--name", "~"}, 1, "not a file name character"},
        {{"add", image, not_image, "--name", "ab"}, 1, "not a file name character"},
        {{"set-network", image, "--ip", "192.168.0.256"}, 1, "--ip"},
        {{"set-network", image, "--ip", "1.2.3"}, 1, "not an IPv4 address"},
        {{"set-network", image, "--mask", "255.255.254.0", "--gateway", "x"}, 1, "--gateway"},
        {{"set-network", image, "--mac", "02-00-00-00-00"}, 1, "not a MAC address"},
        {{"set-network", image, "--mac", "02-00:00-00-00-01"}, 1, "not a MAC address"},
        {{"set-network", image, "--flags", "70000"}, 1, "--flags"},
        {{"set-user", image, "--login", "a&b"}, 1, "--login"},
        {{"set-user", image, "--login", "a:b"}, 1, "--login"},
        {{"set-user", image, "--password", "123456789"}, 1, "1 to 8"},
        {{"set-user", image, "--device-name", std::string(21, 'd')}, 1, "at most 20"},
        {{"set-user", image, "--telnet-port", "0"}, 1, "--telnet-port"},
        {{"set-user", image, "--services", "1ff"}, 1, "--services"},
        {{"set-user", image, "--password", "a", "--password-file", "-"}, 2, "exclude"},
        {{"set-user", image, "--mac", "02-00-00-00-00-01"}, 2, "unknown option --mac"},
        {{"set-network", image, "--ip"}, 2, "needs a value"},
        {{"cat", image, "8"}, 1, "no file '8'"},
        {{"cat", image}, 2, "missing"},
        {{"frobnicate", image}, 2, "unknown command"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words{"qalmore-flash"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        ::testing::internal::CaptureStderr();
        int status = flash_tool_main(int(argv.size()), argv.data());
        std::string e = ::testing::internal::GetCapturedStderr();
        // Some cases have only a command and an image, so the third word is looked up only if
        // present.
        std::string what = c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : "");
        EXPECT_EQ(status, c.status) << what << ": " << e;
        // rfind() with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(e.rfind("qalmore-flash: ", 0), 0u) << what << ": " << e;
        EXPECT_NE(e.find(c.message), std::string::npos) << what << ": " << e;
        EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << what << ": " << e;
        EXPECT_EQ(image_bytes(), before) << what;
    }
    std::ifstream notes(not_image);
    std::string kept((std::istreambuf_iterator<char>(notes)), {});
    EXPECT_EQ(kept, "hello") << "a file that is no image is never overwritten";
}

TEST_F(FlashToolTest, passwords_can_come_from_a_file)
{
    ASSERT_EQ(run({"new", image}), 0);
    // The file holds 9 bytes, but a password may have at most 8, so the newline has to be dropped
    // for this to be accepted.
    std::string pw = make_file("pw", "fromfile\n");
    ASSERT_EQ(run({"set-user", image, "--password-file", pw, "--smtp-password-file", pw}), 0)
        << err;
    boot_image();
    app_load_parameters(false);
    // Eight characters fill the login field completely, leaving no room for the '&' end mark. The
    // SMTP password is an ordinary zero-terminated string.
    EXPECT_EQ(std::memcmp(user_params->login_password, "fromfile", 8), 0);
    EXPECT_STREQ(user_params->smtp_password, "fromfile");
}

TEST_F(FlashToolTest, help_names_every_command_and_option)
{
    ASSERT_EQ(run({"--help"}), 0);
    // EXPECT lets the loop carry on, so one run reports every word missing from the help, which
    // must go to standard output.
    for (const char *word :
         {"new IMAGE", "add IMAGE FILE", "--name", "set-network", "--mac", "--ip", "--mask",
          "--gateway", "--dns", "--flags", "set-user", "--device-name", "--telnet-port",
          "--services", "--login", "--password", "--password-file", "--trusted-client",
          "--smtp-user", "--smtp-password", "--mail-sender", "--smtp-server", "list IMAGE",
          "cat IMAGE NAME", "Exit status"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
}

}  // namespace
