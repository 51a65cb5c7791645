/*
 * Runs the TCP code against a hand-made peer, without a network. Inbound segments are serialised,
 * given an IPv4 header and passed straight to tcp_input. Outbound writes reach capture_driver,
 * which gathers them into captured.frames until sent() parses and empties that list. Listener
 * events reach the running test through a file-level pointer that is valid between SetUp and
 * TearDown. The sequence counters peer_seq and device_seq link the helpers, so accept_connection
 * has to run before those that continue a connection.
 */
#include "tcp_fixture.h"

#include "app/params.h"
#include "kernel/heap.h"
#include "kernel/task.h"
#include "net/arp.h"
#include "net/eth.h"

CapturedFrames captured;

namespace {
// The listener callback has no context argument and uses this pointer unchecked, so events may
// arrive only while a test is set up.
TcpTest *current = nullptr;

// A frame arrives in pieces: writes with a length append to pending, and a write of length 0
// closes the frame. Writes of 14, 40 and 0 bytes give one 54-byte entry. A refused write returns 0
// and leaves pending as it was.
uint16_t capture_driver(uint8_t, void *data, uint16_t length, uint8_t call, uint8_t)
{
    if (call != DRV_CALL_WRITE || captured.refuse)
        return 0;
    if (length != 0) {
        const auto *p = static_cast<const uint8_t *>(data);
        captured.pending.insert(captured.pending.end(), p, p + length);
        return length;
    }
    // The result counts padding to the 60-byte Ethernet minimum, but the stored frame stays
    // unpadded: 54 bytes are reported as 60 and kept as 54.
    uint16_t sent = uint16_t(captured.pending.size() < 60 ? 60 : captured.pending.size());
    captured.frames.push_back(captured.pending);
    captured.pending.clear();
    return sent;
}

void sink_task(TaskEntry *) {}  // leaves its messages for the test to read

const TaskConfig test_tasks[] = {
    {"ARP", arp_task, 69, 1, 0, 0},
    {"TCP", tcp_task, 69, START_DELAY_NONE, 0, 0},
    {"maintenace", sink_task, 37, START_DELAY_NONE, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0},
};
const uint8_t test_start_list[] = {CONFIG_NUMBER, 'A', 'T', 'm', 0, 0};

int recording_listener(int8_t socket, uint8_t event, uint8_t *pointer, uint16_t value)
{
    Event e{socket, event, value, {}};
    // Bytes are copied because the record outlives the callback. For events other than data, a
    // non-null pointer must have four readable bytes, whatever value says.
    if (event == TCP_EVENT_DATA && pointer != nullptr)
        e.data.assign(pointer, pointer + value);
    else if (pointer != nullptr)
        e.data.assign(pointer, pointer + 4);
    // Recorded before the script runs, so on_event already finds its own event at the end of the
    // list.
    current->events.push_back(e);
    return current->on_event ? current->on_event(socket, event, pointer, value) : 0;
}

void put16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(Bytes &b, uint32_t v)
{
    put16(b, uint16_t(v >> 16));
    put16(b, uint16_t(v));
}
uint16_t be16(const Bytes &b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
uint32_t be32(const Bytes &b, size_t at) { return uint32_t(be16(b, at)) << 16 | be16(b, at + 2); }

// The 12 bytes TCP adds to its checksum: both addresses, a zero, protocol 6 and the length of
// header plus data. The even size keeps the segment's 16-bit words aligned in the sum.
Bytes pseudo_header(const Ip &source, const Ip &destination, size_t length)
{
    Bytes p(source.begin(), source.end());
    p.insert(p.end(), destination.begin(), destination.end());
    p.push_back(0);
    p.push_back(6);
    put16(p, uint16_t(length));
    return p;
}
}  // namespace

Bytes segment_bytes(const Segment &s, const Ip &source, const Ip &destination)
{
    Bytes b;
    put16(b, s.source_port);
    put16(b, s.destination_port);
    put32(b, s.seq);
    put32(b, s.ack);
    // Options are padded to whole 32-bit words: 5 option bytes take 8, giving a header of 28 and
    // an offset byte of 0x70. More than 40 option bytes would not fit the four-bit offset.
    size_t header = 20 + (s.options.size() + 3) / 4 * 4;
    b.push_back(uint8_t(header / 4 << 4));
    b.push_back(s.flags);
    put16(b, s.window);
    put16(b, 0);
    put16(b, 0);
    b.insert(b.end(), s.options.begin(), s.options.end());
    b.resize(header, 0);
    b.insert(b.end(), s.data.begin(), s.data.end());
    Bytes all = pseudo_header(source, destination, b.size());
    all.insert(all.end(), b.begin(), b.end());
    uint16_t checksum = uint16_t(~ref_sum(all));
    b[16] = uint8_t(checksum >> 8);
    b[17] = uint8_t(checksum);
    return b;
}

void fix_checksum(Bytes &b, const Ip &source, const Ip &destination)
{
    // Cut segments may end before the checksum field at bytes 16 and 17; those are left unchanged.
    if (b.size() < 18)
        return;
    // The old checksum must be zeroed first, or it would be counted in the new sum.
    b[16] = b[17] = 0;
    Bytes all = pseudo_header(source, destination, b.size());
    all.insert(all.end(), b.begin(), b.end());
    uint16_t checksum = uint16_t(~ref_sum(all));
    b[16] = uint8_t(checksum >> 8);
    b[17] = uint8_t(checksum);
}

Bytes ip_header(const Ip &source, const Ip &destination, uint16_t payload_length)
{
    Bytes h = {0x45, 0};
    put16(h, uint16_t(20 + payload_length));
    put16(h, 0x1234);
    put16(h, 0);
    h.push_back(64);
    h.push_back(6);
    put16(h, 0);
    h.insert(h.end(), source.begin(), source.end());
    h.insert(h.end(), destination.begin(), destination.end());
    uint16_t checksum = uint16_t(~ref_sum(h));
    h[10] = uint8_t(checksum >> 8);
    h[11] = uint8_t(checksum);
    return h;
}

// A test may call this again midway. The events list and both sequence counters are not reset here
// and carry over.
void TcpTest::SetUp()
{
    FirmwareTest::SetUp();
    current = this;
    captured = CapturedFrames{};
    heap_init(heap_config_table, heap_area);
    task_table_build(test_tasks, test_start_list, 1);
    eth_interface = drv_take_entry(capture_driver, 1);
    for (int i = 0; i < 4; ++i) {
        network_params.ip_address[i] = DEVICE_IP[i];
        network_params.subnet_mask[i] = DEVICE_MASK[i];
    }
    network_params.mac_address[0] = 0x02;
    network_params.mac_address[5] = 0x03;
    // The ARP task's first run takes its table; then both peers are known, as they are
    // once they have sent anything.
    timer_tick();
    task_scheduler_pass();
    ASSERT_NE(arp_table, nullptr);
    // Undoes the warm-up tick, so test time starts at zero.
    kernel_ticks = 0;
    learn_peers();
}

void TcpTest::learn_peers()
{
    const uint8_t peer_mac[6] = {0x02, 0, 0, 0, 0, 0x10};
    const uint8_t other_mac[6] = {0x02, 0, 0, 0, 0, 0x11};
    arp_learn(PEER_IP.data(), peer_mac, ARP_FLAG_TEMPORARY);
    arp_learn(OTHER_PEER_IP.data(), other_mac, ARP_FLAG_TEMPORARY);
}

void TcpTest::forget_peers() { arp_flush(); }

void TcpTest::TearDown()
{
    current = nullptr;
    FirmwareTest::TearDown();
}

void TcpTest::deliver(const Segment &s, const Ip &source)
{
    Bytes segment = segment_bytes(s, source, DEVICE_IP);
    deliver_bytes(segment, uint16_t(segment.size()), source);
}

void TcpTest::deliver_bytes(const Bytes &segment, uint16_t ip_payload, const Ip &source)
{
    // The datagram as the Ethernet task hands it over: header and payload in one buffer,
    // the payload exactly as long as the datagram says (ASan sees any read past it).
    Bytes datagram = ip_header(source, DEVICE_IP, ip_payload);
    datagram.insert(datagram.end(), segment.begin(), segment.end());
    // The header and the length argument carry the same number; a test that needs them to disagree
    // calls tcp_input itself.
    tcp_input(datagram.data() + 20, datagram.data(), ip_payload);
}

std::vector<Segment> TcpTest::sent()
{
    std::vector<Segment> out;
    for (const Bytes &f : captured.frames) {
        // 54 is 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP. The size test comes first because
        // the reads after it are unchecked.
        if (f.size() < 54 || be16(f, 12) != 0x0800 || f[23] != 6)
            continue;  // ARP requests and other protocols
        Segment s;
        const size_t ip = 14, tcp = 34;
        s.tos = f[ip + 1];
        s.ttl = f[ip + 8];
        for (int i = 0; i < 4; ++i)
            s.destination[i] = f[ip + 16 + i];
        s.source_port = be16(f, tcp);
        s.destination_port = be16(f, tcp + 2);
        s.seq = be32(f, tcp + 4);
        s.ack = be32(f, tcp + 8);
        s.header_length = uint8_t((f[tcp + 12] >> 4) * 4);
        s.flags = f[tcp + 13];
        s.window = be16(f, tcp + 14);
        // The end comes from the IP total length, not the frame size, so trailing padding is not
        // taken for data: a total of 44 ends at 58.
        size_t end = ip + be16(f, ip + 2);
        s.options.assign(f.begin() + long(tcp + 20), f.begin() + long(tcp + s.header_length));
        s.data.assign(f.begin() + long(tcp + s.header_length), f.begin() + long(end));
        Bytes segment(f.begin() + long(tcp), f.begin() + long(end));
        Ip source;
        for (int i = 0; i < 4; ++i)
            source[i] = f[ip + 12 + i];
        Bytes all = pseudo_header(source, s.destination, segment.size());
        all.insert(all.end(), segment.begin(), segment.end());
        // Summed with its checksum in place, an intact segment gives 0xFFFF.
        s.checksum_ok = ref_sum(all) == 0xFFFF;
        out.push_back(s);
    }
    captured.frames.clear();
    return out;
}

void TcpTest::seconds(int n)
{
    for (int i = 0; i < n * TCP_POLL_PERIOD; ++i) {
        timer_tick();
        task_scheduler_pass();
    }
}

// Any captured frame ends the wait, ARP requests included. Empty the list with sent() first, since
// a leftover frame gives 1.
int TcpTest::seconds_until_sent(int limit)
{
    for (int i = 1; i <= limit; ++i) {
        seconds(1);
        if (!captured.frames.empty())
            return i;
    }
    return -1;
}

int8_t TcpTest::new_socket(uint16_t idle) { return tcp_get_socket(0x08, idle, recording_listener); }

int8_t TcpTest::listener_on(uint16_t port, uint16_t idle)
{
    int8_t s = new_socket(idle);
    EXPECT_EQ(tcp_listen(s, port, 0), s);
    return s;
}

int8_t TcpTest::accept_connection(uint16_t idle, uint16_t window, Bytes options)
{
    int8_t s = listener_on(SERVER_PORT, idle);
    Segment syn;
    syn.seq = peer_seq;
    syn.flags = TCP_SYN;
    syn.window = window;
    syn.options = options;
    deliver(syn);
    // A SYN uses up one sequence number, so 1000 becomes 1001; the device's SYN is counted the
    // same way below.
    ++peer_seq;
    std::vector<Segment> out = sent();
    EXPECT_EQ(out.size(), 1u);
    if (out.empty())
        return s;
    device_seq = out[0].seq + 1;
    Segment ack;
    ack.seq = peer_seq;
    ack.ack = device_seq;
    ack.flags = TCP_ACK;
    ack.window = window;
    deliver(ack);
    EXPECT_EQ(sock(s)->state, TCP_STATE_ESTABLISHED);
    // Drops the handshake's events, so tests see only what follows.
    events.clear();
    return s;
}

void TcpTest::peer_sends(int8_t socket, const Bytes &data)
{
    Segment d;
    d.seq = peer_seq;
    // Taken from the socket rather than device_seq, so it also covers output the fixture did not
    // count.
    d.ack = sock(socket)->snd_nxt;
    d.flags = TCP_ACK | TCP_PSH;
    d.data = data;
    deliver(d);
    peer_seq += uint32_t(data.size());
}

void TcpTest::peer_acks(uint16_t window)
{
    Segment a;
    a.seq = peer_seq;
    a.ack = device_seq;
    a.flags = TCP_ACK;
    a.window = window;
    deliver(a);
}

uint16_t TcpTest::app_send(int8_t socket, const Bytes &data)
{
    // tcp_send gets a buffer with header room in front of the data, while the length passed counts
    // the data alone.
    Bytes buffer(TCP_HEADER_LENGTH);
    buffer.insert(buffer.end(), data.begin(), data.end());
    uint16_t r = tcp_send(socket, buffer.data(), uint16_t(data.size()), TCP_PSH);
    // Advances by the full size whatever tcp_send returned, so a following peer_acks covers all of
    // these bytes.
    device_seq += uint32_t(data.size());
    return r;
}

std::vector<Event> TcpTest::events_of(uint8_t event) const
{
    std::vector<Event> out;
    for (const Event &e : events)
        if (e.event == event)
            out.push_back(e);
    return out;
}
