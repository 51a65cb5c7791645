// A started device (SIM_START on an erased flash) and small builders for Ethernet frames,
// shared by the controller, Ethernet task and bridge tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/capture.h"
#include "host/nic.h"
#include "host/workdir.h"
#include "kernel/drv.h"
#include "kernel/task.h"
#include "net/eth.h"
#include "sim/emac.h"
#include "sim/firmware.h"
#include "sim/hw.h"
#include "sim/sim_control.h"
#include "sim_fixture.h"

using Bytes = std::vector<uint8_t>;

inline const uint8_t DEVICE_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
inline const uint8_t PEER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const uint8_t OTHER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
inline const uint8_t BROADCAST_MAC[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A frame of `length` bytes: addresses, EtherType, then `fill` bytes.
inline Bytes make_frame(const uint8_t *dest, const uint8_t *source, uint16_t ethertype,
                        size_t length, uint8_t fill = 0x5A)
{
    Bytes f(length, fill);
    for (size_t i = 0; i < 6 && i < length; ++i)
        f[i] = dest[i];
    for (size_t i = 0; i < 6 && 6 + i < length; ++i)
        f[6 + i] = source[i];
    if (length >= 14) {
        f[12] = uint8_t(ethertype >> 8);
        f[13] = uint8_t(ethertype);
    }
    return f;
}

// SIM_START in a fresh work directory, with the bridge back at its start state.
class DeviceTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        nic_reset_state();
        capture_close();
        start();
    }

    void TearDown() override
    {
        nic_reset_state();
        capture_close();
        SimTest::TearDown();
    }

    // Back to a freshly started device, for tables of cases that each need one.
    void restart()
    {
        firmware_reset_state();
        start();
    }

    static QueueHandle open_interface(uint16_t flags, const uint8_t *mac = DEVICE_MAC)
    {
        EthernetConfig config{};
        config.interface_id = 1;
        config.flags = flags;
        config.rx_buffer_size = 1536;
        config.tx_buffer_size = 1536;
        config.owner_task = 'E';
        std::memcpy(config.mac_address, mac, 6);
        config.spare_byte = 12;
        return eth_open(&config, 0);
    }

    static uint8_t receive(const Bytes &frame)
    {
        return sim_eth_receive(frame.data(), uint16_t(frame.size()));
    }

    // Interrupt events waiting in the queue of the task "Eth"; they are read.
    static int take_eth_events(uint8_t expected_event = ETH_EVENT_FRAME_RECEIVED)
    {
        TaskEntry *eth = task_find('E');
        int events = 0;
        uint8_t header[MESSAGE_HEADER_LENGTH];
        while (drv_read(eth->queue_handle, header, sizeof header) == sizeof header) {
            EXPECT_EQ(header[MSG_DEST_TASK], 'E');
            EXPECT_EQ(header[MSG_SOURCE], TASK_SOURCE_INTERRUPT);
            EXPECT_EQ(header[MSG_LENGTH_OR_EVENT], expected_event);
            ++events;
        }
        return events;
    }

    // The buffer of the transmit descriptor at the produce index.
    static uint8_t *next_tx_buffer()
    {
        uint32_t desc = emac_regs.tx_descriptor + 8 * emac_regs.tx_produce_index;
        return eth_ram_pointer(eth_ram_load32(desc), 1536);
    }

    static Bytes frame_bytes(const EthernetFrame &f) { return Bytes(f.data, f.data + f.length); }

    static uint32_t led_latch() { return hw_output_latch[LED_PORT] & 0xFF; }
};

// The records of a pcap file written by the capture writer: each frame's bytes.
inline std::vector<Bytes> read_capture_frames(const std::string &path)
{
    std::vector<Bytes> frames;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return frames;
    uint8_t header[24];
    if (std::fread(header, 1, sizeof header, f) == sizeof header) {
        uint8_t record[16];
        while (std::fread(record, 1, sizeof record, f) == sizeof record) {
            uint32_t kept = uint32_t(record[8]) | uint32_t(record[9]) << 8 |
                            uint32_t(record[10]) << 16 | uint32_t(record[11]) << 24;
            Bytes frame(kept);
            if (std::fread(frame.data(), 1, kept, f) != kept)
                break;
            frames.push_back(frame);
        }
    }
    std::fclose(f);
    return frames;
}
