// The least a responder bridged through libpcap can do: answer ARP requests for one address
// and ICMP echo requests to it, straight from the receive callback. The ping benchmark runs
// it as the floor that no pcap-bridged device can beat.
//
//   pcap_echo IFACE MAC IP     (MAC as 02-00-5e-10-00-03 or with colons)
//
// It runs until SIGINT or SIGTERM.
#include <pcap/pcap.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

pcap_t *handle;
uint8_t own_mac[6];
uint8_t own_ip[4];

void stop(int) { pcap_breakloop(handle); }

bool parse_mac(const char *text, uint8_t *mac)
{
    unsigned v[6];
    if (std::sscanf(text, "%x%*[-:]%x%*[-:]%x%*[-:]%x%*[-:]%x%*[-:]%x", &v[0], &v[1], &v[2],
                    &v[3], &v[4], &v[5]) != 6)
        return false;
    for (int i = 0; i < 6; ++i) {
        if (v[i] > 255)
            return false;
        mac[i] = uint8_t(v[i]);
    }
    return true;
}

bool parse_ip(const char *text, uint8_t *ip)
{
    unsigned v[4];
    char end;
    if (std::sscanf(text, "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &end) != 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        if (v[i] > 255)
            return false;
        ip[i] = uint8_t(v[i]);
    }
    return true;
}

void answer_arp(const uint8_t *frame, uint32_t length)
{
    // Ethernet/IPv4 request (opcode 1) for our address.
    if (length < 42 || frame[14] != 0 || frame[15] != 1 || frame[16] != 0x08 ||
        frame[17] != 0 || frame[21] != 1 || std::memcmp(frame + 38, own_ip, 4) != 0)
        return;
    uint8_t reply[60] = {};
    std::memcpy(reply, frame + 6, 6);
    std::memcpy(reply + 6, own_mac, 6);
    std::memcpy(reply + 12, frame + 12, 8);  // type, hardware and protocol
    reply[21] = 2;
    std::memcpy(reply + 22, own_mac, 6);
    std::memcpy(reply + 28, own_ip, 4);
    std::memcpy(reply + 32, frame + 22, 10);  // the asker's address pair
    pcap_inject(handle, reply, sizeof reply);
}

void answer_ping(const uint8_t *frame, uint32_t length)
{
    if (length < 42 || length > 2048 || std::memcmp(frame, own_mac, 6) != 0)
        return;
    uint32_t ihl = uint32_t(frame[14] & 0x0F) * 4;
    if ((frame[14] >> 4) != 4 || ihl < 20 || frame[23] != 1 || length < 14 + ihl + 8 ||
        std::memcmp(frame + 30, own_ip, 4) != 0 || frame[14 + ihl] != 8)
        return;
    uint8_t reply[2048];
    std::memcpy(reply, frame, length);
    std::memcpy(reply, frame + 6, 6);
    std::memcpy(reply + 6, own_mac, 6);
    std::memcpy(reply + 26, frame + 30, 4);  // swapping the addresses keeps the IP checksum
    std::memcpy(reply + 30, frame + 26, 4);
    uint8_t *icmp = reply + 14 + ihl;
    icmp[0] = 0;
    // Type 8 to 0: the checksum grows by 0x0800 (RFC 1624).
    uint32_t sum = uint32_t(icmp[2] << 8 | icmp[3]) + 0x0800;
    sum = (sum & 0xFFFF) + (sum >> 16);
    icmp[2] = uint8_t(sum >> 8);
    icmp[3] = uint8_t(sum);
    pcap_inject(handle, reply, length);
}

void on_frame(u_char *, const pcap_pkthdr *header, const u_char *frame)
{
    uint32_t length = header->caplen;
    if (length < 14)
        return;
    uint16_t type = uint16_t(frame[12] << 8 | frame[13]);
    if (type == 0x0806)
        answer_arp(frame, length);
    else if (type == 0x0800)
        answer_ping(frame, length);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || !parse_mac(argv[2], own_mac) || !parse_ip(argv[3], own_ip)) {
        std::fprintf(stderr, "usage: pcap_echo IFACE MAC IP\n");
        return 2;
    }
    char error[PCAP_ERRBUF_SIZE] = {};
    handle = pcap_create(argv[1], error);
    if (handle == nullptr) {
        std::fprintf(stderr, "pcap_echo: %s\n", error);
        return 1;
    }
    pcap_set_snaplen(handle, 2048);
    pcap_set_promisc(handle, 1);
    pcap_set_immediate_mode(handle, 1);
    if (pcap_activate(handle) < 0) {
        std::fprintf(stderr, "pcap_echo: %s: %s\n", argv[1], pcap_geterr(handle));
        pcap_close(handle);
        return 1;
    }
    pcap_setdirection(handle, PCAP_D_IN);
    std::signal(SIGINT, stop);
    std::signal(SIGTERM, stop);
    std::fprintf(stderr, "pcap_echo: answering on %s\n", argv[1]);
    pcap_loop(handle, -1, on_frame, nullptr);
    pcap_close(handle);
    return 0;
}
