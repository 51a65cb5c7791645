// The NIC bridge without a real interface: NIC.ini, the numbered interface list, selection,
// the choice dialog's rules, sending while closed, host-side injection and the capture file.
#include "emac/emac_fixture.h"

#include <filesystem>
#include <fstream>
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// These tests drive the interface bridge with a made-up device list, so numbering, selection and
// saving can be checked on a machine with no network hardware. The three variables here are the
// shared state: a test changes them, and the function below hands them to the bridge whenever it
// asks for the list. A typical test writes one byte as the stored choice, loads and selects it as
// the window would, works the choice dialog, then reads back the number, the name or the saved
// byte. Later tests open the emulated interface first, and inject or send frames while counters,
// indicators and capture files are compared.
std::vector<NicDevice> fake_devices;
bool fake_list_fails = false;
int fake_list_calls = 0;

// The call is counted before the failure check, so failed listings count too. On failure the
// caller's vector is left untouched.
bool fake_source(std::vector<NicDevice> &devices)
{
    ++fake_list_calls;
    if (fake_list_fails)
        return false;
    devices = fake_devices;
    return true;
}

class NicTest : public DeviceTest {
protected:
    void SetUp() override
    {
        // The base class goes first because the working directory is read from it on the next
        // line. The fake list's variables outlive a test, so they are reset here rather than
        // relied on to hold their initial values.
        DeviceTest::SetUp();
        dir = workdir;
        fake_list_fails = false;
        fake_list_calls = 0;
        // Linux describes only its pseudo-devices.
        fake_devices = {{"eth0", ""}, {"any", "Pseudo-device that captures on all interfaces"},
                        {"qalmore-test-none", ""}};
        nic_set_device_source(fake_source);
    }

    void TearDown() override
    {
        // The fake is taken out before the base class tears down, so the bridge does not keep this
        // pointer into the next fixture.
        nic_set_device_source(nullptr);
        DeviceTest::TearDown();
    }

    std::string setting_path() const { return dir + "/NIC.ini"; }

    void write_setting(const Bytes &bytes) const
    {
        // Truncating means the file holds exactly these bytes afterwards; an empty vector gives an
        // empty file, which is a different case from a missing one.
        std::ofstream f(setting_path(), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }

    Bytes read_setting() const
    {
        // A file that cannot be opened reads as an empty vector, so comparing with a one-byte
        // vector also proves that the file exists.
        std::ifstream f(setting_path(), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    // The window's creation: the stored choice is read and selected.
    static void create_window()
    {
        // The order matters: the stored number has to be loaded into the configured one before it
        // is selected, since the selection reads it back from there.
        nic_set_host_window(true);
        nic_set_configured(nic_load_setting());
        nic_select(nic_configured());
    }

    // A copy of the path, so a test can still build file names and expected messages after it has
    // pointed the host at another directory.
    std::string dir;
};

// The number is the first byte taken as a signed character, less 48, except that a zero byte means
// no interface. So 'A' gives 65 - 48 = 17, and 0x80 gives -128 - 48 = -176. The byte '/' also
// comes to -1, the same value as no interface.
TEST_F(NicTest, reading_nic_ini_byte_by_byte)
{
    struct Case {
        const char *what;
        Bytes bytes;
        int32_t number;
    } cases[] = {
        {"empty file", {}, -1},
        {"no interface", {0x00}, -1},
        {"digit 0", {'0'}, 0},
        {"digit 1", {'1'}, 1},
        {"digit 9", {'9'}, 9},
        {"only the first byte counts", {'2', '7'}, 2},
        {"just below '0'", {'/'}, -1},
        {"a space", {' '}, -16},
        {"a letter", {'A'}, 17},
        {"0x7F", {0x7F}, 79},
        {"0x80 is a negative character", {0x80}, -176},
        {"0xFF", {0xFF}, -49},
        {"0x01", {0x01}, -47},
    };
    for (const Case &c : cases) {
        write_setting(c.bytes);
        EXPECT_EQ(nic_load_setting(), c.number) << c.what;
    }
    std::filesystem::remove(setting_path());
    EXPECT_EQ(nic_load_setting(), -1) << "missing file";
    // A directory under the file's name cannot be read as a file even by root, whom permission
    // bits would not stop. The file has to be removed first, or the directory could not be
    // created.
    std::filesystem::create_directory(setting_path());
    EXPECT_EQ(nic_load_setting(), -1) << "unreadable";
}

// The stored byte is the number plus 48 when the number is not negative and the sum fits a byte:
// 207 gives 255, while 208 would give 256 and is stored as zero. Negative numbers are stored as
// zero as well. The two directions are not inverse over the whole range: 207 is written as 0xFF,
// which reads back as -49.
TEST_F(NicTest, writing_nic_ini_stores_one_byte)
{
    struct Case {
        int32_t configured;
        uint8_t byte;
    } cases[] = {{-1, 0x00}, {-49, 0x00}, {0, '0'}, {1, '1'}, {9, '9'},
                 {17, 'A'},  {79, 0x7F},  {207, 0xFF}, {208, 0x00}};
    for (const Case &c : cases) {
        // Three old bytes are put there first, so a save that overwrote only the start of the file
        // would leave a tail and fail the comparison.
        write_setting({'9', '9', '9'});
        nic_set_configured(c.configured);
        nic_save_setting();
        EXPECT_EQ(read_setting(), Bytes{c.byte}) << c.configured;
    }
    nic_set_configured(3);
    nic_save_setting();
    EXPECT_EQ(nic_load_setting(), 3);
}

TEST_F(NicTest, an_unwritable_nic_ini_is_said)
{
    // The directory does not exist, so the save fails before any file can be made. The exact text
    // is compared, including the system's reason.
    host_set_workdir(dir + "/missing");
    nic_set_configured(2);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(nic_save_setting());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "qalmore-sim: cannot save the interface choice '" + dir +
                  "/missing/NIC.ini': No such file or directory; the previous one is kept\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/missing/NIC.ini"));
}

// A full disk: the write fails after the file was created. The old choice must survive
// (it was left as an empty file), the failure be said, and no temporary file stay behind.
TEST_F(NicTest, a_nic_ini_that_cannot_be_written_keeps_the_old_one)
{
    write_setting({'4'});
    nic_set_configured(6);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process when a write passes the size limit. Ignored, the
    // write fails with an error instead, which is the "File too large" expected below.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process can raise the
    // soft one again without privileges.
    rlimit none = saved;
    none.rlim_cur = 0;  // every write past the first byte fails, as on a full disk
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    // Standard error into a pipe: the limit stops a capture file too.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The real standard error is kept under a second descriptor so that it can be put back after
    // the save.
    int kept_stderr = ::dup(2);
    ::dup2(pipe_fds[1], 2);
    bool saved_ok = nic_save_setting();
    std::fflush(stderr);
    ::dup2(kept_stderr, 2);
    ::close(kept_stderr);
    ::close(pipe_fds[1]);
    // The message is short enough to wait in the pipe, so this one thread can write it first and
    // read it afterwards.
    std::string said;
    char chunk[256];
    // The loop ends at end of file, which comes only because both write ends are gone by now:
    // descriptor 2 was replaced and the pipe's own end closed. With either still open, the read
    // would block.
    for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;)
        said.append(chunk, size_t(n));
    ::close(pipe_fds[0]);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The limit is lifted before the signal's old handling returns, so no write in between can end
    // the process.
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(saved_ok);
    EXPECT_EQ(said, "qalmore-sim: cannot save the interface choice '" + dir +
                        "/NIC.ini': File too large; the previous one is kept\n");
    EXPECT_EQ(read_setting(), Bytes{'4'});
    // Searching backwards from position 0 matches only at the start of the name, so this asks
    // whether it begins with "NIC.ini.". The setting file itself has no trailing dot and is not
    // matched.
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().rfind("NIC.ini.", 0), std::string::npos)
            << entry.path();
}

// An unnamed device is put at index 1 and must take no number, so "any" is still number 1. An
// entry shows the description where there is one and the name otherwise, while the chosen name is
// always the device's name here.
TEST_F(NicTest, the_list_numbers_every_named_interface_in_libpcap_order)
{
    fake_devices.insert(fake_devices.begin() + 1, NicDevice{"", "unnamed"});
    std::vector<std::string> entries;
    EXPECT_EQ(nic_fill_interface_list(entries), -1);  // nothing selected yet
    EXPECT_EQ(entries, (std::vector<std::string>{NIC_NO_DEVICE_TEXT, "eth0",
                                                 "Pseudo-device that captures on all interfaces",
                                                 "qalmore-test-none"}));
    nic_select(1);
    EXPECT_EQ(nic_current(), 1);
    EXPECT_EQ(nic_chosen_name(), "any");
    EXPECT_EQ(nic_fill_interface_list(entries), 1);
}

TEST_F(NicTest, a_list_that_fails_or_is_empty_shows_only_no_device)
{
    for (bool fails : {true, false}) {
        fake_list_fails = fails;
        fake_devices.clear();
        // The old entry shows that filling replaces the caller's list instead of adding to it.
        std::vector<std::string> entries{"stale"};
        EXPECT_EQ(nic_fill_interface_list(entries), -1);
        EXPECT_EQ(entries, std::vector<std::string>{NIC_NO_DEVICE_TEXT});
        nic_select(0);
        EXPECT_EQ(nic_current(), -1);
        EXPECT_EQ(nic_thread_state(), NIC_THREAD_NONE);
    }
}

TEST_F(NicTest, selecting_a_number_that_names_no_interface_keeps_the_name)
{
    nic_select(-1);
    EXPECT_EQ(nic_thread_state(), NIC_THREAD_NONE);
    nic_select(0);
    EXPECT_EQ(nic_chosen_name(), "eth0");
    EXPECT_EQ(nic_thread_state(), NIC_THREAD_IDLE);
    // Three devices are numbered 0 to 2, so 3 is the first number past the end. It changes neither
    // the number, the name nor the thread state.
    nic_select(3);
    EXPECT_EQ(nic_current(), 0);
    EXPECT_EQ(nic_chosen_name(), "eth0");
    EXPECT_EQ(nic_thread_state(), NIC_THREAD_IDLE);
}

TEST_F(NicTest, open_selected_waits_for_the_window_unless_there_is_none)
{
    nic_select(2);
    ::testing::internal::CaptureStderr();
    // No window has been announced and opening without one has not been allowed, so the name is
    // recorded but no open is tried.
    nic_open_selected();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no open was tried
    EXPECT_EQ(nic_open_name(), "qalmore-test-none");

    // With the window (or without one at all) it opens; this name fails, with a warning.
    for (bool window : {true, false}) {
        // The two switches are set opposite to each other, so each pass has exactly one reason to
        // open.
        nic_set_host_window(window);
        nic_set_open_without_window(!window);
        ::testing::internal::CaptureStderr();
        nic_open_selected();
        std::string warning = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(warning.find("cannot open network interface 'qalmore-test-none'"),
                  std::string::npos)
            << warning;
        // One newline means the failure is reported in a single line, not once per layer.
        EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1);
        EXPECT_FALSE(nic_is_opened());
    }
}

// Selecting by name changes the current interface but not the configured number, so saving still
// writes '0'. A name outside the list has no number, -1, yet is kept as the chosen name.
TEST_F(NicTest, a_named_interface_for_this_run_keeps_the_stored_number)
{
    write_setting({'0'});
    nic_set_configured(nic_load_setting());
    nic_select_name("any");
    EXPECT_EQ(nic_current(), 1);
    EXPECT_EQ(nic_chosen_name(), "any");
    nic_select_name("not-listed");
    EXPECT_EQ(nic_current(), -1);
    EXPECT_EQ(nic_chosen_name(), "not-listed");
    EXPECT_EQ(nic_thread_state(), NIC_THREAD_IDLE);
    nic_save_setting();
    EXPECT_EQ(read_setting(), Bytes{'0'});
}

// Listing every interface costs a netlink dump per device, which hundreds of devices
// started at once queue on; a named one is opened by its name.
TEST_F(NicTest, a_named_interface_is_chosen_and_opened_without_listing_the_interfaces)
{
    nic_set_open_without_window(true);
    nic_select_name("qalmore-test-none");
    ::testing::internal::CaptureStderr();
    nic_open_selected();
    std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("cannot open network interface 'qalmore-test-none'"), std::string::npos);
    EXPECT_EQ(fake_list_calls, 0);
    // The choice dialog lists them and shows the named one as the current entry.
    NicChoiceDialog dialog;
    std::vector<std::string> entries;
    // Row 0 of the dialog is the "no device" entry, so a device's row is its number plus one:
    // number 2 is row 3. Opening the dialog costs exactly one listing.
    EXPECT_EQ(nic_dialog_open(dialog, entries), 3);
    EXPECT_EQ(dialog.shown, 2);
    EXPECT_EQ(fake_list_calls, 1);
}

// With nothing configured, OK selects and opens the picked device in the running program. Row 3
// becomes number 2, which is also what gets saved.
TEST_F(NicTest, dialog_without_nic_ini_selects_no_device_and_a_choice_opens_at_once)
{
    create_window();
    NicChoiceDialog dialog;
    std::vector<std::string> entries;
    EXPECT_EQ(nic_dialog_open(dialog, entries), 0);
    nic_dialog_selection_changed(dialog, 3);
    EXPECT_EQ(dialog.picked, 2);
    ::testing::internal::CaptureStderr();
    nic_dialog_ok(dialog);
    std::string warning = ::testing::internal::GetCapturedStderr();
    // Taken at once: selected and opened (this test interface cannot be opened).
    EXPECT_EQ(nic_current(), 2);
    EXPECT_EQ(nic_open_name(), "qalmore-test-none");
    EXPECT_NE(warning.find("qalmore-test-none"), std::string::npos);
    EXPECT_EQ(nic_configured(), 2);
    nic_save_setting();
    EXPECT_EQ(read_setting(), Bytes{'2'});
}

// Another back end stands in for the bridge (the user-mode network): a first choice in the
// dialog must not open an interface beside it.
class OtherBackend final : public NetBackend {
public:
    // It reports itself open while its other operations do nothing, so whatever the test observes
    // comes from the dialog.
    const char *kind() const override { return "user"; }
    std::string description() const override { return "another back end"; }
    bool is_open() const override { return true; }
    void open() override {}
    void close() override {}
    void send(const uint8_t *, uint32_t) override {}
};

TEST_F(NicTest, dialog_under_another_back_end_only_records_the_first_choice)
{
    create_window();
    netdev_attach(std::make_unique<OtherBackend>());
    NicChoiceDialog dialog;
    std::vector<std::string> entries;
    EXPECT_EQ(nic_dialog_open(dialog, entries), 0);
    nic_dialog_selection_changed(dialog, 3);
    ::testing::internal::CaptureStderr();
    nic_dialog_ok(dialog);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing opened
    EXPECT_EQ(nic_open_name(), "");
    EXPECT_EQ(std::string(netdev_kind()), "user");
    EXPECT_EQ(nic_configured(), 2);
    nic_save_setting();
    EXPECT_EQ(read_setting(), Bytes{'2'});
}

// Here a number is already configured, so OK changes only the configured one: 0 is recorded and
// saved, while the current interface remains number 1, "any".
TEST_F(NicTest, dialog_with_a_configured_interface_only_records_the_new_choice)
{
    write_setting({'1'});
    create_window();
    NicChoiceDialog dialog;
    std::vector<std::string> entries;
    EXPECT_EQ(nic_dialog_open(dialog, entries), 2);
    EXPECT_EQ(dialog.shown, 1);
    nic_dialog_selection_changed(dialog, 1);
    ::testing::internal::CaptureStderr();
    nic_dialog_ok(dialog);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing opened
    EXPECT_EQ(nic_configured(), 0);
    EXPECT_EQ(nic_current(), 1);
    EXPECT_EQ(nic_chosen_name(), "any");
    nic_save_setting();
    EXPECT_EQ(read_setting(), Bytes{'0'});
}

TEST_F(NicTest, dialog_choosing_no_device_saves_a_zero_byte)
{
    write_setting({'1'});
    create_window();
    NicChoiceDialog dialog;
    std::vector<std::string> entries;
    nic_dialog_open(dialog, entries);
    nic_dialog_selection_changed(dialog, 0);
    EXPECT_EQ(dialog.picked, -1);
    nic_dialog_ok(dialog);
    EXPECT_EQ(nic_configured(), -1);
    nic_save_setting();
    EXPECT_EQ(read_setting(), Bytes{0x00});
}

// OK compares the picked number with the shown one, not whether the selection ever moved. Going to
// row 3 and back to row 2 ends at number 1 again, so nothing is recorded.
TEST_F(NicTest, dialog_ok_without_a_change_does_nothing)
{
    write_setting({'1'});
    create_window();
    NicChoiceDialog dialog;
    std::vector<std::string> entries;
    nic_dialog_open(dialog, entries);
    nic_dialog_selection_changed(dialog, 3);
    nic_dialog_selection_changed(dialog, 2);  // back to the shown one
    // Unconfigured is the state in which a real change would open at once, so an empty open name
    // proves that OK stopped before that step.
    nic_set_configured(-1);  // even an unconfigured run stays as it is
    nic_dialog_ok(dialog);
    EXPECT_EQ(nic_configured(), -1);
    EXPECT_EQ(nic_open_name(), "");
}

TEST_F(NicTest, dialog_for_a_shown_number_beyond_the_list_selects_no_device)
{
    write_setting({'2'});
    create_window();
    // The list shrinks after number 2 was selected, as when an adapter is unplugged. The dialog
    // then falls back to row 0, and its two entries are "no device" and eth0.
    fake_devices.resize(1);
    NicChoiceDialog dialog;
    std::vector<std::string> entries;
    EXPECT_EQ(nic_dialog_open(dialog, entries), 0);
    EXPECT_EQ(entries.size(), 2u);
}

TEST_F(NicTest, sending_while_closed_drops_the_frame_quietly)
{
    Bytes frame = make_frame(BROADCAST_MAC, DEVICE_MAC, 0x0806, 42);
    nic_send_frame(int32_t(frame.size()), frame.data());
    EXPECT_EQ(lan_tx_activity.load(), 0);
    EXPECT_EQ(nic_counters().frames_sent, 0u);
}

class NicInjectTest : public NicTest {
protected:
    void SetUp() override
    {
        NicTest::SetUp();
        tick();  // the task "Eth" opens the interface
        // A fatal check in SetUp keeps the test body from running, so no test writes through a
        // zero handle.
        ASSERT_NE(eth_interface, 0);
    }
};

// The limit of 1514 is inclusive: 14 octets of Ethernet header and 1500 of payload. The oversized
// frame goes first, so the zero counters show that it left no trace before the accepted one raises
// them.
TEST_F(NicInjectTest, injection_passes_up_to_1514_bytes)
{
    nic_inject_frame(make_frame(BROADCAST_MAC, PEER_MAC, 0x86DD, 1515).data(), 1515);
    EXPECT_EQ(lan_rx_activity.load(), 0);
    EXPECT_EQ(nic_counters().frames_accepted, 0u);
    nic_inject_frame(make_frame(BROADCAST_MAC, PEER_MAC, 0x86DD, 1514).data(), 1514);
    EXPECT_EQ(lan_rx_activity.load(), 2);
    EXPECT_EQ(nic_counters().frames_accepted, 1u);
}

TEST_F(NicInjectTest, a_refused_injection_leaves_the_receive_indicator_alone)
{
    nic_inject_frame(make_frame(OTHER_MAC, PEER_MAC, 0x86DD, 60).data(), 60);
    EXPECT_EQ(lan_rx_activity.load(), 0);
    EXPECT_EQ(nic_counters().frames_accepted, 0u);
}

TEST_F(NicInjectTest, the_capture_file_holds_accepted_and_sent_frames_only)
{
    std::string path = dir + "/frames.pcap";
    std::string error;
    ASSERT_TRUE(capture_open(path, error)) << error;
    Bytes accepted = make_frame(BROADCAST_MAC, PEER_MAC, 0x86DD, 70, 0x01);
    Bytes refused = make_frame(OTHER_MAC, PEER_MAC, 0x86DD, 70, 0x02);
    Bytes sent = make_frame(PEER_MAC, DEVICE_MAC, 0x86DD, 50, 0x03);
    nic_inject_frame(accepted.data(), uint16_t(accepted.size()));
    nic_inject_frame(refused.data(), uint16_t(refused.size()));
    ASSERT_EQ(drv_write(eth_interface, sent.data(), uint16_t(sent.size())), sent.size());
    // The empty write ends the frame. It returns 60, Ethernet's minimum without the check
    // sequence, for the 50 octets written before it, while the capture is compared with those 50
    // octets.
    ASSERT_EQ(drv_write(eth_interface, nullptr, 0), 60);
    capture_close();

    std::ifstream f(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A classic pcap header is 24 octets long; the check is fatal because the lines below index
    // into it.
    ASSERT_GE(file.size(), 24u);
    // Classic pcap, little-endian, version 2.4, Ethernet.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8),
              (Bytes{0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x00, 0x04, 0x00}));
    EXPECT_EQ(file[20], 1);
    EXPECT_EQ(read_capture_frames(path), (std::vector<Bytes>{accepted, sent}));
}

// The capture's frame tap lives as long as its file: a frame between two captures is in
// neither, and a capture opened again, or opened over an open one, has each frame once.
TEST_F(NicInjectTest, each_capture_holds_the_frames_of_its_own_time_once)
{
    std::string first = dir + "/first.pcap", second = dir + "/second.pcap";
    std::string error;
    Bytes a = make_frame(BROADCAST_MAC, PEER_MAC, 0x86DD, 70, 0x01);
    Bytes between = make_frame(BROADCAST_MAC, PEER_MAC, 0x86DD, 70, 0x02);
    Bytes b = make_frame(BROADCAST_MAC, PEER_MAC, 0x86DD, 70, 0x03);
    Bytes c = make_frame(BROADCAST_MAC, PEER_MAC, 0x86DD, 70, 0x04);
    ASSERT_TRUE(capture_open(first, error)) << error;
    nic_inject_frame(a.data(), uint16_t(a.size()));
    capture_close();
    nic_inject_frame(between.data(), uint16_t(between.size()));
    ASSERT_TRUE(capture_open(second, error)) << error;
    nic_inject_frame(b.data(), uint16_t(b.size()));
    // Opening over the open capture empties the file, so the frame already recorded there is lost
    // and only the last one is expected in it.
    ASSERT_TRUE(capture_open(second, error)) << error;  // truncates, keeps one tap
    nic_inject_frame(c.data(), uint16_t(c.size()));
    capture_close();
    EXPECT_EQ(read_capture_frames(first), (std::vector<Bytes>{a}));
    EXPECT_EQ(read_capture_frames(second), (std::vector<Bytes>{c}));
    // All four frames were accepted, including the one between captures and the one truncated
    // away, so their absence from the files is due to the capture and not to a refusal.
    EXPECT_EQ(nic_counters().frames_accepted, 4u);
}

TEST_F(NicTest, a_capture_file_that_cannot_be_written_is_reported)
{
    std::string error;
    EXPECT_FALSE(capture_open(dir + "/missing/frames.pcap", error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(capture_is_open());
}
// The frames of a pass go out in one system call: in order, each whole, and a frame the
// kernel refuses costs only itself.
TEST_F(NicTest, a_batch_of_frames_goes_out_in_order_and_a_refused_one_is_skipped)
{
    int pair[2];
    // Datagram sockets keep message boundaries, so each receive below returns one whole frame and
    // a split or merged one would show.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    // The small send buffer makes the 1 MiB datagram impossible to send, yet must hold the other
    // three together, since nothing is received until the whole batch has gone out.
    int small = 4096;
    ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    Bytes first = make_frame(PEER_MAC, DEVICE_MAC, 0x0800, 60, 0x01);
    Bytes too_long(1 << 20, 0x02);  // more than the socket takes in one datagram
    Bytes third = make_frame(PEER_MAC, DEVICE_MAC, 0x0800, 1514, 0x03);
    Bytes fourth = make_frame(PEER_MAC, DEVICE_MAC, 0x0806, 42, 0x04);
    const uint8_t *frames[] = {first.data(), too_long.data(), third.data(), fourth.data()};
    uint32_t lengths[] = {uint32_t(first.size()), uint32_t(too_long.size()),
                          uint32_t(third.size()), uint32_t(fourth.size())};
    // The result counts the frames sent, not the position reached. The refused frame is second, so
    // sending has to resume after it for the count to be 3.
    EXPECT_EQ(nic_send_frames(pair[0], frames, lengths, 4), 3);

    std::vector<Bytes> got;
    uint8_t buffer[2048];
    for (;;) {
        // The sending end is still open, so a blocking receive would wait for ever once the queue
        // is empty; without waiting it fails and ends the loop.
        ssize_t n = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0)
            break;
        got.emplace_back(buffer, buffer + n);
    }
    EXPECT_EQ(got, (std::vector<Bytes>{first, third, fourth}));
    close(pair[0]);
    close(pair[1]);
}
}  // namespace
