// TCP test bench: a peer that builds segments by hand, a recording Ethernet driver that
// captures what the device sends, a recording listener whose answers each test scripts,
// and kernel time advanced in whole seconds of scheduler passes.
#pragma once

#include "ref_checksum.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "firmware_fixture.h"
#include "net/tcp.h"

using Bytes = std::vector<uint8_t>;
using Ip = std::array<uint8_t, 4>;

inline constexpr Ip DEVICE_IP = {192, 168, 0, 3};
inline constexpr Ip DEVICE_MASK = {255, 255, 254, 0};
inline constexpr Ip PEER_IP = {192, 168, 0, 10};
inline constexpr Ip OTHER_PEER_IP = {192, 168, 0, 11};
inline constexpr uint16_t PEER_PORT = 40000;
inline constexpr uint16_t SERVER_PORT = 80;

// A segment as the peer sends it, or as the device sent it (then the parse-only fields
// are filled too).
struct Segment {
    uint16_t source_port = PEER_PORT;
    uint16_t destination_port = SERVER_PORT;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = 0;
    uint16_t window = 8192;
    Bytes options;
    Bytes data;
    // Parsed from a sent frame only.
    uint8_t header_length = 0;
    bool checksum_ok = false;
    uint8_t tos = 0;
    uint8_t ttl = 0;
    Ip destination{};
};

// One event as a listener saw it.
struct Event {
    int8_t socket;
    uint8_t event;
    uint16_t value;
    Bytes data;  // TCP_EVENT_DATA: the data; otherwise the 4 bytes behind the pointer, if any
};

// The segment's bytes with a correct checksum for the given addresses.
Bytes segment_bytes(const Segment &s, const Ip &source = PEER_IP, const Ip &destination = DEVICE_IP);
// Makes the checksum of segment bytes right again after a change.
void fix_checksum(Bytes &segment, const Ip &source = PEER_IP, const Ip &destination = DEVICE_IP);
// An IPv4 header of 20 bytes for a payload of `payload_length`.
Bytes ip_header(const Ip &source, const Ip &destination, uint16_t payload_length);

// What the recording driver captured.
struct CapturedFrames {
    std::vector<Bytes> frames;
    Bytes pending;
    bool refuse = false;  // refuse every write, like a busy transmitter
};
extern CapturedFrames captured;

class TcpTest : public FirmwareTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The peer's segment through tcp_input, in buffers of exactly the right size.
    void deliver(const Segment &s, const Ip &source = PEER_IP);
    // Raw segment bytes with a datagram header claiming `ip_payload` octets.
    void deliver_bytes(const Bytes &segment, uint16_t ip_payload, const Ip &source = PEER_IP);
    // Parsed segments sent since the last call.
    std::vector<Segment> sent();
    // Kernel time: whole seconds of ticks with a scheduler pass after each.
    void seconds(int n);
    // Seconds until the next segment is sent (at most `limit`), -1 when none is.
    int seconds_until_sent(int limit);

    // The ARP table without (forget) or with (learn) the two peers.
    void forget_peers();
    void learn_peers();

    int8_t new_socket(uint16_t idle = TCP_NO_IDLE_TIMEOUT);
    int8_t listener_on(uint16_t port = SERVER_PORT, uint16_t idle = TCP_NO_IDLE_TIMEOUT);
    // A connection accepted from the peer; afterwards peer_seq and device_seq are the next
    // sequence numbers of each side. `options` go into the SYN.
    int8_t accept_connection(uint16_t idle = TCP_NO_IDLE_TIMEOUT, uint16_t window = 8192,
                             Bytes options = {});
    // The peer sends `data` in order and the device acknowledges it.
    void peer_sends(int8_t socket, const Bytes &data);
    // An ACK from the peer for everything the device sent.
    void peer_acks(uint16_t window = 8192);
    // Bytes the application sends with tcp_send, at snd_una + send_offset.
    uint16_t app_send(int8_t socket, const Bytes &data);

    std::vector<Event> events_of(uint8_t event) const;
    size_t count_of(uint8_t event) const { return events_of(event).size(); }

    TcpSocket *sock(int8_t n) { return tcp_socket(n); }

public:
    // Answers of the listener, by event; 0 when unset.
    std::function<int(int8_t socket, uint8_t event, uint8_t *pointer, uint16_t value)> on_event;
    std::vector<Event> events;
    uint32_t peer_seq = 1000;  // next sequence number of the peer
    uint32_t device_seq = 0;   // next sequence number the device will send
};

// Segments that carry exactly these flags.
inline bool flags_are(const Segment &s, uint8_t flags) { return s.flags == flags; }
