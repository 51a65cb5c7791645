#include "host/playback.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "host/capture.h"
#include "host/netdev.h"
#include "host/nic.h"
#include "host/workdir.h"

namespace {
struct PlaybackState {
    uint32_t pass_counter = 0;  // 0 idle, 1 due at this pass, N > 1 passes still to wait
    pcap_t *file = nullptr;
    bool first_frame_timed = false;
    uint32_t last_seconds = 0;
    uint32_t last_microseconds = 0;
    bool pending = false;         // a record read but not yet due is in the buffer
    uint16_t pending_length = 0;
    bool told_oversized = false;  // records too long to play, said once per playback
    bool from_stdin = false;      // the records come from the standard input's reader
    uint8_t frame[CAPTURE_FRAME_BUFFER];
};
PlaybackState playback;

// Standard input ("--play -") is read by a thread of its own: a pipe gives a record only
// when its writer sends one, and the main loop must not wait for it between ticks. The
// thread hands the records over through a short queue and waits while it is full.
struct StdinRecord {
    pcap_pkthdr header;
    std::vector<uint8_t> data;
};
struct StdinReader {
    std::mutex lock;
    std::condition_variable room;
    std::deque<StdinRecord> records;
    bool ended = false;  // the input ended, or cannot be played
};
constexpr size_t STDIN_QUEUE_RECORDS = 256;
constexpr const char *STDIN_NAME = "-";
// Shared with the thread, which may outlive a reset while it waits for input; it is
// detached, and the process ends it.
std::shared_ptr<StdinReader> stdin_reader;

std::string chosen_file;

// Whatever the back end: the live one is held closed while the file plays.
const PlaybackHooks NETWORK_HOOKS{nic_inject_frame, netdev_suspend, netdev_resume};
const PlaybackHooks *hooks = &NETWORK_HOOKS;

std::string file_path()
{
    return chosen_file.empty() ? host_path(CAPTURE_PLAYBACK_FILE) : chosen_file;
}

void end_playback()
{
    if (playback.file != nullptr)
        pcap_close(playback.file);
    playback.file = nullptr;
    playback.from_stdin = false;
    playback.first_frame_timed = false;
    playback.pending = false;
    playback.pending_length = 0;
    playback.told_oversized = false;
    hooks->reopen_live();
}

// Only Ethernet records can be played; any other link type is said with the file's name.
bool playable_link(pcap_t *p, const std::string &path)
{
    int link = pcap_datalink(p);
    if (link == DLT_EN10MB)
        return true;
    const char *name = pcap_datalink_val_to_name(link);
    // tcpdump -i any records Linux cooked headers instead of Ethernet ones.
    bool cooked = link == DLT_LINUX_SLL || link == DLT_LINUX_SLL2;
    std::fprintf(stderr,
                 "qalmore-sim: cannot play '%s': its link type is %s (%d), not Ethernet%s\n",
                 path.c_str(), name != nullptr ? name : "unknown", link,
                 cooked ? " (record on one interface, not 'any')" : "");
    return false;
}

void read_stdin(std::shared_ptr<StdinReader> reader)
{
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t *p = pcap_open_offline_with_tstamp_precision(STDIN_NAME, PCAP_TSTAMP_PRECISION_MICRO,
                                                        error);
    if (p == nullptr)
        std::fprintf(stderr, "qalmore-sim: cannot play standard input: %s\n", error);
    if (p != nullptr && playable_link(p, "standard input")) {
        pcap_pkthdr *h = nullptr;
        const u_char *data = nullptr;
        while (pcap_next_ex(p, &h, &data) == 1) {
            StdinRecord record{*h, std::vector<uint8_t>(data, data + h->caplen)};
            std::unique_lock<std::mutex> hold(reader->lock);
            reader->room.wait(hold, [&] { return reader->records.size() < STDIN_QUEUE_RECORDS; });
            reader->records.push_back(std::move(record));
        }
    }
    if (p != nullptr)
        pcap_close(p);
    std::lock_guard<std::mutex> hold(reader->lock);
    reader->ended = true;
}

bool open_stdin()
{
    // A reader that has not reached the end goes on; after the end, a new start reads on.
    if (stdin_reader == nullptr || stdin_reader->ended) {
        stdin_reader = std::make_shared<StdinReader>();
        std::thread(read_stdin, stdin_reader).detach();
    }
    playback.from_stdin = true;
    return true;
}

bool open_file()
{
    std::string path = file_path();
    if (path == STDIN_NAME)
        return open_stdin();
    if (capture_writes_to(path)) {
        std::fprintf(stderr, "qalmore-sim: cannot play '%s': it is the --capture file being "
                             "written\n", path.c_str());
        return false;
    }
    char error[PCAP_ERRBUF_SIZE] = {};
    // Microsecond stamps whatever the file holds: libpcap scales nanosecond files.
    pcap_t *p = pcap_open_offline_with_tstamp_precision(path.c_str(),
                                                        PCAP_TSTAMP_PRECISION_MICRO, error);
    if (p == nullptr) {
        struct stat st {};
        bool missing_default = chosen_file.empty() && ::stat(path.c_str(), &st) != 0 &&
                               errno == ENOENT;
        if (!missing_default)
            std::fprintf(stderr, "qalmore-sim: cannot play '%s': %s\n", path.c_str(), error);
        return false;
    }
    if (!playable_link(p, path)) {
        pcap_close(p);
        return false;
    }
    playback.file = p;
    return true;
}

// Said once per playback: no record longer than the longest Ethernet frame reaches the
// device, whether it is skipped here or dropped by the injection.
void tell_oversized()
{
    if (!playback.told_oversized)
        std::fprintf(stderr,
                     "qalmore-sim: playback leaves out records longer than %u bytes (a "
                     "capture recorded with offloads on holds such records)\n",
                     unsigned(NIC_MAX_INJECTED_FRAME));
    playback.told_oversized = true;
}

enum class Next { record, end, not_yet };

// The next record from standard input's reader, without waiting for one.
Next take_from_stdin(pcap_pkthdr &header)
{
    std::lock_guard<std::mutex> hold(stdin_reader->lock);
    while (!stdin_reader->records.empty()) {
        StdinRecord record = std::move(stdin_reader->records.front());
        stdin_reader->records.pop_front();
        stdin_reader->room.notify_one();
        if (record.header.caplen > CAPTURE_FRAME_BUFFER) {
            tell_oversized();
            continue;
        }
        std::memcpy(playback.frame, record.data.data(), record.header.caplen);
        header = record.header;
        return Next::record;
    }
    return stdin_reader->ended ? Next::end : Next::not_yet;
}

// The next record that fits the frame buffer into it; the end comes at the end of the file
// or on a read failure (a truncated last record among them).
Next read_next(pcap_pkthdr &header)
{
    if (playback.from_stdin)
        return take_from_stdin(header);
    for (;;) {
        pcap_pkthdr *h = nullptr;
        const u_char *data = nullptr;
        if (pcap_next_ex(playback.file, &h, &data) != 1)
            return Next::end;
        if (h->caplen > CAPTURE_FRAME_BUFFER) {
            // Such a frame could never be injected; offloaded captures hold many of them.
            tell_oversized();
            continue;
        }
        std::memcpy(playback.frame, data, h->caplen);
        header = *h;
        return Next::record;
    }
}
}  // namespace

void playback_set_hooks(const PlaybackHooks *h) { hooks = h != nullptr ? h : &NETWORK_HOOKS; }

void playback_set_file(const std::string &path) { chosen_file = path; }

void playback_start()
{
    if (playback.pass_counter == 0)
        hooks->close_live();
    capture_playback_step(1);
}

void capture_playback_step(int start)
{
    if (playback.pass_counter == 1 || start == 1) {
        // A start request while a playback runs is ignored.
        if (start == 0 || playback.pass_counter == 0)
            playback.pass_counter = capture_read_record();
    } else if (playback.pass_counter > 1) {
        --playback.pass_counter;
    }
}

uint32_t capture_read_record()
{
    if (playback.file == nullptr && !playback.from_stdin && !open_file()) {
        hooks->reopen_live();
        return 0;
    }
    if (!playback.pending) {
        pcap_pkthdr header{};
        Next next = read_next(header);
        if (next == Next::end) {
            end_playback();
            return 0;
        }
        if (next == Next::not_yet)
            return 1;  // looked for again at the next pass
        playback.pending_length = uint16_t(header.caplen);  // at most the buffer, checked
        uint32_t wait = capture_delay(uint32_t(header.ts.tv_sec), uint32_t(header.ts.tv_usec));
        if (wait != 1) {
            playback.pending = true;
            return wait;
        }
    }
    if (playback.pending_length > NIC_MAX_INJECTED_FRAME)
        tell_oversized();
    hooks->inject(playback.frame, playback.pending_length);
    playback.pending = false;
    playback.pending_length = 0;
    return 1;
}

uint32_t capture_delay(uint32_t seconds, uint32_t microseconds)
{
    if (!playback.first_frame_timed) {
        playback.first_frame_timed = true;
        playback.last_seconds = seconds;
        playback.last_microseconds = microseconds;
        return 1;
    }
    int64_t s0 = playback.last_seconds;
    int64_t n;
    if (microseconds < playback.last_microseconds) {
        s0 += 1;
        n = (int64_t(microseconds) - playback.last_microseconds + 1000000) / CAPTURE_PASS_US;
    } else {
        n = (int64_t(microseconds) - playback.last_microseconds) / CAPTURE_PASS_US;
    }
    n += (int64_t(seconds) - s0) * 20;
    playback.last_seconds = seconds;
    playback.last_microseconds = microseconds;
    // A record stamped before the one played last (merged captures) is due at once
    // rather than after a wrapped-around wait.
    if (n < 1)
        return 1;
    return n > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(n);
}

bool playback_running() { return playback.pass_counter != 0; }

void playback_reset_state()
{
    if (playback.file != nullptr)
        pcap_close(playback.file);
    playback.file = nullptr;
    playback.from_stdin = false;
    stdin_reader.reset();
    playback.pass_counter = 0;
    playback.first_frame_timed = false;
    playback.last_seconds = 0;
    playback.last_microseconds = 0;
    playback.pending = false;
    playback.pending_length = 0;
    playback.told_oversized = false;
    chosen_file.clear();
    hooks = &NETWORK_HOOKS;
}
