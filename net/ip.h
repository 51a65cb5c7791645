// IPv4 (RFC 791) without fragmentation or options processing, the Internet checksum
// (RFC 1071) shared by every protocol, and the parts of ICMP (RFC 792) the device needs:
// echo replies, the ping sender and port-unreachable input.
#pragma once

#include <cstdint>

struct EthernetFrame;

constexpr uint8_t IP_DEFAULT_TTL = 128;
constexpr uint16_t IP_HEADER_LENGTH = 20;     // the header the device sends: no options
constexpr uint16_t IP_MAX_PAYLOAD = 1480;     // callers keep payloads at or below this
constexpr uint16_t IP_NOT_RESOLVED = 0xFFFF;  // ip_send: ARP is resolving the next hop

// Message code to a pinging task: {ICMP_PING_RESULT, first sequence byte} from 'i'.
constexpr uint8_t ICMP_PING_RESULT = 1;

// Identification of the next datagram sent; counts up across all protocols.
extern uint16_t ip_identification;

// Ones'-complement sum of big-endian 16-bit words added to `initial` with end-around carry;
// an odd last byte is the high byte of a final word. Not complemented, so calls chain;
// received data is good when the sum is 0xFFFF.
uint16_t ip_checksum(uint16_t initial, const uint8_t *data, uint16_t length);

// Checks a received IPv4 frame; returns the IP header length, 0 to drop it, and the IP total
// length in `total_length`. When it returns non-zero the header and the whole datagram
// (total length) lie inside the frame.
uint16_t ip_input(EthernetFrame *frame, uint16_t *total_length);

// Sends one datagram to `destination` through its next hop. Results: IP_NOT_RESOLVED (nothing
// sent; ARP tells `task` with `param` when to try again), 0 when the interface refused the
// header or the frame would not fit its transmit buffer (nothing sent), otherwise the length
// of the frame sent.
uint16_t ip_send(const uint8_t *destination, uint8_t protocol, uint8_t tos, uint8_t ttl,
                 const uint8_t *payload, uint16_t length, uint8_t task, uint8_t param);

// True when every byte of address OR mask is 0xFF.
bool ip_is_broadcast(const uint8_t *address, const uint8_t *mask);

// An ICMP message of `length` bytes inside a datagram that ip_input accepted.
void icmp_input(uint8_t *icmp, uint8_t *ip_header, uint16_t length);
// Sends one echo request ('a' to 'z' as data); the ip_send result sign-extended, so -1
// means ARP resolution was started. The reply reaches `task` as ICMP_PING_RESULT.
int16_t icmp_ping(const uint8_t *destination, uint8_t ttl, uint8_t task, uint8_t param);
// Checksums and sends a prepared ICMP error message (type, code, 4 bytes, then the offending
// IP header and 8 bytes of its payload) to the source of the embedded header.
void icmp_send_unreachable(uint8_t *message, uint16_t length);

void ip_reset_state();
