// Capture playback on its own: pacing, the end of the file, start requests, the formats
// libpcap reads and the files it must refuse. The injected frames and the live network's
// closing and reopening are recorded per pass.
#include "sim_fixture.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "capture_files.h"
#include "host/capture.h"
#include "host/netdev.h"
#include "host/playback.h"
#include "host/startup.h"
#include "host/window/model/window_state.h"

namespace {

struct Injection {
    int pass;
    Bytes frame;
};

// The test loops set pass before each call into playback, and the hooks copy it into what they
// record. That is how a frame gets tied to the pass that sent it.
struct Recorder {
    int pass = 0;
    std::vector<Injection> injected;
    int closes = 0;
    int reopens = 0;
};
// Global because the hooks are free functions with no test object to write to. It outlives each
// test, so SetUp clears it, and tests with several cases clear it again per case.
Recorder seen;

void record_inject(const uint8_t *frame, uint16_t length)
{
    // The bytes are copied, so the record stays valid whatever playback later does with its
    // buffer.
    seen.injected.push_back({seen.pass, Bytes(frame, frame + length)});
}
void record_close() { ++seen.closes; }
void record_reopen() { ++seen.reopens; }
const PlaybackHooks RECORDING{record_inject, record_close, record_reopen};

// A 60-byte broadcast frame whose last byte tells it apart.
Bytes numbered_frame(uint8_t n, size_t length = 60)
{
    Bytes f(length, 0);
    for (int i = 0; i < 6; ++i)
        f[size_t(i)] = 0xFF;
    f[12] = 0x08;
    f[13] = 0x06;
    // The number goes in last and would overwrite the type field in a frame of 14 bytes or less;
    // the lengths used here start at 60.
    f[length - 1] = n;
    return f;
}

// A live back end that only says whether it is open.
class LiveBackend final : public NetBackend {
public:
    const char *kind() const override { return "user"; }
    // The network line test expects this text word for word at the start of the summary.
    std::string description() const override { return "user-mode network 192.168.0.0/23"; }
    bool is_open() const override { return open_; }
    void open() override { open_ = true; }
    void close() override { open_ = false; }
    void send(const uint8_t *, uint32_t) override {}

private:
    bool open_ = false;
};

class PlaybackTest : public SimTest {
protected:
    // Playback keeps its state outside the fixture, so it is reset before the recording hooks go
    // in. Otherwise a playback left running by another test would make the next start a no-op.
    void SetUp() override
    {
        SimTest::SetUp();
        dir = workdir;
        playback_reset_state();
        playback_set_hooks(&RECORDING);
        seen = Recorder{};
    }
    void TearDown() override
    {
        playback_reset_state();
        SimTest::TearDown();
    }

    // Playback looks here when no file has been chosen, so a test that writes this path needs no
    // call to playback_set_file.
    std::string default_file() const { return dir + "/" + CAPTURE_PLAYBACK_FILE; }

    void write_capture(const std::vector<CaptureRecord> &records,
                       CaptureFormat format = CaptureFormat::pcap_le_micro)
    {
        write_file(default_file(), capture_bytes(format, records));
    }

    // Pass 0 starts playback, as --play does; the later passes are the main loop's.
    void play(int passes)
    {
        seen.pass = 0;
        playback_start();
        // Playback start counts as pass 0, so play(10) makes nine steps, passes 1 to 9. The loop
        // goes on stepping after the end of the file, which also checks that later steps neither
        // inject again nor reopen the network twice.
        for (seen.pass = 1; seen.pass < passes; ++seen.pass)
            capture_playback_step(0);
    }

    std::vector<int> injection_passes() const
    {
        std::vector<int> passes;
        for (const Injection &i : seen.injected)
            passes.push_back(i.pass);
        return passes;
    }

    std::string dir;
};

// A gap under 100 ms counts as one pass, so records 10 ms apart come out on passes 0 to 4 rather
// than all at once. Pass 5 then finds the end of the file.
TEST_F(PlaybackTest, records_10_ms_apart_are_played_one_per_pass)
{
    std::vector<CaptureRecord> records;
    for (uint8_t i = 0; i < 5; ++i)
        records.push_back({100, uint32_t(i) * 10000, numbered_frame(i)});
    write_capture(records);
    play(10);
    EXPECT_EQ(injection_passes(), (std::vector<int>{0, 1, 2, 3, 4}));
    for (uint8_t i = 0; i < 5; ++i)
        EXPECT_EQ(seen.injected[i].frame, records[i].frame);
    // The pass after the last frame finds the end: the live network is back.
    EXPECT_FALSE(playback_running());
    EXPECT_EQ(seen.closes, 1);
    EXPECT_EQ(seen.reopens, 1);
}

TEST_F(PlaybackTest, a_record_1_2_s_later_waits_24_passes_after_it_was_read)
{
    // The stamps are 1.2 s apart, and a pass stands for 50 ms: 1200 / 50 = 24. The wait counts
    // from the pass that read the record, not from the pass that sent the one before, hence 1 +
    // 24.
    write_capture({{7, 300000, numbered_frame(1)}, {8, 500000, numbered_frame(2)}});
    play(40);
    // Read at pass 1, the pass after the first frame.
    EXPECT_EQ(injection_passes(), (std::vector<int>{0, 1 + 24}));
}

// Calls capture_delay directly, without a file. It remembers the stamp of the previous call, so
// the order of the two calls in each case matters. From 5.9 s to 6.1 s is 200 ms, or 4 passes.
TEST_F(PlaybackTest, delays_between_time_stamps)
{
    struct Case {
        uint32_t s0, u0, s1, u1;
        uint32_t passes;
    } cases[] = {
        {5, 900000, 6, 100000, 4},  // the microseconds wrap
        {5, 0, 5, 99999, 1},        // under 100 ms: the same pass
        {5, 0, 5, 150000, 3},
        {5, 0, 65, 0, 1200},
        {6, 100000, 5, 900000, 1},  // stamped before the previous record: due at once
        {9, 0, 2, 0, 1},
    };
    for (const Case &c : cases) {
        // Without this, the first stamp of a case would be measured against the last stamp of the
        // case before, and the first call would not have to return 1.
        playback_reset_state();
        EXPECT_EQ(capture_delay(c.s0, c.u0), 1u);  // the first record of a playback
        EXPECT_EQ(capture_delay(c.s1, c.u1), c.passes)
            << c.s0 << "." << c.u0 << " -> " << c.s1 << "." << c.u1;
    }
}

TEST_F(PlaybackTest, a_truncated_last_record_ends_the_playback_without_it)
{
    Bytes file = capture_bytes(CaptureFormat::pcap_le_micro,
                               {{1, 0, numbered_frame(1)}, {1, 10000, numbered_frame(2)},
                                {1, 20000, numbered_frame(3)}});
    // The record's header still promises 60 bytes while 40 are left, so the reader fails in the
    // middle of the frame instead of finding a tidy end of file.
    file.resize(file.size() - 20);  // the last record loses part of its frame
    write_file(default_file(), file);
    play(10);
    // The first two records still play at their usual pace, and the broken one is treated like the
    // end of the file: no partial frame is injected, and the live network reopens.
    ASSERT_EQ(injection_passes(), (std::vector<int>{0, 1}));
    EXPECT_FALSE(playback_running());
    EXPECT_EQ(seen.reopens, 1);
}

TEST_F(PlaybackTest, a_second_start_while_playing_is_ignored)
{
    write_capture({{1, 0, numbered_frame(1)}, {3, 0, numbered_frame(2)}});
    seen.pass = 0;
    playback_start();
    for (seen.pass = 1; seen.pass < 60; ++seen.pass) {
        // Both starts fall in the 40-pass wait for the second record. A restart would inject the
        // first frame again and close the network a second time; a start that reset the wait would
        // push the second frame past pass 41.
        if (seen.pass == 5 || seen.pass == 6)
            playback_start();  // between two of the main loop's calls, as the window does
        capture_playback_step(0);
    }
    // Read at pass 1, due 40 passes later: the starts neither restarted nor delayed it.
    EXPECT_EQ(injection_passes(), (std::vector<int>{0, 41}));
    EXPECT_EQ(seen.closes, 1);
    EXPECT_EQ(seen.reopens, 1);
}

// No step is made here, so what is counted happens inside the command itself: closing the network
// and sending the first frame. The second record is 2 s later and is still waiting when the test
// ends.
TEST_F(PlaybackTest, the_windows_play_item_closes_the_live_network_and_plays_once)
{
    write_capture({{1, 0, numbered_frame(1)}, {3, 0, numbered_frame(2)}});
    EXPECT_TRUE(host_window_command(CMD_PLAYBACK));
    EXPECT_TRUE(playback_running());
    EXPECT_EQ(seen.closes, 1);
    EXPECT_EQ(seen.injected.size(), 1u);
    // The command returns true although the start is ignored, so its result does not tell whether
    // a playback began.
    EXPECT_TRUE(host_window_command(CMD_PLAYBACK));  // while it plays: ignored
    EXPECT_EQ(seen.closes, 1);
    EXPECT_EQ(seen.injected.size(), 1u);
}

TEST_F(PlaybackTest, a_start_after_the_end_plays_the_file_again)
{
    // Equal stamps still take one pass each: frames on passes 0 and 1, the end on pass 2. Five
    // passes are therefore enough for the first playback to be over before the second start.
    write_capture({{1, 0, numbered_frame(1)}, {1, 0, numbered_frame(2)}});
    play(5);
    // seen is not cleared in between, so the counts add up over both playbacks, and injected[2] is
    // the first frame of the second one.
    play(5);
    ASSERT_EQ(seen.injected.size(), 4u);
    EXPECT_EQ(seen.injected[2].frame, numbered_frame(1));
    EXPECT_EQ(seen.injected[2].pass, 0);
    EXPECT_EQ(seen.closes, 2);
    EXPECT_EQ(seen.reopens, 2);
}

TEST_F(PlaybackTest, every_format_libpcap_reads_plays_the_same)
{
    // The lengths also exercise pcapng padding: 60 needs none, while 342 and 1514 need two bytes
    // each, which must not show up in the injected frames.
    const std::vector<CaptureRecord> records = {
        {1700000000, 0, numbered_frame(1)},
        {1700000000, 10000, numbered_frame(2, 342)},
        {1700000001, 200000, numbered_frame(3, 1514)},
    };
    for (CaptureFormat format : {CaptureFormat::pcap_le_micro, CaptureFormat::pcap_be_micro,
                                 CaptureFormat::pcap_le_nano, CaptureFormat::pcapng}) {
        SCOPED_TRACE(int(format));
        seen = Recorder{};
        write_capture(records, format);
        // Playback is not reset between formats, so each one has to finish within these 40 passes;
        // a start during an unfinished playback would be ignored.
        play(40);
        // The last gap is 1.19 s, and 1190 / 50 = 23.8 is rounded down to 23 passes, counted from
        // pass 2, where the record is read. Nanosecond stamps must be scaled down to give the same
        // number.
        EXPECT_EQ(injection_passes(), (std::vector<int>{0, 1, 2 + 23}));
        ASSERT_EQ(seen.injected.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(seen.injected[i].frame, records[i].frame);
        EXPECT_EQ(seen.reopens, 1);
    }
}

TEST_F(PlaybackTest, a_file_of_another_link_type_is_refused_with_one_line)
{
    struct Case {
        uint32_t linktype;
        CaptureFormat format;
        bool hint;  // recorded on "any": say how to record instead
    } cases[] = {
        {LINKTYPE_RAW_IP, CaptureFormat::pcap_le_micro, false},
        {LINKTYPE_RAW_IP, CaptureFormat::pcapng, false},
        {LINKTYPE_LINUX_SLL, CaptureFormat::pcap_le_micro, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.linktype);
        seen = Recorder{};
        // The record itself is one that would play in an Ethernet file, so the link type is the
        // sole ground for refusing it.
        write_file(default_file(), capture_bytes(c.format, {{1, 0, numbered_frame(1)}},
                                                 c.linktype));
        ::testing::internal::CaptureStderr();
        play(3);
        std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(seen.injected.empty());
        EXPECT_FALSE(playback_running());
        EXPECT_EQ(seen.reopens, 1);  // the live network at once
        EXPECT_NE(said.find("not Ethernet"), std::string::npos) << said;
        EXPECT_NE(said.find(default_file()), std::string::npos) << said;
        // Compares both ways: the hint must be there for the Linux cooked link type and must be
        // absent for raw IP.
        EXPECT_EQ(said.find("not 'any'") != std::string::npos, c.hint) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
}

// A missing default file is normal and stays silent, while a missing file the user named is
// reported. In each case the network reopens once, so a failed start does not leave it closed.
TEST_F(PlaybackTest, files_that_cannot_be_played)
{
    struct Case {
        const char *name;
        const char *content;  // null: no file
        bool chosen;          // named with --play rather than the default
        bool said;
    } cases[] = {
        {"missing default", nullptr, false, false},
        {"missing chosen", nullptr, true, true},
        {"not a capture", "hello, this is text and no capture file\n", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen = Recorder{};
        std::string path = c.chosen ? dir + "/chosen.pcap" : default_file();
        // Clears away a file from an earlier case, so that null content really means a missing
        // file.
        std::filesystem::remove(path);
        if (c.content != nullptr)
            write_text(path, c.content);
        // Set for every case, because the choice is kept between playbacks: the last case uses the
        // default file and follows one that chose another.
        playback_set_file(c.chosen ? path : "");
        ::testing::internal::CaptureStderr();
        play(3);
        std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(seen.injected.empty());
        EXPECT_EQ(seen.reopens, 1);
        EXPECT_FALSE(playback_running());
        EXPECT_EQ(said.empty(), !c.said) << said;
    }
}

TEST_F(PlaybackTest, the_capture_file_being_written_is_not_played)
{
    // It would feed the device its own growing record, and play for ever.
    std::string error;
    // Opens the capture on the very path playback reads by default. The frame written next gives
    // the file a playable record, so what holds it back is that the capture is still open.
    ASSERT_TRUE(capture_open(default_file(), error)) << error;
    capture_frame(numbered_frame(1).data(), 60);
    ::testing::internal::CaptureStderr();
    play(3);
    std::string said = ::testing::internal::GetCapturedStderr();
    // Must come before the second play, which expects the same file to be accepted.
    capture_close();
    EXPECT_TRUE(seen.injected.empty());
    EXPECT_FALSE(playback_running());
    EXPECT_EQ(seen.reopens, 1);
    EXPECT_NE(said.find("--capture"), std::string::npos) << said;
    // Once the capture is closed the same file plays.
    play(3);
    // Counts over both attempts: none from the refused one, and the captured frame from the
    // second.
    EXPECT_EQ(seen.injected.size(), 1u);
}

// A skipped record takes no pass of its own: the third record is sent on pass 1, where the second
// would have gone. The buffer size itself is still accepted; one byte more is not.
TEST_F(PlaybackTest, a_record_longer_than_the_frame_buffer_is_skipped)
{
    write_capture({{1, 0, numbered_frame(1)},
                   {1, 10000, numbered_frame(2, CAPTURE_FRAME_BUFFER + 1)},
                   {1, 20000, numbered_frame(3, CAPTURE_FRAME_BUFFER)}});
    ::testing::internal::CaptureStderr();
    play(6);
    std::string said = ::testing::internal::GetCapturedStderr();
    // The one that fits the buffer takes its pass; the injection drops it.
    ASSERT_EQ(seen.injected.size(), 2u);
    EXPECT_EQ(seen.injected[1].frame, numbered_frame(3, CAPTURE_FRAME_BUFFER));
    EXPECT_EQ(seen.injected[1].pass, 1);
    EXPECT_NE(said.find("longer than 1514 bytes"), std::string::npos) << said;
    // Both long records are over 1514 bytes, yet they share one message.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

TEST_F(PlaybackTest, records_too_long_to_play_are_said_once_per_playback)
{
    // 1514 bytes is the longest length that passes without a message. The last case goes past the
    // buffer as well, so the skipping path must obey the same once-only rule.
    struct Case {
        size_t length;
        bool said;
    } cases[] = {{1514, false}, {1515, true}, {CAPTURE_FRAME_BUFFER + 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        write_capture({{1, 0, numbered_frame(1, c.length)}, {1, 0, numbered_frame(2, c.length)}});
        // The second run shows that a new start allows the message again. With two long records in
        // the file, a message per record would give two lines, and one per process would give none
        // here.
        for (int run = 0; run < 2; ++run) {
            ::testing::internal::CaptureStderr();
            play(4);
            std::string said = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), c.said ? 1 : 0) << said;
        }
    }
}

TEST_F(PlaybackTest, a_chosen_file_is_played_instead_of_the_default)
{
    // Both files exist and differ in the last byte of their frame, so the injected frame tells
    // which one was opened.
    write_capture({{1, 0, numbered_frame(1)}});
    std::string chosen = dir + "/session.pcapng";
    write_file(chosen, capture_bytes(CaptureFormat::pcapng, {{1, 0, numbered_frame(9)}}));
    playback_set_file(chosen);
    play(3);
    ASSERT_EQ(seen.injected.size(), 1u);
    EXPECT_EQ(seen.injected[0].frame, numbered_frame(9));
}

}  // namespace

namespace {
TEST_F(PlaybackTest, the_network_line_says_while_a_playback_holds_the_network_closed)
{
    playback_set_hooks(nullptr);  // the real network, held by the real hooks
    netdev_attach(std::make_unique<LiveBackend>());
    netdev_controller_started();
    EXPECT_EQ(startup_network_summary(), "user-mode network 192.168.0.0/23 (open)");
    write_capture({{1, 0, numbered_frame(1)}, {5, 0, numbered_frame(2)}});
    playback_start();
    EXPECT_EQ(startup_network_summary(),
              "user-mode network 192.168.0.0/23: closed while a capture plays");
    for (int pass = 0; pass < 100 && playback_running(); ++pass)
        capture_playback_step(0);
    EXPECT_FALSE(playback_running());
    EXPECT_EQ(startup_network_summary(), "user-mode network 192.168.0.0/23 (open)");
    netdev_reset_state();
}
TEST_F(PlaybackTest, standard_input_is_read_off_the_main_loop_as_its_records_come)
{
    // Standard input is a pipe whose writer sends nothing yet: the main loop's passes go on.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    int saved_stdin = dup(0);
    ASSERT_EQ(dup2(pipe_ends[0], 0), 0);
    close(pipe_ends[0]);
    playback_set_file("-");
    play(20);
    EXPECT_TRUE(playback_running());
    EXPECT_TRUE(seen.injected.empty());

    Bytes file = capture_bytes(CaptureFormat::pcap_le_micro,
                               {{1, 0, numbered_frame(1)}, {1, 10000, numbered_frame(2)}});
    ASSERT_EQ(write(pipe_ends[1], file.data(), file.size()), ssize_t(file.size()));
    // The reader takes them when it gets them; each is played at a pass of its own.
    for (int i = 0; i < 2000 && seen.injected.size() < 2; ++i, ++seen.pass) {
        capture_playback_step(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(seen.injected.size(), 2u);
    EXPECT_EQ(seen.injected[0].frame, numbered_frame(1));
    EXPECT_EQ(seen.injected[1].frame, numbered_frame(2));
    EXPECT_NE(seen.injected[0].pass, seen.injected[1].pass);
    EXPECT_TRUE(playback_running()) << "the writer may send more";

    // The writer's end is the playback's end: the live network is back.
    close(pipe_ends[1]);
    for (int i = 0; i < 2000 && playback_running(); ++i, ++seen.pass) {
        capture_playback_step(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(playback_running());
    EXPECT_EQ(seen.reopens, 1);
    dup2(saved_stdin, 0);
    close(saved_stdin);
}

}  // namespace
