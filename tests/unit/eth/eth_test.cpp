// The task "Eth": opening the interface on its first run, taking frames for interrupt
// events and releasing them, and the statistics counters with their rules.
#include "emac/emac_fixture.h"

#include "app/params.h"

namespace {
// These tests drive the task from outside. tick() gives it its first run, which loads the
// parameters and opens the interface, and later work reaches it as frames or as events to 'E'.
// Results are read from the registers, the counters and the globals, so a test that leaves out
// tick() works with a closed interface.
class EthTaskTest : public DeviceTest {
protected:
    // Passes a frame in through the simulator's control call and returns its verdict, 1 for taken
    // and 0 for refused. The length travels by address as 16 bits, so a frame must stay below
    // 65536 bytes. The cast is there because SimArgs wants a pointer to non-const data.
    static int32_t frame_input(const Bytes &frame)
    {
        uint16_t length = uint16_t(frame.size());
        SimArgs args{&length, const_cast<uint8_t *>(frame.data()), 0};
        sim_control(SIM_FRAME_INPUT, &args);
        return args.result;
    }

    static void expect_all_counters_zero()
    {
        // EXPECT rather than ASSERT lets the loop go on, so one run names all the counters that
        // moved.
        for (EthStatistic s = 0; s < ETH_STAT_COUNT; ++s)
            EXPECT_EQ(eth_get_statistic(s), 0u) << eth_statistic_names[s];
    }
};

TEST_F(EthTaskTest, first_run_loads_the_parameters_and_opens_the_interface)
{
    EXPECT_EQ(eth_interface, 0);
    tick();
    ASSERT_NE(eth_interface, 0);
    // Handles count from 1, which leaves 0 free to mean "not open"; the table entry is therefore
    // at handle - 1.
    EXPECT_EQ(drv_table[eth_interface - 1].driver, eth_driver);
    EXPECT_EQ(drv_table[eth_interface - 1].id, 1);
    EXPECT_NE(network_params.flags & 0x0004, 0);  // loaded
    // Each station address register holds two bytes, the earlier one in its low half, and sa2
    // holds the first pair. The array puts them back into the order of network_params.mac_address.
    uint8_t mac[6] = {uint8_t(emac_regs.sa2), uint8_t(emac_regs.sa2 >> 8),
                      uint8_t(emac_regs.sa1), uint8_t(emac_regs.sa1 >> 8),
                      uint8_t(emac_regs.sa0), uint8_t(emac_regs.sa0 >> 8)};
    EXPECT_EQ(Bytes(mac, mac + 6), Bytes(network_params.mac_address, network_params.mac_address + 6));
    // The mask drops bit 0, whose state depends on the heartbeat's phase. The rest must be exactly
    // bits 1, 2 and 5: 0x02 + 0x04 + 0x20 = 0x26.
    EXPECT_EQ(led_latch() & 0xFE, 0x26u);  // pin 0 is the heartbeat
}

TEST_F(EthTaskTest, an_interface_that_could_not_be_opened_is_opened_on_a_later_run)
{
    // Take the one spare driver entry before the task's first run.
    QueueHandle taken = drv_take_entry(queue_driver, 'z');
    // Must stop the test on 0: the entry is cleared further down at taken - 1, which would then
    // lie before the table.
    ASSERT_NE(taken, 0);
    tick();
    EXPECT_EQ(eth_interface, 0);
    // Overwriting the entry with an empty one gives it back. The event and the pass then make the
    // task run again, and that run has to retry the opening.
    drv_table[taken - 1] = DriverEntry{};
    task_send_event('E', 0x01);
    task_scheduler_pass();
    EXPECT_NE(eth_interface, 0);
}

TEST_F(EthTaskTest, frame_input_before_the_interface_is_open_is_refused)
{
    // The same 42-byte frame is accepted in the next test after tick(), so the closed interface is
    // the only reason for the 0 here.
    EXPECT_EQ(frame_input(make_frame(BROADCAST_MAC, PEER_MAC, 0x0806, 42)), 0);
}

TEST_F(EthTaskTest, frame_input_accepts_a_broadcast_and_refuses_13_bytes)
{
    tick();
    // An Ethernet header takes 6 + 6 + 2 = 14 bytes, so 13 is the longest frame that cannot hold
    // one. The 42 bytes below are that header plus a 28-byte ARP packet.
    EXPECT_EQ(frame_input(make_frame(BROADCAST_MAC, PEER_MAC, 0x0806, 13)), 0);
    EXPECT_EQ(frame_input(make_frame(BROADCAST_MAC, PEER_MAC, 0x0806, 42)), 1);
    // The passes after the input ran the task: the buffer is back.
    EXPECT_EQ(emac_regs.rx_consume_index, emac_regs.rx_produce_index);
    EthernetFrame frame{};
    // Asks the ring directly: with the consume index level with the produce index there is nothing
    // left to hand out.
    EXPECT_EQ(eth_rx_next(ETH_EVENT_FRAME_RECEIVED, &frame), ETH_NO_FRAME);
}

TEST_F(EthTaskTest, frames_outside_the_ipv4_family_are_released_without_counting)
{
    tick();
    // IPv6, an 802.3 length field, and a 0x08xx type that is neither IPv4 nor ARP.
    for (uint16_t type : {uint16_t(0x86DD), uint16_t(0x0040), uint16_t(0x0842)}) {
        // 0x0842 shares its high byte with IPv4 (0x0800) and ARP (0x0806), so looking at that byte
        // alone would not sort it out. Each frame must be accepted at the input and still be
        // released by the task, or the ring would fill up.
        ASSERT_EQ(frame_input(make_frame(BROADCAST_MAC, PEER_MAC, type, 60)), 1);
        EXPECT_EQ(emac_regs.rx_consume_index, emac_regs.rx_produce_index) << type;
    }
    expect_all_counters_zero();
}

TEST_F(EthTaskTest, two_frames_signalled_by_one_event_are_both_taken_in_one_run)
{
    tick();
    // With interrupts off no event is raised, so both frames pile up in the ring until the single
    // event sent by hand below.
    emac_regs.int_enable = 0;  // the frames arrive without interrupts
    ASSERT_EQ(receive(make_frame(BROADCAST_MAC, PEER_MAC, 0x86DD, 60)), 1);
    ASSERT_EQ(receive(make_frame(BROADCAST_MAC, PEER_MAC, 0x86DD, 61)), 1);
    emac_regs.int_enable = 0x0F;
    // Saved before the run so that the step can be measured. The ring has four places and the
    // index wraps: from 3, two frames lead to (3 + 2) % 4 = 1.
    uint32_t consume = emac_regs.rx_consume_index;
    task_send_event('E', ETH_EVENT_FRAME_RECEIVED);
    task_scheduler_pass();
    EXPECT_EQ(emac_regs.rx_consume_index, (consume + 2) % 4);
    EXPECT_EQ(emac_regs.rx_consume_index, emac_regs.rx_produce_index);
}

TEST_F(EthTaskTest, messages_with_content_are_skipped_whole)
{
    tick();
    emac_regs.int_enable = 0;
    ASSERT_EQ(receive(make_frame(BROADCAST_MAC, PEER_MAC, 0x86DD, 60)), 1);
    emac_regs.int_enable = 0x0F;
    // A message from a task, with three content bytes, then the event.
    const uint8_t message[] = {0, 0, 'E', 'a', 3, ETH_EVENT_FRAME_RECEIVED, 0, 0};
    // The fifth byte, 3, announces the content, and the first content byte equals the frame event.
    // A reader that stepped over the five header bytes only would go on in the middle of the
    // message and lose its place for the event behind it.
    ASSERT_EQ(drv_write(INTERNAL_ROUTE, message, sizeof message), sizeof message);
    task_send_event('E', ETH_EVENT_FRAME_RECEIVED);
    task_scheduler_pass();
    EXPECT_EQ(emac_regs.rx_consume_index, emac_regs.rx_produce_index);
    expect_all_counters_zero();
    uint8_t rest[5];
    // Five bytes is the size of a message header; reading 0 of them shows that the queue was
    // emptied to the last byte.
    EXPECT_EQ(drv_read(task_find('E')->queue_handle, rest, sizeof rest), 0);
}

TEST_F(EthTaskTest, an_unknown_event_counts_other_events_only)
{
    tick();
    task_send_event('E', 0xDB);
    task_scheduler_pass();
    // Checks the whole table, so it also shows that this counter raises neither the received nor
    // the sent total.
    for (EthStatistic s = 0; s < ETH_STAT_COUNT; ++s)
        EXPECT_EQ(eth_get_statistic(s), s == ETH_STAT_OTHER_EVENTS ? 1u : 0u) << int(s);
}

// An echo request from the gateway's address, as the peer sends it: ICMP of `icmp_length`
// bytes to the device's factory address.
Bytes echo_request_frame(uint16_t icmp_length, uint16_t identifier)
{
    // The ICMP part needs at least 8 bytes, because its header is written without a length check.
    const uint8_t peer_ip[4] = {192, 168, 0, 1};
    const uint8_t device_ip[4] = {192, 168, 0, 3};
    // The Internet checksum: 16-bit words, high byte first, added and complemented. An odd last
    // byte counts as the high half of a word padded with 0, which the 1501-byte request relies on.
    auto sum = [](const uint8_t *p, size_t n) {
        uint32_t s = 0;
        for (size_t i = 0; i < n; i += 2)
            s += uint32_t(p[i]) << 8 | (i + 1 < n ? p[i + 1] : 0);
        // Folding once may leave a new carry: 0x2FFFE becomes 0xFFFE + 2 = 0x10000 and only the
        // second round gives 1.
        while (s >> 16)
            s = (s & 0xFFFF) + (s >> 16);
        return uint16_t(~s);
    };
    // 34 is the 14-byte Ethernet header plus the 20-byte IP header.
    Bytes f = make_frame(network_params.mac_address, PEER_MAC, 0x0800, 34u + icmp_length, 0x61);
    uint8_t *ip = f.data() + 14;
    const uint16_t total = uint16_t(20 + icmp_length);
    const uint8_t header[20] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0x40, 0,
                                64, 1, 0, 0,
                                peer_ip[0], peer_ip[1], peer_ip[2], peer_ip[3],
                                device_ip[0], device_ip[1], device_ip[2], device_ip[3]};
    std::memcpy(ip, header, sizeof header);
    // The checksum bytes 10 and 11 are still 0 here, as the sum requires; filling them in earlier
    // would spoil it.
    const uint16_t ip_sum = sum(ip, 20);
    ip[10] = uint8_t(ip_sum >> 8);
    ip[11] = uint8_t(ip_sum);
    uint8_t *icmp = ip + 20;
    icmp[0] = 8;
    icmp[1] = 0;
    icmp[2] = icmp[3] = 0;
    icmp[4] = uint8_t(identifier >> 8);
    icmp[5] = uint8_t(identifier);
    icmp[6] = 0;
    icmp[7] = 1;
    // Comes last because the sum covers the identifier, the sequence number and the data, with its
    // own field still 0.
    const uint16_t icmp_sum = sum(icmp, icmp_length);
    icmp[2] = uint8_t(icmp_sum >> 8);
    icmp[3] = uint8_t(icmp_sum);
    return f;
}

TEST_F(EthTaskTest, an_echo_reply_goes_out_whole_or_not_at_all)
{
    std::string path = ::testing::TempDir() + "eth-big-echo.pcap";
    std::string error;
    ASSERT_TRUE(capture_open(path, error)) << error;
    tick();
    // The transmit buffer holds frames below 1536 bytes: an ICMP length of 1501 makes a
    // 1535-byte reply; one of 1502 cannot be sent, and must not leave its header to go out
    // alone. The small ping behind it is answered as usual.
    struct Case {
        uint16_t icmp_length;
        size_t reply_length;  // 0: no reply
    } cases[] = {{1501, 1535}, {1502, 0}, {56, 90}};
    std::vector<Bytes> requests;
    for (const Case &c : cases) {
        // The ICMP length doubles as the identifier, which makes the three requests
        // distinguishable. Frame sizes are 34 more: 1535, 1536 and 90 bytes.
        requests.push_back(echo_request_frame(c.icmp_length, c.icmp_length));
        ASSERT_EQ(frame_input(requests.back()), 1) << c.icmp_length;
    }
    // The capture has to be closed before it is read back below.
    capture_close();
    const Bytes own_mac(network_params.mac_address, network_params.mac_address + 6);
    std::vector<Bytes> sent;
    for (const Bytes &f : read_capture_frames(path)) {
        // Bytes 6 to 11 are the source address; this keeps what the device sent and drops the
        // peer's requests.
        if (Bytes(f.begin() + 6, f.begin() + 12) == own_mac)
            sent.push_back(f);
    }
    // Moves on only for cases that expect a reply, so the second case uses up no frame and the
    // small ping must be the second one sent.
    size_t at = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].reply_length == 0)
            continue;
        ASSERT_LT(at, sent.size()) << cases[i].icmp_length;
        const Bytes &reply = sent[at++];
        ASSERT_EQ(reply.size(), cases[i].reply_length);
        // The request's bytes come back after the IP header with type 0 and a new checksum.
        EXPECT_EQ(Bytes(reply.begin() + 38, reply.end()),
                  Bytes(requests[i].begin() + 38, requests[i].end()));
        // Offset 34 is the ICMP type, after 14 + 20 header bytes. The comparison above starts at
        // 38 to leave out type, code and checksum, which differ from the request.
        EXPECT_EQ(reply[34], 0);
    }
    EXPECT_EQ(at, sent.size()) << "a frame went out that answers none of the requests";
    EXPECT_EQ(eth_get_statistic(ETH_STAT_ICMP_SENT), 3u);  // counted, sent or not
}

// Calls the counting functions directly and runs no task, so what moved() lists was caused by the
// test's own calls.
class EthStatisticsTest : public DeviceTest {
protected:
    // The counters that moved since the last reset, as (index, value) pairs.
    static std::vector<std::pair<int, uint32_t>> moved()
    {
        // Filled in rising index order and without zeros, so comparing it with an expected list
        // also proves that no other counter changed.
        std::vector<std::pair<int, uint32_t>> m;
        for (EthStatistic s = 0; s < ETH_STAT_COUNT; ++s) {
            if (eth_get_statistic(s) != 0)
                m.push_back({s, eth_get_statistic(s)});
        }
        return m;
    }
};

using Moved = std::vector<std::pair<int, uint32_t>>;

TEST_F(EthStatisticsTest, eth_count_adds_the_matching_total)
{
    // Starts at 1 and skips the sent total because both totals would have to appear twice in their
    // own expected list. Counters up to ETH_STAT_FOREIGN_RX_TCP also raise index 0, those up to
    // ETH_STAT_TCP_SENT raise index 12, and the rest stand alone.
    for (EthStatistic s = 1; s < ETH_STAT_COUNT; ++s) {
        if (s == ETH_STAT_TOTAL_TX_FRAMES)
            continue;
        eth_reset_statistics();
        eth_count(s);
        Moved expected;
        if (s <= ETH_STAT_FOREIGN_RX_TCP)
            expected = {{0, 1}, {s, 1}};
        else if (s <= ETH_STAT_TCP_SENT)
            expected = {{12, 1}, {s, 1}};
        else
            expected = {{s, 1}};
        EXPECT_EQ(moved(), expected) << eth_statistic_names[s];
    }
    eth_reset_statistics();
    eth_count(ETH_STAT_COUNT);  // out of range: nothing
    EXPECT_TRUE(moved().empty());
}

TEST_F(EthStatisticsTest, received_protocols_by_destination)
{
    // Bit 7 of the argument marks a foreign destination and the low bits are the IP protocol: 0x80
    // | 17 = 0x91 counts as foreign UDP. Protocols other than 1, 6 and 17 share one counter, with
    // or without the bit.
    struct Case {
        uint8_t argument;
        Moved expected;
    } cases[] = {
        {1, {{0, 1}, {ETH_STAT_RX_ICMP, 1}}},
        {17, {{0, 1}, {ETH_STAT_RX_UDP, 1}}},
        {6, {{0, 1}, {ETH_STAT_RX_TCP, 1}}},
        {0x80 | 1, {{0, 1}, {ETH_STAT_FOREIGN_RX_ICMP, 1}}},
        {0x80 | 17, {{0, 1}, {ETH_STAT_FOREIGN_RX_UDP, 1}}},
        {0x80 | 6, {{0, 1}, {ETH_STAT_FOREIGN_RX_TCP, 1}}},
        {2, {{0, 1}, {ETH_STAT_RX_OTHER_PROTOCOLS, 1}}},
        {0x80 | 2, {{0, 1}, {ETH_STAT_RX_OTHER_PROTOCOLS, 1}}},
        {0x7F, {{0, 1}, {ETH_STAT_RX_OTHER_PROTOCOLS, 1}}},
    };
    for (const Case &c : cases) {
        eth_reset_statistics();
        eth_count_rx_protocol(c.argument);
        EXPECT_EQ(moved(), c.expected) << int(c.argument);
    }
}

TEST_F(EthStatisticsTest, sent_protocols)
{
    // Here bit 7 has no meaning of its own: 0x81 is just an unknown protocol, and unknown ones
    // raise the total alone.
    struct Case {
        uint8_t protocol;
        Moved expected;
    } cases[] = {
        {1, {{12, 1}, {ETH_STAT_ICMP_SENT, 1}}},
        {6, {{12, 1}, {ETH_STAT_TCP_SENT, 1}}},
        {17, {{12, 1}, {ETH_STAT_UDP_SENT, 1}}},
        {2, {{12, 1}}},
        {0x81, {{12, 1}}},
    };
    for (const Case &c : cases) {
        eth_reset_statistics();
        eth_count_tx_protocol(c.protocol);
        EXPECT_EQ(moved(), c.expected) << int(c.protocol);
    }
}

TEST_F(EthStatisticsTest, reset_clears_all_counters)
{
    // Index 0 needs no call of its own, since the receive counters raise it, yet all
    // ETH_STAT_COUNT counters must be nonzero afterwards.
    for (EthStatistic s = 1; s < ETH_STAT_COUNT; ++s)
        eth_count(s);
    EXPECT_EQ(moved().size(), size_t(ETH_STAT_COUNT));
    eth_reset_statistics();
    EXPECT_TRUE(moved().empty());
    EXPECT_EQ(eth_get_statistic(ETH_STAT_COUNT), 0u);
}

TEST_F(EthStatisticsTest, names_fit_their_slots_in_counter_order)
{
    EXPECT_STREQ(eth_statistic_names[ETH_STAT_TOTAL_RX_FRAMES], "Total Rx frames");
    EXPECT_STREQ(eth_statistic_names[ETH_STAT_RX_CHECKSUM_ERRORS], "Rx checksum errors");
    EXPECT_STREQ(eth_statistic_names[ETH_STAT_FOREIGN_RX_TCP], "Foreign Rx TCP");
    EXPECT_STREQ(eth_statistic_names[ETH_STAT_TOTAL_TX_FRAMES], "Total Tx frames");
    EXPECT_STREQ(eth_statistic_names[ETH_STAT_OTHER_EVENTS], "Other events");
    // Strictly less, because the slot must also hold the terminating zero.
    for (const auto &name : eth_statistic_names)
        EXPECT_LT(std::strlen(name), size_t(ETH_STAT_NAME_SIZE));
}
}  // namespace
