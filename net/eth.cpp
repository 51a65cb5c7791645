// Ethernet II dispatch (no 802.1Q tags, no 802.3 length field) and the statistics counters.
// Frames are handled in place in the controller's receive buffer, one at a time, in the
// order they arrived; every reply a handler sends goes out within the same run.
#include "net/eth.h"

#include "app/params.h"
#include "kernel/task.h"
#include "net/arp.h"
#include "net/ip.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "sim/emac.h"

QueueHandle eth_interface;

const char eth_statistic_names[ETH_STAT_COUNT][ETH_STAT_NAME_SIZE] = {
    "Total Rx frames", "Rx overruns",        "Rx ARP",          "Rx ICMP",
    "Rx UDP",          "Rx TCP",             "Rx checksum errors", "Rx other protocols",
    "Foreign Rx ARP",  "Foreign Rx ICMP",    "Foreign Rx UDP",  "Foreign Rx TCP",
    "Total Tx frames", "ARP sent",           "ICMP sent",       "UDP sent",
    "TCP sent",        "Other events",
};

namespace {
struct EthStatistics {
    uint32_t counters[ETH_STAT_COUNT];  // wrap at 2^32
};
EthStatistics statistics;

constexpr uint16_t IP_MIN_HEADER_LENGTH = 20;
constexpr uint16_t IP_PROTOCOL_OFFSET = ETH_HEADER_LENGTH + 9;

void eth_start()
{
    // The parameters must be in place before anything reads the MAC or the addresses.
    app_load_network_parameters();
    EthernetConfig config{};
    config.interface_id = 1;
    config.flags = network_params.flags;
    config.rx_buffer_size = ETH_RX_BUFFER_SIZE;
    config.tx_buffer_size = ETH_TX_BUFFER_SIZE;
    config.owner_task = 'E';
    for (int i = 0; i < 6; ++i)
        config.mac_address[i] = network_params.mac_address[i];
    config.spare_byte = 12;
    config.spare_word = 0;
    eth_interface = drv_open(DRV_ETHERNET, 0, &config);
}

void take_frames(uint8_t event)
{
    for (;;) {
        EthernetFrame frame{};
        uint8_t buffer = eth_rx_next(event, &frame);
        if (buffer == ETH_NO_FRAME)
            return;
        eth_dispatch(&frame);
        drv_release_rx_buffer(eth_interface, buffer);
    }
}
}  // namespace

void eth_reset_state()
{
    eth_interface = 0;
    statistics = EthStatistics{};
}

void eth_task(TaskEntry *self)
{
    // Opened on the first run; a failed open is tried again on the next one.
    if (eth_interface == 0)
        eth_start();
    QueueHandle queue = self->queue_handle;
    if (queue == 0 || queue == 0xFF)
        return;
    uint8_t header[MESSAGE_HEADER_LENGTH];
    while (drv_read(queue, header, sizeof header) == sizeof header) {
        uint8_t source = header[MSG_SOURCE];
        if (source != TASK_SOURCE_INTERRUPT) {
            if (source != TASK_SOURCE_TIMER)
                drv_read_content(queue, header[MSG_LENGTH_OR_EVENT], nullptr, 0);
            continue;
        }
        take_frames(header[MSG_LENGTH_OR_EVENT]);
    }
}

void eth_dispatch(EthernetFrame *frame)
{
    if (frame->data == nullptr || frame->length < ETH_HEADER_LENGTH)
        return;
    uint8_t *data = frame->data;
    // Only the IPv4 family (0x08xx) is looked at; anything else is released uncounted.
    if (data[12] != 0x08)
        return;
    if (data[13] == 0x06 && arp_input(frame))
        return;
    uint16_t total_length = 0;
    uint16_t header_length = ip_input(frame, &total_length);
    if (header_length == 0)
        return;
    // IP checks the total length against the frame, not against its own header length;
    // a total below the header length would make the payload length wrap.
    if (header_length < IP_MIN_HEADER_LENGTH || total_length < header_length ||
        ETH_HEADER_LENGTH + uint32_t(total_length) > frame->length)
        return;
    uint8_t *ip_header = data + ETH_HEADER_LENGTH;
    uint8_t *payload = ip_header + header_length;
    // Taken from the IP total length, so the padding of a short frame is left out.
    uint16_t payload_length = uint16_t(total_length - header_length);
    switch (data[IP_PROTOCOL_OFFSET]) {
    case IP_PROTOCOL_ICMP:
        icmp_input(payload, ip_header, payload_length);
        break;
    case IP_PROTOCOL_TCP:
        tcp_input(payload, ip_header, payload_length);
        break;
    case IP_PROTOCOL_UDP:
        udp_input(header_length, ip_header);
        break;
    default:
        // Already counted as another protocol by IP input.
        break;
    }
}

void eth_count(EthStatistic index)
{
    if (index >= ETH_STAT_COUNT)
        return;
    ++statistics.counters[index];
    if (index <= ETH_STAT_FOREIGN_RX_TCP)
        ++statistics.counters[ETH_STAT_TOTAL_RX_FRAMES];
    else if (index <= ETH_STAT_TCP_SENT)
        ++statistics.counters[ETH_STAT_TOTAL_TX_FRAMES];
}

void eth_count_rx_protocol(uint8_t protocol_and_flag)
{
    bool foreign = (protocol_and_flag & ETH_RX_FOREIGN) != 0;
    switch (protocol_and_flag & 0x7F) {
    case IP_PROTOCOL_ICMP:
        eth_count(foreign ? ETH_STAT_FOREIGN_RX_ICMP : ETH_STAT_RX_ICMP);
        break;
    case IP_PROTOCOL_UDP:
        eth_count(foreign ? ETH_STAT_FOREIGN_RX_UDP : ETH_STAT_RX_UDP);
        break;
    case IP_PROTOCOL_TCP:
        eth_count(foreign ? ETH_STAT_FOREIGN_RX_TCP : ETH_STAT_RX_TCP);
        break;
    default:
        ++statistics.counters[ETH_STAT_RX_OTHER_PROTOCOLS];
        ++statistics.counters[ETH_STAT_TOTAL_RX_FRAMES];
        break;
    }
}

void eth_count_tx_protocol(uint8_t protocol)
{
    switch (protocol) {
    case IP_PROTOCOL_ICMP:
        eth_count(ETH_STAT_ICMP_SENT);
        break;
    case IP_PROTOCOL_TCP:
        eth_count(ETH_STAT_TCP_SENT);
        break;
    case IP_PROTOCOL_UDP:
        eth_count(ETH_STAT_UDP_SENT);
        break;
    default:
        ++statistics.counters[ETH_STAT_TOTAL_TX_FRAMES];
        break;
    }
}

uint32_t eth_get_statistic(EthStatistic index)
{
    return index < ETH_STAT_COUNT ? statistics.counters[index] : 0;
}

void eth_reset_statistics() { statistics = EthStatistics{}; }
