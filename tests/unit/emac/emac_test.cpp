// The Ethernet controller model and the firmware's driver: start-up, filter, receive ring,
// interrupt, transmit with padding, loopback and the Ethernet RAM.
#include "emac_fixture.h"

#include "kernel/heap.h"

namespace {
constexpr uint16_t FACTORY_FLAGS = 0x001C;  // full duplex, 0x0010 and the loaded mark

class EmacTest : public DeviceTest {};

TEST_F(EmacTest, startup_leaves_led_pins_0_1_2_5_high_and_the_controller_enabled)
{
    ASSERT_NE(open_interface(FACTORY_FLAGS), 0);
    // Pins 3, 4 and 6 are cleared as the start-up passes its steps and pin 7 at once;
    // pin 5 is cleared only for a wrong PHY, so it stays high.
    EXPECT_EQ(led_latch(), 0x27u);
    EXPECT_EQ(hw_regs.ports[LED_PORT].direction & 0xFF, 0xFFu);
    EXPECT_NE(emac_regs.mac1 & 1, 0u);
    EXPECT_EQ(emac_regs.command & 3, 3u);
    EXPECT_EQ(emac_regs.int_enable, 0x0Fu);
    // The descriptor number registers hold the count less one: 4 receive and 6 transmit
    // descriptors.
    EXPECT_EQ(emac_regs.rx_descriptor_number, 3u);
    EXPECT_EQ(emac_regs.tx_descriptor_number, 5u);
    EXPECT_EQ(emac_regs.sa2, 0x0002u);  // bytes 1, 0
    EXPECT_EQ(emac_regs.sa1, 0x0000u);
    EXPECT_EQ(emac_regs.sa0, 0x0300u);  // bytes 5, 4
    EXPECT_NE(hw_regs.sys.power_control & (1u << 30), 0u);
    EXPECT_EQ(hw_regs.pin_select[2], 0x50151105u);
    EXPECT_EQ(hw_regs.pin_select[3], 5u);
    EXPECT_NE(hw_regs.vic.enable & (1u << IRQ_LINE_ETHERNET), 0u);
}

TEST_F(EmacTest, a_wrong_phy_stops_the_startup_with_pin_5_low_and_the_receiver_off)
{
    // A link failure makes every PHY read return 0: the reset completes at once, the
    // identifier does not match.
    emac_regs.mind = 0x08;
    // The handle is valid even though the start-up fails, so callers cannot tell a dead interface
    // by it; they notice when their writes return 0.
    QueueHandle h = open_interface(FACTORY_FLAGS);
    ASSERT_NE(h, 0);
    // Pins 0 to 4 are high. Compared with 0x27 after a good start, pin 5 has gone low for the
    // wrong PHY, and pins 3 and 4 were never cleared because the later steps were not reached.
    EXPECT_EQ(led_latch(), 0x1Fu);
    EXPECT_EQ(emac_regs.mac1 & 1, 0u);
    EXPECT_EQ(receive(make_frame(BROADCAST_MAC, PEER_MAC, 0x0806, 42)), 0);
    // No transmit ring exists: pieces are refused instead of written nowhere.
    uint8_t piece[14] = {};
    EXPECT_EQ(drv_write(h, piece, sizeof piece), 0);
    EXPECT_EQ(drv_write(h, nullptr, 0), 0);
}

TEST_F(EmacTest, phy_control_duplex_and_filter_follow_the_flags)
{
    // With no speed flag the PHY negotiates (0x1000 with the restart bit 0x0200); 100M sets 0x2000
    // and wins when both speeds are given. Full duplex adds 0x0100 and loopback 0x4000. In the
    // filter, 0x20 admits the station address and 0x02 broadcasts; promiscuous mode gives 0x07
    // whether or not broadcasts are refused.
    struct Case {
        uint16_t flags;
        uint16_t phy_control;
        uint32_t ipgt;
        bool full_duplex;
        uint32_t filter;
    } cases[] = {
        {0x0000, 0x1200, 0x12, false, 0x22},
        {NET_LAN_10M, 0x0000, 0x12, false, 0x22},
        {NET_LAN_100M, 0x2000, 0x12, false, 0x22},
        {NET_LAN_10M | NET_LAN_100M, 0x2000, 0x12, false, 0x22},
        {NET_LAN_100M | NET_FULL_DUPLEX, 0x2100, 0x15, true, 0x22},
        {NET_FULL_DUPLEX, 0x1300, 0x15, true, 0x22},
        {ETH_OPT_LOOPBACK, 0x5200, 0x12, false, 0x22},
        {ETH_OPT_PROMISCUOUS, 0x1200, 0x12, false, 0x07},
        {ETH_OPT_NO_BROADCAST, 0x1200, 0x12, false, 0x20},
        {ETH_OPT_PROMISCUOUS | ETH_OPT_NO_BROADCAST, 0x1200, 0x12, false, 0x07},
    };
    for (const Case &c : cases) {
        // A second open on the same device would return the first handle without a start-up, so
        // every case needs a fresh one.
        restart();
        ASSERT_NE(open_interface(c.flags), 0);
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(emac_phy_control(), c.phy_control);
        EXPECT_EQ(emac_regs.ipgt, c.ipgt);
        // Duplex is set in the MAC, in the command register and through the gap in ipgt, and all
        // of them have to agree with the PHY.
        EXPECT_EQ((emac_regs.mac2 & 1) != 0, c.full_duplex);
        EXPECT_EQ((emac_regs.command & 0x400) != 0, c.full_duplex);
        EXPECT_EQ(emac_regs.rx_filter_ctrl, c.filter);
    }
}

TEST_F(EmacTest, phy_answers_identifier_status_and_keeps_other_registers)
{
    EXPECT_EQ(eth_phy_read(0), 0);  // nothing answered yet
    EXPECT_EQ(eth_phy_read(2), 0x2000);
    EXPECT_EQ(eth_phy_read(3), 0x5C90);
    // The PHY address 1 stands in the upper byte and register 3, the last one read, in the lower.
    EXPECT_EQ(emac_regs.madr, 0x103u);
    EXPECT_EQ(emac_regs.mcmd, 0u);
    // The order of reads matters here: a register the PHY model does not know repeats the value of
    // the read before it.
    EXPECT_EQ(eth_phy_read(5), 0x5C90);  // the last value answered
    EXPECT_EQ(eth_phy_read(1), 0x4000);
    EXPECT_EQ(eth_phy_read(27), 0x4001);
    EXPECT_EQ(eth_phy_write(0, 0x4000), 0);
    EXPECT_EQ(emac_phy_control(), 0x4000);
    EXPECT_EQ(eth_phy_write(4, 0x1234), 0);
    EXPECT_EQ(emac_phy_control(), 0x4000);  // only register 0 is the control register
    emac_regs.mind = 0x08;
    EXPECT_EQ(eth_phy_write(0, 0), -1);
}

TEST_F(EmacTest, opening_twice_returns_the_same_handle_without_a_second_startup)
{
    QueueHandle first = open_interface(FACTORY_FLAGS);
    ASSERT_NE(first, 0);
    uint16_t heap_after_first = heap_free_bytes();
    uint32_t rx_ring = emac_regs.rx_descriptor;
    // The first start-up left pin 3 low. Raising it by hand makes a second start-up visible; the
    // ring address and the free heap are the other two signs.
    hw_regs.ports[LED_PORT].set = 0x08;  // a start-up would clear pin 3 again
    hw_ports_update();
    EXPECT_EQ(open_interface(FACTORY_FLAGS), first);
    EXPECT_EQ(led_latch() & 0x08, 0x08u);
    EXPECT_EQ(emac_regs.rx_descriptor, rx_ring);
    EXPECT_EQ(heap_free_bytes(), heap_after_first);
}

TEST_F(EmacTest, no_free_driver_entry_means_no_interface_and_no_startup)
{
    // Takes driver entries until none is left. The open must then fail before it touches the
    // controller, which the receiver bit confirms.
    while (drv_take_entry(queue_driver, 'z') != 0) {
    }
    EXPECT_EQ(open_interface(FACTORY_FLAGS), 0);
    EXPECT_EQ(emac_regs.mac1 & 1, 0u);
}

TEST_F(EmacTest, receive_filter_results)
{
    uint8_t device_source_broadcast[6];
    std::memcpy(device_source_broadcast, BROADCAST_MAC, 6);
    // The results tell why a frame is let in: 1 as a broadcast, 2 for the station address, 3
    // through promiscuous mode alone, 0 refused. The device's own frames are dropped only in the
    // promiscuous case, and a frame needs at least its 14-byte header.
    struct Case {
        const char *what;
        uint16_t flags;
        const uint8_t *dest;
        const uint8_t *source;
        size_t length;
        uint8_t result;
    } cases[] = {
        {"broadcast", 0, BROADCAST_MAC, PEER_MAC, 42, 1},
        {"station address", 0, DEVICE_MAC, PEER_MAC, 60, 2},
        {"another station", 0, OTHER_MAC, PEER_MAC, 60, 0},
        {"another station, promiscuous", ETH_OPT_PROMISCUOUS, OTHER_MAC, PEER_MAC, 60, 3},
        {"own source, promiscuous", ETH_OPT_PROMISCUOUS, OTHER_MAC, DEVICE_MAC, 60, 0},
        {"own source to broadcast", 0, BROADCAST_MAC, DEVICE_MAC, 60, 1},
        {"13 bytes", ETH_OPT_PROMISCUOUS, BROADCAST_MAC, PEER_MAC, 13, 0},
        {"14 bytes", 0, BROADCAST_MAC, PEER_MAC, 14, 1},
        {"broadcast refused", ETH_OPT_NO_BROADCAST, BROADCAST_MAC, PEER_MAC, 42, 0},
        {"station without broadcast", ETH_OPT_NO_BROADCAST, DEVICE_MAC, PEER_MAC, 42, 2},
        {"broadcast, promiscuous", ETH_OPT_PROMISCUOUS, BROADCAST_MAC, PEER_MAC, 42, 1},
    };
    for (const Case &c : cases) {
        restart();
        ASSERT_NE(open_interface(c.flags), 0);
        Bytes f = make_frame(c.dest, c.source, 0x0806, c.length);
        EXPECT_EQ(sim_eth_filter(f.data(), uint16_t(f.size())), c.result) << c.what;
        // Reception reports just taken or not taken, so results 1 to 3 all become 1.
        EXPECT_EQ(receive(f), c.result != 0 ? 1 : 0) << c.what;
    }
}

TEST_F(EmacTest, an_inert_controller_refuses_everything)
{
    // SetUp starts the device but opens no interface, so the controller is still switched off
    // here.
    EXPECT_EQ(receive(make_frame(BROADCAST_MAC, PEER_MAC, 0x0806, 42)), 0);
    EXPECT_EQ(take_eth_events(), 0);
}

TEST_F(EmacTest, a_broadcast_arp_request_raises_one_interrupt_and_wakes_eth)
{
    QueueHandle h = open_interface(FACTORY_FLAGS);
    ASSERT_NE(h, 0);
    Bytes request = make_frame(BROADCAST_MAC, PEER_MAC, 0x0806, 42, 0x11);
    ASSERT_EQ(receive(request), 1);
    EXPECT_EQ(take_eth_events(), 1);
    EXPECT_EQ(emac_regs.int_status & 0x0F, 0u);
    EXPECT_EQ(task_find('E')->state & TASK_STATE_SCHEDULED, TASK_STATE_SCHEDULED);

    EthernetFrame frame{};
    EXPECT_EQ(eth_rx_next(ETH_EVENT_FRAME_RECEIVED, &frame), 0);
    EXPECT_EQ(frame_bytes(frame), request);
    // The number returned by eth_rx_next is the slot, and it has to be handed back here; the next
    // call then moves on and finds the ring empty.
    drv_release_rx_buffer(h, 0);
    EXPECT_EQ(eth_rx_next(ETH_EVENT_FRAME_RECEIVED, &frame), ETH_NO_FRAME);
}

TEST_F(EmacTest, rx_next_after_the_last_frame_returns_no_frame)
{
    QueueHandle h = open_interface(FACTORY_FLAGS);
    EthernetFrame frame{};
    EXPECT_EQ(eth_rx_next(ETH_EVENT_FRAME_RECEIVED, &frame), ETH_NO_FRAME);
    for (uint8_t n = 0; n < 2; ++n)
        ASSERT_EQ(receive(make_frame(BROADCAST_MAC, PEER_MAC, 0x0800, 60, n)), 1);
    EXPECT_EQ(eth_rx_next(ETH_EVENT_FRAME_RECEIVED, &frame), 0);
    drv_release_rx_buffer(h, 0);
    EXPECT_EQ(eth_rx_next(ETH_EVENT_FRAME_RECEIVED, &frame), 1);
    drv_release_rx_buffer(h, 1);
    EXPECT_EQ(eth_rx_next(ETH_EVENT_FRAME_RECEIVED, &frame), ETH_NO_FRAME);
    // Equal indexes mean an empty ring: both frames have been read and released.
    EXPECT_EQ(emac_regs.rx_consume_index, emac_regs.rx_produce_index);
}

TEST_F(EmacTest, four_buffers_and_a_fifth_frame_overwrites_the_oldest)
{
    // Each frame has its number as fill and 60 plus that number as length, so a slot whose length
    // and data came from different frames would be noticed.
    QueueHandle h = open_interface(FACTORY_FLAGS);
    for (uint8_t n = 1; n <= 5; ++n)
        ASSERT_EQ(receive(make_frame(BROADCAST_MAC, PEER_MAC, 0x0800, 60 + n, n)), 1);
    // The ring is not checked for room: frame 5 went into slot 0, over frame 1.
    std::vector<int> seen;
    EthernetFrame frame{};
    for (uint8_t b; (b = eth_rx_next(ETH_EVENT_FRAME_RECEIVED, &frame)) != ETH_NO_FRAME;) {
        EXPECT_EQ(frame.length, 60 + frame.data[14]);
        seen.push_back(frame.data[14]);
        drv_release_rx_buffer(h, b);
    }
    // Slot order, not order of arrival: frame 5 sits in slot 0 and is read first, followed by
    // frames 2, 3 and 4 from slots 1 to 3. Frame 1 is lost.
    EXPECT_EQ(seen, (std::vector<int>{5, 2, 3, 4}));
}

TEST_F(EmacTest, other_events_and_receive_errors_are_counted_and_released)
{
    QueueHandle h = open_interface(FACTORY_FLAGS);
    EthernetFrame frame{};
    EXPECT_EQ(eth_rx_next(0xFD, &frame), ETH_NO_FRAME);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_OTHER_EVENTS), 1u);
    EXPECT_EQ(eth_get_statistic(ETH_STAT_TOTAL_RX_FRAMES), 0u);

    struct Case {
        uint32_t error_bits;
        EthStatistic counted;
    } cases[] = {{1u << 27, ETH_STAT_OTHER_EVENTS}, {1u << 28, ETH_STAT_RX_OVERRUNS},
                 {1u << 29, ETH_STAT_RX_OVERRUNS}, {7u << 27, ETH_STAT_RX_OVERRUNS}};
    for (const Case &c : cases) {
        eth_reset_statistics();
        // Noted before the frame arrives, because receiving it moves the produce index on.
        uint32_t slot = emac_regs.rx_produce_index;
        ASSERT_EQ(receive(make_frame(BROADCAST_MAC, PEER_MAC, 0x0800, 60)), 1);
        uint32_t status = emac_regs.rx_status + 8 * slot;
        // The frame arrives without errors, so the error bits are added to its status word by hand
        // before the driver reads it.
        eth_ram_store32(status, eth_ram_load32(status) | c.error_bits);
        EXPECT_EQ(eth_rx_next(ETH_EVENT_FRAME_RECEIVED, &frame), ETH_NO_FRAME);
        EXPECT_EQ(emac_regs.rx_consume_index, emac_regs.rx_produce_index);
        for (EthStatistic s = 0; s < ETH_STAT_COUNT; ++s) {
            // With several bits set the overrun counter takes precedence, and bit 27 is not
            // counted as well. A frame with an overrun still counts towards the total, while one
            // with only bit 27 does not.
            uint32_t expected = s == c.counted ? 1 : 0;
            if (s == ETH_STAT_TOTAL_RX_FRAMES && c.counted == ETH_STAT_RX_OVERRUNS)
                expected = 1;
            EXPECT_EQ(eth_get_statistic(s), expected) << "counter " << int(s);
        }
    }
    (void)h;
}

TEST_F(EmacTest, frames_longer_than_the_receive_buffer_are_refused)
{
    ASSERT_NE(open_interface(FACTORY_FLAGS), 0);
    // One byte more than the rx_buffer_size of 1536 is refused without an interrupt; a frame of
    // exactly that size fits.
    EXPECT_EQ(receive(make_frame(BROADCAST_MAC, PEER_MAC, 0x0800, 1537)), 0);
    EXPECT_EQ(take_eth_events(), 0);
    ASSERT_EQ(receive(make_frame(BROADCAST_MAC, PEER_MAC, 0x0800, 1536)), 1);
    EthernetFrame frame{};
    ASSERT_EQ(eth_rx_next(ETH_EVENT_FRAME_RECEIVED, &frame), 0);
    EXPECT_EQ(frame.length, 1536);
}

TEST_F(EmacTest, a_short_frame_is_padded_and_the_bridge_gets_its_own_length)
{
    std::string path = ::testing::TempDir() + "emac-pad.pcap";
    std::string error;
    ASSERT_TRUE(capture_open(path, error)) << error;
    QueueHandle h = open_interface(FACTORY_FLAGS);
    uint8_t *buffer = next_tx_buffer();
    // The marker shows two things afterwards: bytes 42 to 59 were really cleared, and nothing was
    // written beyond byte 59.
    std::memset(buffer, 0xAA, 100);
    // Taken before sending, since the send moves the produce index to the next descriptor.
    uint32_t desc = emac_regs.tx_descriptor + 8 * emac_regs.tx_produce_index;

    Bytes arp = make_frame(BROADCAST_MAC, DEVICE_MAC, 0x0806, 42, 0x33);
    EXPECT_EQ(drv_write(h, arp.data(), 14), 14);
    EXPECT_EQ(drv_write(h, arp.data() + 14, 28), 28);
    // A null pointer with length 0 ends the frame and sends it. The result is the padded length,
    // 60.
    EXPECT_EQ(drv_write(h, nullptr, 0), 60);

    // The low bits hold the length less one, for the 42 bytes written and not the padded 60. This
    // is how the bridge gets the frame without its padding.
    EXPECT_EQ(eth_ram_load32(desc + 4), 0x70000000u | 41);
    EXPECT_EQ(Bytes(buffer, buffer + 42), arp);
    EXPECT_EQ(Bytes(buffer + 42, buffer + 60), Bytes(18, 0));
    EXPECT_EQ(buffer[60], 0xAA);
    capture_close();
    std::vector<Bytes> sent = read_capture_frames(path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], arp);  // 42 bytes: padding on the wire is the host's business
    // Not looped back without loopback.
    EXPECT_EQ(take_eth_events(), 0);
}

TEST_F(EmacTest, a_long_frame_is_sent_as_it_is_and_the_ring_advances)
{
    QueueHandle h = open_interface(FACTORY_FLAGS);
    Bytes big = make_frame(BROADCAST_MAC, DEVICE_MAC, 0x0800, 1000);
    // Seven frames through six descriptors, so the last one uses index 0 again. The controller
    // model sends at once, which leaves consume equal to produce after each frame.
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(emac_regs.tx_produce_index, i % 6);
        ASSERT_EQ(drv_write(h, big.data(), uint16_t(big.size())), 1000);
        EXPECT_EQ(drv_write(h, nullptr, 0), 1000);
        EXPECT_EQ(emac_regs.tx_consume_index, emac_regs.tx_produce_index);
    }
}

TEST_F(EmacTest, pieces_that_do_not_fit_or_are_empty_are_refused)
{
    QueueHandle h = open_interface(FACTORY_FLAGS);
    Bytes data(1600, 0x42);
    // Length 0 with a data pointer is an empty piece and not the send request, which needs the
    // null pointer.
    EXPECT_EQ(drv_write(h, data.data(), 0), 0);
    // A piece must stay below the room left: the last byte of the buffer is never used.
    EXPECT_EQ(drv_write(h, data.data(), 1536), 0);
    EXPECT_EQ(drv_write(h, data.data(), 1000), 1000);
    // After 1000 bytes there is room for 536, and a piece must be smaller than that: 535 is the
    // largest accepted.
    EXPECT_EQ(drv_write(h, data.data(), 535), 535);
    EXPECT_EQ(drv_write(h, nullptr, 0), 1535);
}

TEST_F(EmacTest, a_refused_later_piece_drops_the_whole_frame)
{
    QueueHandle h = open_interface(FACTORY_FLAGS);
    Bytes data(1600, 0x42);
    EXPECT_EQ(drv_write(h, data.data(), 1000), 1000);
    // 536 is not below the 536 bytes left. The refusal also discards the 1000 bytes already
    // written, so the caller has to begin the frame again.
    EXPECT_EQ(drv_write(h, data.data(), 536), 0);
    // Neither a truncated frame goes out nor does the next frame start behind its remains.
    EXPECT_EQ(drv_write(h, nullptr, 0), 0);
    EXPECT_EQ(drv_write(h, data.data(), 100), 100);
    EXPECT_EQ(drv_write(h, nullptr, 0), 100);
}

TEST_F(EmacTest, sending_with_nothing_written_sends_nothing)
{
    std::string path = ::testing::TempDir() + "emac-empty.pcap";
    std::string error;
    ASSERT_TRUE(capture_open(path, error)) << error;
    QueueHandle h = open_interface(FACTORY_FLAGS);
    uint32_t produce = emac_regs.tx_produce_index;
    EXPECT_EQ(drv_write(h, nullptr, 0), 0);
    EXPECT_EQ(emac_regs.tx_produce_index, produce);
    capture_close();
    EXPECT_TRUE(read_capture_frames(path).empty());
}

TEST_F(EmacTest, nothing_goes_out_after_a_reset_request)
{
    std::string path = ::testing::TempDir() + "emac-reset.pcap";
    std::string error;
    ASSERT_TRUE(capture_open(path, error)) << error;
    QueueHandle h = open_interface(FACTORY_FLAGS);
    uint32_t produce = emac_regs.tx_produce_index;
    hw_reset_request();
    Bytes arp = make_frame(BROADCAST_MAC, DEVICE_MAC, 0x0806, 42);
    // The result is left unchecked; what counts is that the send after it returns 0 and the ring
    // does not move.
    drv_write(h, arp.data(), uint16_t(arp.size()));
    EXPECT_EQ(drv_write(h, nullptr, 0), 0);
    EXPECT_EQ(emac_regs.tx_produce_index, produce);
    // A dismissed reset sends again, and nothing of the refused frame is left in front.
    hw_reset_acknowledge();
    EXPECT_EQ(drv_write(h, arp.data(), uint16_t(arp.size())), 42);
    // 60 shows that the buffer began empty: with the refused 42 bytes still in front, the frame
    // would have been 84 long.
    EXPECT_EQ(drv_write(h, nullptr, 0), 60);
    capture_close();
    std::vector<Bytes> sent = read_capture_frames(path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], arp);
}

TEST_F(EmacTest, no_free_transmit_descriptor_refuses_the_first_piece)
{
    QueueHandle h = open_interface(FACTORY_FLAGS);
    // A controller that has not caught up: the produce index is just before consume.
    emac_regs.tx_consume_index = 1;
    // Advancing produce from 0 would make it equal to consume, which means an empty ring, so one
    // descriptor always stays unused and the ring counts as full here.
    emac_regs.tx_produce_index = 0;
    uint8_t piece[14] = {};
    EXPECT_EQ(drv_write(h, piece, sizeof piece), 0);
    emac_regs.tx_consume_index = 0;
    EXPECT_EQ(drv_write(h, piece, sizeof piece), 14);
}

TEST_F(EmacTest, loopback_receives_the_padded_frame)
{
    QueueHandle h = open_interface(FACTORY_FLAGS | ETH_OPT_LOOPBACK);
    Bytes arp = make_frame(BROADCAST_MAC, DEVICE_MAC, 0x0806, 42, 0x33);
    ASSERT_EQ(drv_write(h, arp.data(), 42), 42);
    EXPECT_EQ(drv_write(h, nullptr, 0), 60);
    EXPECT_EQ(take_eth_events(), 1);
    EthernetFrame frame{};
    ASSERT_EQ(eth_rx_next(ETH_EVENT_FRAME_RECEIVED, &frame), 0);
    // In loopback the receiver sees the frame as the wire would carry it, with padding, whereas
    // the bridge gets only the 42 bytes written.
    EXPECT_EQ(frame.length, 60);
    EXPECT_EQ(Bytes(frame.data, frame.data + 42), arp);
    drv_release_rx_buffer(h, 0);

    // A frame to another station carries the device's own source: the filter refuses it.
    Bytes other = make_frame(OTHER_MAC, DEVICE_MAC, 0x0800, 60);
    ASSERT_EQ(drv_write(h, other.data(), 60), 60);
    EXPECT_EQ(drv_write(h, nullptr, 0), 60);
    EXPECT_EQ(take_eth_events(), 0);
}

TEST_F(EmacTest, interrupt_handler_sends_only_for_frame_events_and_acknowledges)
{
    ASSERT_NE(open_interface(FACTORY_FLAGS), 0);
    // Only bits 0x04 and 0x08 wake the task, and both together still send one message, so the task
    // has to read frames until there are none left.
    struct Case {
        uint32_t status;
        int messages;
    } cases[] = {{0x01, 0}, {0x02, 0}, {0x04, 1}, {0x08, 1}, {0x0C, 1}, {0x10, 0}};
    for (const Case &c : cases) {
        emac_regs.int_status = c.status;
        // Preset to a value other than 0, so that the handler's closing write of 0 can be seen.
        hw_regs.vic.acknowledge = 0xFF;
        eth_interrupt_handler();
        EXPECT_EQ(take_eth_events(), c.messages) << c.status;
        EXPECT_EQ(emac_regs.int_status & 0x0F, 0u);
        EXPECT_EQ(hw_regs.vic.acknowledge, 0u);
        EXPECT_EQ(irq_nesting_level(), 0);
    }
}

TEST_F(EmacTest, ethernet_ram_allocations_are_aligned_zeroed_and_bounded)
{
    uint32_t a = eth_ram_alloc(3, 4);
    uint32_t b = eth_ram_alloc(8, 8);
    EXPECT_EQ(a, ETH_RAM_BASE);
    // The first block ends at offset 3, and the alignment of 8 moves the next one to offset 8.
    EXPECT_EQ(b, ETH_RAM_BASE + 8);
    *eth_ram_pointer(b, 8) = 0x77;
    EXPECT_EQ(*eth_ram_pointer(b, 1), 0x77);
    EXPECT_NE(eth_ram_pointer(ETH_RAM_BASE + ETH_RAM_SIZE - 4, 4), nullptr);
    EXPECT_EQ(eth_ram_pointer(ETH_RAM_BASE + ETH_RAM_SIZE - 3, 4), nullptr);
    EXPECT_EQ(eth_ram_pointer(ETH_RAM_BASE - 1, 1), nullptr);
    // In 32 bits this start plus this length wraps round to the base itself, so a bounds check
    // that only compared the sum would accept it.
    EXPECT_EQ(eth_ram_pointer(ETH_RAM_BASE + 1, 0xFFFFFFFF), nullptr);
    EXPECT_EQ(eth_ram_load32(0), 0u);
    // The two blocks take 16 bytes with their gap, so this request uses up the RAM to its last
    // byte and must still succeed.
    uint32_t rest = eth_ram_alloc(ETH_RAM_SIZE - 16, 4);
    EXPECT_EQ(rest, ETH_RAM_BASE + 16);
    EXPECT_EQ(*eth_ram_pointer(rest, 1), 0);
}

TEST_F(EmacTest, startup_fits_the_ethernet_ram)
{
    ASSERT_NE(open_interface(FACTORY_FLAGS), 0);
    // 4 + 6 buffers of 1536 bytes with their rings: 15496 of 16384 bytes.
    EXPECT_EQ(eth_ram_alloc(16384 - 15496, 4), ETH_RAM_BASE + 15496);
}

using EmacDeathTest = EmacTest;

TEST_F(EmacDeathTest, running_out_of_ethernet_ram_is_a_firmware_fault)
{
    // Leaves 8 bytes. Each EXPECT_EXIT runs its call in a child process, so the second check
    // starts from the same 8 bytes.
    eth_ram_alloc(ETH_RAM_SIZE - 8, 4);
    EXPECT_EXIT(eth_ram_alloc(9, 4), ::testing::ExitedWithCode(3),
                "firmware fault: Ethernet RAM exhausted");
    // 4 bytes would still fit, so the fault can only come from the alignment: 3 is not a power of
    // two.
    EXPECT_EXIT(eth_ram_alloc(4, 3), ::testing::ExitedWithCode(3), "firmware fault: .*alignment");
}
}  // namespace
