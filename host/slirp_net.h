// The user-mode network: a frame back end on libslirp. The device sits on a virtual
// 192.168.0.0/23 whose host side, 192.168.0.1, is its gateway and DNS server and hands out
// addresses by DHCP from 192.168.0.15. The device's own connections become ordinary sockets
// of this process, and TCP ports on the host (127.0.0.1 unless told otherwise) are
// forwarded to the device. Needs no root, no interface and no capabilities.
//
// Threads: open and close on the main thread (or inside a simulator command); the device
// sends from whichever thread runs it; one network thread owns the libslirp instance and
// sleeps in poll() until a socket, a timer or a frame from the device is due.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/netdev.h"

// The virtual network, in the factory settings' own terms.
constexpr const char *SLIRP_NETWORK_TEXT = "192.168.0.0/23";
constexpr uint32_t SLIRP_NETWORK = 0xC0A80000;    // 192.168.0.0
constexpr uint32_t SLIRP_NETMASK = 0xFFFFFE00;    // /23
constexpr uint32_t SLIRP_HOST = 0xC0A80001;       // 192.168.0.1: gateway, DNS, DHCP server
constexpr uint32_t SLIRP_DHCP_START = 0xC0A8000F; // 192.168.0.15
constexpr uint32_t SLIRP_FACTORY_DEVICE = 0xC0A80003;  // forwards aim here until the device speaks
constexpr uint16_t SLIRP_HTTP_PORT = 80;
constexpr uint16_t SLIRP_TELNET_PORT = 23;
constexpr uint16_t SLIRP_FTP_PORT = 21;
constexpr size_t SLIRP_MAX_PASSIVE_FORWARDS = 8;  // the oldest passive forward goes first
constexpr uint32_t SLIRP_PASSIVE_PORT_TRIES = 256;  // host ports tried for one data port
// A device that has not answered a forwarded connection's ARP request or SYN by then is
// taken as not answering: the client is refused rather than held for libslirp's 75 s.
constexpr int64_t SLIRP_NO_ANSWER_MS = 3000;

// One host port forward: hostfwd=tcp:HOSTADDR:PORT-[GUESTADDR]:PORT.
struct SlirpForward {
    bool udp = false;
    uint32_t host_address = 0x7F000001;  // host byte order; 127.0.0.1 by default
    uint16_t host_port = 0;
    uint32_t guest_address = 0;  // 0: wherever the device is (learnt from its frames)
    uint16_t guest_port = 0;
};

struct SlirpSettings {
    std::vector<SlirpForward> forwards;
};

// 127.0.0.1:8080 to port 80, 2323 to the Telnet port, 2121 to 21.
SlirpSettings slirp_default_settings();
// One "tcp:HOSTADDR:PORT-[GUESTADDR]:PORT" (udp: too; HOSTADDR may be empty for 127.0.0.1).
bool slirp_parse_forward(const std::string &text, SlirpForward &out, std::string &error);
// What follows "user" in --net user[,hostfwd=...][,hostfwd=...]. The user's forwards come on
// top of the defaults; one that names a default's host port or device port replaces it.
bool slirp_parse_settings(const std::string &text, SlirpSettings &out, std::string &error);

// The data port of a "227 PASV MODE (a,b,c,d,p1,p2)" reply that the device's FTP server
// sends (an IPv4 TCP segment from port 21); false for any other frame.
bool slirp_passive_reply_port(const uint8_t *frame, uint32_t length, uint16_t &port);
// Whether two ports' "p1,p2" texts are equally long, so that one can replace the other in
// a 227 reply without moving the connection's sequence numbers.
bool slirp_port_text_alike(uint16_t a, uint16_t b);
// Writes `port` into such a reply in place of the device's port and completes the TCP
// checksum again; false (the frame unchanged) when the frame is no such reply or the new
// port's text is not as long as the old.
bool slirp_rewrite_passive_port(uint8_t *frame, uint32_t length, uint16_t port);
// The IPv4 address a frame of the device comes from (ARP sender or IPv4 source, host
// byte order); false when it carries none (0.0.0.0 while DHCP asks, other frame types).
bool slirp_frame_source(const uint8_t *frame, uint32_t length, uint32_t &address);

// The address a DHCP ACK for the device hands out (yiaddr, host byte order): the device
// may say nothing from it until someone asks; false for any other frame.
bool slirp_dhcp_ack_address(const uint8_t *frame, uint32_t length, uint32_t &address);

// "127.0.0.1"
std::string slirp_address_text(uint32_t address);

std::unique_ptr<NetBackend> slirp_backend(const SlirpSettings &settings);
