#include "host/capture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/time.h>

#include "kernel/bytes.h"

namespace {
constexpr uint32_t PCAP_MAGIC_MICROSECONDS = 0xA1B2C3D4;
constexpr uint32_t PCAP_SNAPLEN = 65535;
constexpr uint32_t PCAP_LINKTYPE_ETHERNET = 1;

struct CaptureFile {
    std::mutex lock;  // frames come from the main thread and the receive thread
    std::FILE *file = nullptr;
};
CaptureFile capture;

bool write_all(std::FILE *f, const uint8_t *bytes, size_t length)
{
    return std::fwrite(bytes, 1, length, f) == length;
}
}  // namespace

bool capture_open(const std::string &path, std::string &error)
{
    std::lock_guard<std::mutex> hold(capture.lock);
    if (capture.file != nullptr) {
        std::fclose(capture.file);
        capture.file = nullptr;
    }
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    // Written little-endian; readers recognise the byte order from the magic number.
    uint8_t header[24];
    put_le32(header, PCAP_MAGIC_MICROSECONDS);
    put_le16(header + 4, 2);
    put_le16(header + 6, 4);
    put_le32(header + 8, 0);   // time zone offset
    put_le32(header + 12, 0);  // time stamp accuracy
    put_le32(header + 16, PCAP_SNAPLEN);
    put_le32(header + 20, PCAP_LINKTYPE_ETHERNET);
    if (!write_all(f, header, sizeof header) || std::fflush(f) != 0) {
        error = std::strerror(errno);
        std::fclose(f);
        return false;
    }
    capture.file = f;
    return true;
}

void capture_frame(const uint8_t *frame, uint32_t length)
{
    std::lock_guard<std::mutex> hold(capture.lock);
    if (capture.file == nullptr || frame == nullptr)
        return;
    timeval now{};
    gettimeofday(&now, nullptr);
    uint32_t kept = length < PCAP_SNAPLEN ? length : PCAP_SNAPLEN;
    uint8_t record[16];
    put_le32(record, uint32_t(now.tv_sec));
    put_le32(record + 4, uint32_t(now.tv_usec));
    put_le32(record + 8, kept);
    put_le32(record + 12, length);
    if (!write_all(capture.file, record, sizeof record) || !write_all(capture.file, frame, kept) ||
        std::fflush(capture.file) != 0) {
        // A full disk must not stop the device; the capture ends here, and says so once.
        std::fprintf(stderr, "qalmore-sim: capture file write failed: %s; capture stopped\n",
                     std::strerror(errno));
        std::fclose(capture.file);
        capture.file = nullptr;
    }
}

void capture_close()
{
    std::lock_guard<std::mutex> hold(capture.lock);
    if (capture.file != nullptr)
        std::fclose(capture.file);
    capture.file = nullptr;
}

bool capture_is_open()
{
    std::lock_guard<std::mutex> hold(capture.lock);
    return capture.file != nullptr;
}
