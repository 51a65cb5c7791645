// A TCP peer for tests of the servers that run inside the TCP layer: the device's stack runs
// on the kernel with a recording Ethernet driver, the peer builds its segments by hand, hands
// them to the stack as the Ethernet task does, and reads back the device's segments.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/params.h"
#include "firmware_fixture.h"
#include "kernel/bytes.h"
#include "kernel/heap.h"
#include "kernel/task.h"
#include "kernel/text.h"
#include "menu/menu.h"
#include "net/arp.h"
#include "net/eth.h"
#include "net/ip.h"
#include "net/tcp.h"

namespace tcp_peer {

using Bytes = std::vector<uint8_t>;

inline const uint8_t DEVICE_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
inline const uint8_t DEVICE_IP[4] = {192, 168, 0, 3};
inline const uint8_t PEER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
inline const uint8_t PEER_IP[4] = {192, 168, 0, 10};
inline const uint8_t OTHER_IP[4] = {192, 168, 0, 11};

// A segment the device sent, decoded.
struct Segment {
    uint8_t source_ip[4];
    uint8_t destination_ip[4];
    uint16_t source_port, destination_port;
    uint32_t seq, ack;
    uint8_t flags;
    uint16_t window;
    Bytes data;
};

inline std::vector<Bytes> sent_frames;
inline Bytes pending_frame;

inline uint16_t recording_driver(uint8_t, void *data, uint16_t length, uint8_t call, uint8_t)
{
    if (call != DRV_CALL_WRITE)
        return 0;
    if (length != 0) {
        const auto *p = static_cast<const uint8_t *>(data);
        pending_frame.insert(pending_frame.end(), p, p + length);
        return length;
    }
    uint16_t n = uint16_t(pending_frame.size() < 60 ? 60 : pending_frame.size());
    sent_frames.push_back(pending_frame);
    pending_frame.clear();
    return n;
}

inline void sink_task(TaskEntry *self)
{
    uint8_t header[MESSAGE_HEADER_LENGTH];
    while (drv_read(self->queue_handle, header, sizeof header) == sizeof header) {
        if (header[MSG_SOURCE] > TASK_SOURCE_INTERRUPT) {
            uint8_t content[255];
            drv_read(self->queue_handle, content, header[MSG_LENGTH_OR_EVENT]);
        }
    }
}

inline uint16_t sum16(const uint8_t *p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0)
        sum += uint32_t(p[n - 1]) << 8;
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

// Ethernet + IPv4 + TCP frame from `source_ip` to the device.
inline Bytes tcp_frame(const uint8_t *source_ip, uint16_t source_port, uint16_t destination_port,
                       uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window,
                       const Bytes &data, const Bytes &options = {})
{
    Bytes tcp(20 + options.size());
    put_be16(&tcp[0], source_port);
    put_be16(&tcp[2], destination_port);
    put_be32(&tcp[4], seq);
    put_be32(&tcp[8], ack);
    tcp[12] = uint8_t(((20 + options.size()) / 4) << 4);
    tcp[13] = flags;
    put_be16(&tcp[14], window);
    std::copy(options.begin(), options.end(), tcp.begin() + 20);
    tcp.insert(tcp.end(), data.begin(), data.end());
    uint8_t pseudo[12];
    std::copy(source_ip, source_ip + 4, pseudo);
    std::copy(DEVICE_IP, DEVICE_IP + 4, pseudo + 4);
    pseudo[8] = 0;
    pseudo[9] = 6;
    put_be16(pseudo + 10, uint16_t(tcp.size()));
    put_be16(&tcp[16], uint16_t(~sum16(tcp.data(), tcp.size(), sum16(pseudo, 12))));

    Bytes ip(20);
    ip[0] = 0x45;
    put_be16(&ip[2], uint16_t(20 + tcp.size()));
    put_be16(&ip[4], 0x4242);
    ip[8] = 64;
    ip[9] = 6;
    std::copy(source_ip, source_ip + 4, ip.begin() + 12);
    std::copy(DEVICE_IP, DEVICE_IP + 4, ip.begin() + 16);
    put_be16(&ip[10], uint16_t(~sum16(ip.data(), 20)));

    Bytes frame(DEVICE_MAC, DEVICE_MAC + 6);
    frame.insert(frame.end(), PEER_MAC, PEER_MAC + 6);
    frame.push_back(0x08);
    frame.push_back(0x00);
    frame.insert(frame.end(), ip.begin(), ip.end());
    frame.insert(frame.end(), tcp.begin(), tcp.end());
    return frame;
}

inline bool decode(const Bytes &f, Segment &s)
{
    if (f.size() < 54 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 6)
        return false;
    const uint8_t *ip = f.data() + 14;
    uint16_t total = get_be16(ip + 2);
    uint8_t ihl = uint8_t((ip[0] & 0x0F) * 4);
    const uint8_t *t = ip + ihl;
    uint8_t offset = uint8_t((t[12] >> 4) * 4);
    std::copy(ip + 12, ip + 16, s.source_ip);
    std::copy(ip + 16, ip + 20, s.destination_ip);
    s.source_port = get_be16(t);
    s.destination_port = get_be16(t + 2);
    s.seq = get_be32(t + 4);
    s.ack = get_be32(t + 8);
    s.flags = t[13];
    s.window = get_be16(t + 14);
    s.data.assign(t + offset, ip + total);
    return true;
}

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

// One client connection to a port of the device.
struct Peer {
    const uint8_t *ip = PEER_IP;
    uint16_t port = 40000;
    uint16_t device_port = 23;
    uint16_t window = 8192;
    uint32_t seq = 1000;       // next sequence number we send
    uint32_t device_next = 0;  // next device octet we expect
    std::string received;      // the device's data, in order
    bool reset = false;        // the device answered with RST
    bool fin = false;          // the device sent FIN
    bool hold_ack = false;     // keep acknowledging only up to held_ack
    uint32_t held_ack = 0;
};

}  // namespace tcp_peer

// The stack on the kernel without the Ethernet task: ARP, TCP and, when `with_menu`, the
// maintenance task; the parameters hold their factory values with a MAC of our own.
class TcpPeerTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        using namespace tcp_peer;
        sent_frames.clear();
        pending_frame.clear();
        heap_init(heap_config_table, heap_area);
        static const TaskConfig tasks_with_menu[] = {
            {"ARP", arp_task, 69, 1, 0, 0},
            {"TCP", tcp_task, 69, 2, 0, 0},
            {"app", sink_task, 69, START_DELAY_NONE, 0, 0},
            {"maintenace", menu_task, 37, START_DELAY_NONE, 0, 0},
            {nullptr, nullptr, 0, 0, 0, 0},
        };
        static const TaskConfig tasks_without_menu[] = {
            {"ARP", arp_task, 69, 1, 0, 0},
            {"TCP", tcp_task, 69, 2, 0, 0},
            {"app", sink_task, 69, START_DELAY_NONE, 0, 0},
            {"maintenace", sink_task, 37, START_DELAY_NONE, 0, 0},
            {nullptr, nullptr, 0, 0, 0, 0},
        };
        static const uint8_t start_list[] = {CONFIG_NUMBER, 'A', 'T', 'a', 'm', 0, 0};
        task_table_build(with_menu() ? tasks_with_menu : tasks_without_menu, start_list, 2);
        eth_interface = drv_take_entry(recording_driver, 1);
        app_params_allocate();
        app_network_defaults(&network_params);
        mem_copy(network_params.mac_address, DEVICE_MAC, 6);
        network_params.flags |= NET_LOADED;
        app_user_defaults(user_params);
        working_params->network = network_params;
        working_params->user = *user_params;
        advance(3);  // ARP and TCP have had their first runs
        arp_learn(PEER_IP, PEER_MAC, ARP_FLAG_TEMPORARY);
        arp_learn(OTHER_IP, PEER_MAC, ARP_FLAG_TEMPORARY);
        sent_frames.clear();
    }
    virtual bool with_menu() const { return false; }

    // Kernel time, tick by tick, with the scheduler passes of a tick after each.
    static void advance(uint32_t ticks)
    {
        for (uint32_t i = 0; i < ticks; ++i) {
            timer_tick();
            for (int p = 0; p < 10; ++p)
                task_scheduler_pass();
        }
    }
    static void passes()
    {
        for (int p = 0; p < 5; ++p)
            task_scheduler_pass();
    }

    // Segments the device sent since the last call; data, FIN and RST go into `peer`.
    std::vector<tcp_peer::Segment> collect(tcp_peer::Peer &peer)
    {
        using namespace tcp_peer;
        std::vector<Segment> out;
        std::vector<Bytes> frames;
        frames.swap(sent_frames);
        for (const Bytes &f : frames) {
            Segment s;
            if (!decode(f, s) || s.destination_port != peer.port ||
                !std::equal(s.destination_ip, s.destination_ip + 4, peer.ip))
                continue;
            out.push_back(s);
            if ((s.flags & RST) != 0)
                peer.reset = true;
            uint32_t seq = s.seq + ((s.flags & SYN) != 0 ? 1 : 0);
            // In order only; a repeat of what we have adds nothing.
            if (!s.data.empty() && seq <= peer.device_next &&
                seq + s.data.size() > peer.device_next) {
                size_t skip = peer.device_next - seq;
                peer.received.append(s.data.begin() + long(skip), s.data.end());
                peer.device_next = uint32_t(seq + s.data.size());
            }
            if ((s.flags & SYN) != 0 && peer.device_next == 0)
                peer.device_next = s.seq + 1;
            if ((s.flags & FIN) != 0 && s.seq + s.data.size() + ((s.flags & SYN) ? 1 : 0) == peer.device_next) {
                peer.fin = true;
                peer.device_next += 1;
            }
        }
        // Keep segments for other peers.
        for (const Bytes &f : frames) {
            Segment s;
            if (decode(f, s) && (s.destination_port != peer.port ||
                                 !std::equal(s.destination_ip, s.destination_ip + 4, peer.ip)))
                sent_frames.push_back(f);
        }
        return out;
    }

    void send(tcp_peer::Peer &peer, uint8_t flags, const tcp_peer::Bytes &data = {},
              const tcp_peer::Bytes &options = {})
    {
        using namespace tcp_peer;
        Bytes frame = tcp_frame(peer.ip, peer.port, peer.device_port, peer.seq,
                                peer.hold_ack ? peer.held_ack : peer.device_next, flags, peer.window,
                                data, options);
        peer.seq += uint32_t(data.size()) + ((flags & (SYN | FIN)) != 0 ? 1 : 0);
        EthernetFrame f{uint16_t(frame.size()), frame.data()};
        eth_dispatch(&f);
        passes();
    }

    // SYN, SYN-ACK, ACK; true when the device accepted.
    bool connect(tcp_peer::Peer &peer)
    {
        using namespace tcp_peer;
        send(peer, SYN, {}, {0x02, 0x04, 0x05, 0xB4});
        auto segments = collect(peer);
        if (peer.reset || segments.empty() || (segments[0].flags & SYN) == 0)
            return false;
        send(peer, ACK);
        return true;
    }
    void ack(tcp_peer::Peer &peer) { send(peer, tcp_peer::ACK); }
    // A RST as a real stack sends it, from its next sequence number. When the device has
    // not taken all the data before it, the RST lies past rcv_nxt and is challenged: the
    // stack, now without a connection, answers the challenge ACK with a RST at its
    // acknowledgement number.
    void reset(tcp_peer::Peer &peer)
    {
        using namespace tcp_peer;
        send(peer, RST | ACK);
        for (const Segment &s : collect(peer)) {
            if (s.flags == ACK && s.ack != peer.seq) {
                peer.seq = s.ack;
                send(peer, RST);
                collect(peer);
                return;
            }
        }
    }
    void type(tcp_peer::Peer &peer, const std::string &text)
    {
        send(peer, tcp_peer::ACK | tcp_peer::PSH, tcp_peer::Bytes(text.begin(), text.end()));
    }
    // Acknowledges what the device sent until it sends nothing more.
    void drain(tcp_peer::Peer &peer, int rounds = 20)
    {
        for (int i = 0; i < rounds; ++i) {
            uint32_t before = peer.device_next;
            collect(peer);
            if (peer.device_next == before && i > 0)
                break;
            ack(peer);
        }
        collect(peer);
    }
};
