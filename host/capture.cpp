/*
 * Writes the frames handed to it into a pcap stream, one record at a time. capture_open makes the
 * writer and registers a tap on the network side, whose calls reach capture_frame until
 * capture_close removes it. The state sits in one object with its own lock, and the functions
 * ending in _locked expect the caller to hold it. After a failed write the file is closed but the
 * tap stays, and later frames are ignored.
 */
#include "host/capture.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>

#include "host/netdev.h"
#include "sim/sim_control.h"

namespace {
constexpr int CAPTURE_SNAPLEN = 65535;

struct CaptureFile {
    std::mutex lock;  // frames come from the main thread and the receive thread
    pcap_t *dead = nullptr;
    pcap_dumper_t *dumper = nullptr;
    bool simulated_time = false;
    uint64_t ticks = 0;
    int tap = 0;  // main thread: the frame tap, registered only while a file is open
};
CaptureFile capture;

// Does nothing when no file is open, and leaves the clock settings and the tap alone, so they
// carry over to the next capture_open.
void close_locked()
{
    if (capture.dumper != nullptr)
        pcap_dump_close(capture.dumper);
    if (capture.dead != nullptr)
        pcap_close(capture.dead);
    capture.dumper = nullptr;
    capture.dead = nullptr;
}

timeval stamp_locked()
{
    timeval t{};
    if (capture.simulated_time) {
        // With 50 ms ticks, tick 25 is 1250 ms: 1 second and 250000 microseconds.
        uint64_t ms = capture.ticks * TICK_PERIOD_MS;
        t.tv_sec = time_t(ms / 1000);
        t.tv_usec = suseconds_t((ms % 1000) * 1000);
    } else {
        gettimeofday(&t, nullptr);
    }
    return t;
}
}  // namespace

bool capture_open(const std::string &path, std::string &error)
{
    std::lock_guard<std::mutex> hold(capture.lock);
    // An earlier capture ends here, even if opening the new one then fails.
    close_locked();
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, CAPTURE_SNAPLEN);
    if (dead == nullptr) {
        error = "libpcap cannot make a capture writer";
        return false;
    }
    pcap_dumper_t *dumper = nullptr;
    if (path == "-")
        dumper = pcap_dump_fopen(dead, stdout);
    else
        dumper = pcap_dump_open(dead, path.c_str());
    // Flushing now pushes the global header out, so an unwritable target is reported here and not
    // at the first frame. The reason is fetched before the closing calls below, which could free
    // or overwrite it.
    if (dumper == nullptr || pcap_dump_flush(dumper) != 0) {
        error = dumper == nullptr ? pcap_geterr(dead) : std::strerror(errno);
        if (dumper != nullptr)
            pcap_dump_close(dumper);
        pcap_close(dead);
        return false;
    }
    capture.dead = dead;
    capture.dumper = dumper;
    // A frame path without a capture calls no tap at all.
    if (capture.tap == 0)
        capture.tap = netdev_tap_add(
            [](bool, const uint8_t *frame, uint32_t length) { capture_frame(frame, length); });
    return true;
}

void capture_frame(const uint8_t *frame, uint32_t length)
{
    std::lock_guard<std::mutex> hold(capture.lock);
    if (capture.dumper == nullptr || frame == nullptr)
        return;
    pcap_pkthdr header{};
    header.ts = stamp_locked();
    header.caplen = length < uint32_t(CAPTURE_SNAPLEN) ? length : uint32_t(CAPTURE_SNAPLEN);
    // The full length is recorded even when the stored bytes are cut to the limit.
    header.len = length;
    pcap_dump(reinterpret_cast<u_char *>(capture.dumper), &header, frame);
    if (pcap_dump_flush(capture.dumper) != 0) {
        // A full disk or a reader that went away must not stop the device; the capture
        // ends here, and says so once.
        std::fprintf(stderr, "qalmore-sim: capture file write failed: %s; capture stopped\n",
                     std::strerror(errno));
        close_locked();
    }
}

void capture_close()
{
    {
        std::lock_guard<std::mutex> hold(capture.lock);
        close_locked();
    }
    // Outside the capture lock: a tap call holds the taps' lock while it takes that one.
    if (capture.tap != 0)
        netdev_tap_remove(capture.tap);
    capture.tap = 0;
}

bool capture_is_open()
{
    std::lock_guard<std::mutex> hold(capture.lock);
    return capture.dumper != nullptr;
}

bool capture_writes_to(const std::string &path)
{
    std::lock_guard<std::mutex> hold(capture.lock);
    if (capture.dumper == nullptr)
        return false;
    struct stat written{}, named{};
    // Device and inode are compared instead of names, so links and other spellings of the path
    // match too. A pipe or terminal never counts as the same file.
    return ::fstat(fileno(pcap_dump_file(capture.dumper)), &written) == 0 &&
           S_ISREG(written.st_mode) && ::stat(path.c_str(), &named) == 0 &&
           written.st_dev == named.st_dev && written.st_ino == named.st_ino;
}

bool capture_same_file(const std::string &a, const std::string &b)
{
    struct stat sa{}, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void capture_use_simulated_time(bool yes)
{
    std::lock_guard<std::mutex> hold(capture.lock);
    capture.simulated_time = yes;
}

void capture_set_simulated_ticks(uint64_t ticks)
{
    std::lock_guard<std::mutex> hold(capture.lock);
    capture.ticks = ticks;
}
