// Capture files written byte by byte, in each of the formats users have: classic pcap in
// either byte order with micro- or nanosecond stamps, and pcapng as Wireshark saves it.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The stamp is kept in two parts, with microseconds expected below 1,000,000: the nanosecond
// format multiplies them by 1000 in 32 bits, and 999,999 still fits as 999,999,000.
struct CaptureRecord {
    uint32_t seconds;
    uint32_t microseconds;
    Bytes frame;
};

enum class CaptureFormat { pcap_le_micro, pcap_be_micro, pcap_le_nano, pcapng };

constexpr uint32_t LINKTYPE_ETHERNET = 1;
constexpr uint32_t LINKTYPE_RAW_IP = 101;
constexpr uint32_t LINKTYPE_LINUX_SLL = 113;

class ByteWriter {
public:
    explicit ByteWriter(bool big_endian) : big_(big_endian) {}
    void u16(uint32_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void bytes(const Bytes &b) { out.insert(out.end(), b.begin(), b.end()); }
    // Counts from the start of this writer's own buffer, so a block body is built in a writer of
    // its own. A 342-byte frame after 20 bytes of fields makes 362 and gets two zeros; a 60-byte
    // frame makes 80 and gets none.
    void pad4()
    {
        while (out.size() % 4 != 0)
            out.push_back(0);
    }
    Bytes out;

private:
    void put(uint32_t v, int n)
    {
        for (int i = 0; i < n; ++i) {
            // For the 16-bit value 0x0806, big-endian shifts by 8 then 0 and gives 08 06;
            // little-endian shifts by 0 then 8 and gives 06 08.
            int shift = big_ ? 8 * (n - 1 - i) : 8 * i;
            out.push_back(uint8_t(v >> shift));
        }
    }
    bool big_;
};

// The 12 added bytes are the type and the length, which stands both before and after the body. The
// body must already be a multiple of 4 long, since nothing is padded here.
inline Bytes pcapng_block(uint32_t type, const Bytes &body)
{
    ByteWriter w(false);
    uint32_t total = uint32_t(12 + body.size());
    w.u32(type);
    w.u32(total);
    w.bytes(body);
    w.u32(total);
    return w.out;
}

inline Bytes capture_bytes(CaptureFormat format, const std::vector<CaptureRecord> &records,
                           uint32_t linktype = LINKTYPE_ETHERNET)
{
    if (format == CaptureFormat::pcapng) {
        ByteWriter file(false);
        ByteWriter shb(false);
        shb.u32(0x1A2B3C4D);  // byte-order magic
        shb.u16(1);
        shb.u16(0);
        shb.u32(0xFFFFFFFF);  // section length unknown
        shb.u32(0xFFFFFFFF);
        file.bytes(pcapng_block(0x0A0D0D0A, shb.out));
        ByteWriter idb(false);
        idb.u16(linktype);
        idb.u16(0);
        idb.u32(65535);
        file.bytes(pcapng_block(1, idb.out));
        for (const CaptureRecord &r : records) {
            // Time stamps in the default resolution, microseconds.
            uint64_t t = uint64_t(r.seconds) * 1000000 + r.microseconds;
            ByteWriter epb(false);
            epb.u32(0);
            // The high half goes first even though each half is little-endian. At 1,700,000,000
            // seconds the count of microseconds needs 64 bits, and this half is 395,812.
            epb.u32(uint32_t(t >> 32));
            epb.u32(uint32_t(t));
            // Captured and original length are equal, so no record claims to be cut short. The
            // padding added below is not counted.
            epb.u32(uint32_t(r.frame.size()));
            epb.u32(uint32_t(r.frame.size()));
            epb.bytes(r.frame);
            epb.pad4();
            file.bytes(pcapng_block(6, epb.out));
        }
        return file.out;
    }
    bool big = format == CaptureFormat::pcap_be_micro;
    bool nano = format == CaptureFormat::pcap_le_nano;
    ByteWriter w(big);
    w.u32(nano ? 0xA1B23C4D : 0xA1B2C3D4);
    w.u16(2);
    w.u16(4);
    w.u32(0);
    w.u32(0);
    w.u32(65535);
    w.u32(linktype);
    for (const CaptureRecord &r : records) {
        w.u32(r.seconds);
        w.u32(nano ? r.microseconds * 1000 : r.microseconds);
        w.u32(uint32_t(r.frame.size()));
        w.u32(uint32_t(r.frame.size()));
        w.bytes(r.frame);
    }
    return w.out;
}

inline void write_file(const std::string &path, const Bytes &bytes)
{
    // Truncating lets a test reuse one path for several cases, and binary mode keeps line ends as
    // given. The stream closes on return, so the file is complete before a test starts reading it.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

inline void write_text(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}
