/*
 * Builds Ethernet frames byte by byte, hands them straight to the network stack and records what
 * the stack transmits. Sent data passes through test_nic_driver into the global nic, so a test
 * calls dispatch, a send function or advance and then reads nic.sent. start_stack has to run
 * first, because it resets nic and sets up the heap, the tasks, the driver entry and the device
 * addresses. Messages for the idle tasks pile up in their queues until take_messages drains them.
 */
#include "net_fixture.h"

#include "app/params.h"
#include "kernel/heap.h"
#include "kernel/task.h"
#include "net/arp.h"
#include "net/eth.h"
#include "net/ip.h"
#include "net/udp.h"

TestNic nic;

namespace {
uint16_t test_nic_driver(uint8_t, void *data, uint16_t length, uint8_t call, uint8_t)
{
    if (call != DRV_CALL_WRITE)
        return 0;
    // A refused write returns 0 and leaves earlier pieces in pending; just the counter changes.
    if (nic.refuse) {
        ++nic.writes_refused;
        return 0;
    }
    // Data writes collect pieces and a write of length 0 ends the frame: writes of 42, 31 and 0
    // bytes record one frame of 73 bytes in 2 pieces.
    if (length != 0) {
        const auto *p = static_cast<const uint8_t *>(data);
        nic.pending.insert(nic.pending.end(), p, p + length);
        ++nic.pending_pieces;
        return length;
    }
    // The result is raised to the Ethernet minimum of 60, but the recorded bytes stay unpadded: a
    // 42-byte ARP frame returns 60 and is stored as 42 bytes.
    uint16_t sent = uint16_t(nic.pending.size() < 60 ? 60 : nic.pending.size());
    nic.sent.push_back({nic.pending, nic.pending_pieces, kernel_ticks});
    nic.pending.clear();
    nic.pending_pieces = 0;
    return sent;
}

void sink_task(TaskEntry *) {}  // leaves its messages for the test to read

const TaskConfig test_tasks[] = {
    {"ARP", arp_task, 69, 1, 0, 0},
    {"TCP", sink_task, 69, START_DELAY_NONE, 0, 0},
    {"app", sink_task, 69, START_DELAY_NONE, 0, 0},
    {"maintenace", sink_task, 37, START_DELAY_NONE, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0},
};
const uint8_t test_start_list[] = {CONFIG_NUMBER, 'A', 'T', 'a', 'm', 0, 0};

void put16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
template <size_t N> void append(Bytes &b, const std::array<uint8_t, N> &a)
{
    b.insert(b.end(), a.begin(), a.end());
}
}  // namespace

Bytes arp_frame(uint16_t operation, const Mac &sender_mac, const Ip &sender_ip,
                const Ip &target_ip, const Mac &target_mac, const Mac &destination)
{
    Bytes f;
    append(f, destination);
    append(f, sender_mac);
    put16(f, 0x0806);
    put16(f, 1);
    put16(f, 0x0800);
    f.push_back(6);
    f.push_back(4);
    put16(f, operation);
    append(f, sender_mac);
    append(f, sender_ip);
    append(f, target_mac);
    append(f, target_ip);
    return f;
}

Bytes ipv4_frame(const Ipv4 &d)
{
    Bytes f;
    append(f, d.destination_mac);
    append(f, d.source_mac);
    put16(f, 0x0800);
    Bytes h;
    // Version 4 sits above the header length in 32-bit words: 4 option bytes give (20 + 4) / 4 =
    // 6, so 0x46. The options must therefore come in multiples of 4, at most 40 bytes.
    h.push_back(uint8_t(0x40 | ((20 + d.options.size()) / 4)));
    h.push_back(0);
    put16(h, uint16_t(20 + d.options.size() + d.payload.size()));
    put16(h, d.identification);
    put16(h, d.flags_fragment);
    h.push_back(d.ttl);
    h.push_back(d.protocol);
    // The checksum field must be zero while the header is summed; the complement replaces it
    // below.
    put16(h, 0);
    append(h, d.source);
    append(h, d.destination);
    h.insert(h.end(), d.options.begin(), d.options.end());
    uint16_t checksum = uint16_t(~ref_sum(h));
    h[10] = uint8_t(checksum >> 8);
    h[11] = uint8_t(checksum);
    f.insert(f.end(), h.begin(), h.end());
    f.insert(f.end(), d.payload.begin(), d.payload.end());
    return f;
}

Bytes icmp_echo(uint8_t type, uint16_t identifier, uint16_t sequence, const Bytes &data)
{
    Bytes m = {type, 0, 0, 0};
    put16(m, identifier);
    put16(m, sequence);
    m.insert(m.end(), data.begin(), data.end());
    uint16_t checksum = uint16_t(~ref_sum(m));
    m[2] = uint8_t(checksum >> 8);
    m[3] = uint8_t(checksum);
    return m;
}

Bytes udp_datagram(const Ip &source, const Ip &destination, uint16_t source_port,
                   uint16_t destination_port, const Bytes &data, bool with_checksum)
{
    Bytes u;
    put16(u, source_port);
    put16(u, destination_port);
    put16(u, uint16_t(8 + data.size()));
    put16(u, 0);
    u.insert(u.end(), data.begin(), data.end());
    if (with_checksum) {
        Bytes pseudo;
        append(pseudo, source);
        append(pseudo, destination);
        put16(pseudo, 17);
        put16(pseudo, uint16_t(u.size()));
        // The pseudo-header is summed first and carried into the sum over the datagram, so it is
        // covered without being sent.
        uint16_t checksum = uint16_t(~ref_sum(u, ref_sum(pseudo)));
        // A zero field means "no checksum" in UDP, so a computed 0 is sent as its ones' complement
        // equal.
        if (checksum == 0)
            checksum = 0xFFFF;
        u[6] = uint8_t(checksum >> 8);
        u[7] = uint8_t(checksum);
    }
    return u;
}

Bytes udp_frame(uint16_t source_port, uint16_t destination_port, const Bytes &data,
                const Ip &destination)
{
    Ipv4 d;
    d.protocol = 17;
    d.destination = destination;
    if (destination != DEVICE_IP)
        d.destination_mac = BROADCAST_MAC_ADDRESS;
    d.payload = udp_datagram(d.source, destination, source_port, destination_port, data);
    return ipv4_frame(d);
}

void dispatch(Bytes bytes)
{
    // Exactly sized, so that the sanitizers see any access past the frame.
    std::vector<uint8_t> buffer(bytes);
    EthernetFrame frame{uint16_t(buffer.size()), buffer.data()};
    if (frame.length < 14 || frame.data[12] != 0x08)
        return;
    // An ARP frame for which arp_input returns false goes on to ip_input.
    if (frame.data[13] == 0x06 && arp_input(&frame))
        return;
    uint16_t total = 0;
    uint16_t header_length = ip_input(&frame, &total);
    if (header_length == 0)
        return;
    uint8_t *ip = frame.data + 14;
    switch (ip[9]) {
    case 1:
        // The length comes from total, not from the frame, so bytes after the IP datagram are not
        // counted.
        icmp_input(ip + header_length, ip, uint16_t(total - header_length));
        break;
    case 17:
        udp_input(header_length, ip);
        break;
    default:
        break;
    }
}

Bytes slice(const Bytes &f, size_t offset, size_t length)
{
    return Bytes(f.begin() + long(offset), f.begin() + long(offset + length));
}

std::vector<Bytes> take_messages(char letter)
{
    std::vector<Bytes> messages;
    TaskEntry *t = task_find(uint8_t(letter));
    if (t == nullptr)
        return messages;
    uint8_t header[MESSAGE_HEADER_LENGTH];
    while (drv_read(t->queue_handle, header, sizeof header) == sizeof header) {
        Bytes m(header, header + sizeof header);
        // In timer and interrupt messages this header byte is an event, not a length; reading
        // content for them would eat into the next message.
        if (header[MSG_SOURCE] != TASK_SOURCE_TIMER && header[MSG_SOURCE] != TASK_SOURCE_INTERRUPT) {
            uint8_t content[255];
            uint16_t n = drv_read(t->queue_handle, content, header[MSG_LENGTH_OR_EVENT]);
            m.insert(m.end(), content, content + n);
        }
        messages.push_back(m);
    }
    return messages;
}

void NetTest::SetUp()
{
    FirmwareTest::SetUp();
    start_stack(test_tasks, test_start_list);
}

void NetTest::start_stack(const TaskConfig *tasks, const uint8_t *start_list)
{
    nic = TestNic{};
    heap_init(heap_config_table, heap_area);
    task_table_build(tasks, start_list, 2);
    eth_interface = drv_take_entry(test_nic_driver, 'N');
    ASSERT_NE(eth_interface, 0);
    network_params = NetworkParameters{};
    for (int i = 0; i < 6; ++i)
        network_params.mac_address[i] = DEVICE_MAC[i];
    for (int i = 0; i < 4; ++i) {
        network_params.ip_address[i] = DEVICE_IP[i];
        network_params.subnet_mask[i] = DEVICE_MASK[i];
        network_params.default_gateway[i] = GATEWAY_IP[i];
    }
    // The addresses must be in place before this first scheduler pass.
    advance(1);  // the ARP task's first run takes its table
    ASSERT_NE(arp_table, nullptr);
}

void NetTest::advance(uint32_t ticks)
{
    // One pass per tick lets timeouts inside the span run at their own tick, which SentFrame then
    // records.
    for (uint32_t i = 0; i < ticks; ++i) {
        timer_tick();
        task_scheduler_pass();
    }
}

uint32_t NetTest::now() { return kernel_ticks; }
