// The FTP server over real TCP connections of the stack: a client that logs in, passive and
// active data connections, and files written as an upload writes them.
#pragma once

#include <string>
#include <vector>

#include "app/file_type.h"
#include "app/ftp.h"
#include "kernel/file.h"
#include "sim/flash.h"
#include "tcp_peer.h"

namespace {

using namespace tcp_peer;

[[maybe_unused]] Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

[[maybe_unused]] Bytes pattern(size_t n, uint8_t seed)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 7 + (i >> 9));
    return v;
}

// Stores a file as an upload would.
[[maybe_unused]] void store_file(char name, const Bytes &content, uint8_t type)
{
    const char n[2] = {name, 0};
    uint32_t at = file_address(n);
    for (size_t done = 0; done < content.size(); done += 1400)
        file_write(at, content.data() + done, uint32_t(std::min<size_t>(1400, content.size() - done)),
                   file_is_small(n) ? 1 : 0);
    file_close(at, &type);
}

[[maybe_unused]] Bytes file_content(char name)
{
    const char n[2] = {name, 0};
    uint32_t at = file_address(n);
    Bytes v(file_length(at));
    file_read(at, 0, v.data(), uint32_t(v.size()));
    return v;
}

class FtpTest : public TcpPeerTest {
protected:
    // The maintenance task's timer holds the answer of a failed login.
    bool with_menu() const override { return true; }
    void SetUp() override
    {
        TcpPeerTest::SetUp();
        ftp_start(60, 0);
        control.device_port = FTP_CONTROL_PORT;
        control.port = 41000;
    }

    // What the device sent on the control connection since the last call; acknowledged.
    std::string replies()
    {
        size_t before = seen;
        collect(control);
        seen = control.received.size();
        ack(control);
        collect(control);
        seen = control.received.size();
        return control.received.substr(before);
    }
    std::string say(const std::string &line)
    {
        type(control, line);
        return replies();
    }
    void connect_control()
    {
        ASSERT_TRUE(connect(control));
        ASSERT_EQ(replies(), "220 Welcome LPC23XX FTP.\r\n");
    }
    void login()
    {
        connect_control();
        ASSERT_EQ(say("USER ADMIN\r\n"), "331 Enter pass.\r\n");
        ASSERT_EQ(say("PASS kBrovan\r\n"), "230 Log OK.\r\n");
    }
    // PASV, and the data connection to the port it names.
    void passive(Peer &data, bool open = true)
    {
        std::string r = say("PASV\r\n");
        ASSERT_EQ(r.substr(0, 15), "227 PASV MODE (");
        data.device_port = ftp_server.data_port;
        data.port = uint16_t(control.port + 1 + passive_count++);
        if (open) {
            ASSERT_TRUE(connect(data));
        }
    }
    // The device's SYN to the PORT address, answered: the active data connection is up.
    bool accept_active(Peer &data)
    {
        auto segs = collect(data);
        if (segs.empty() || segs[0].flags != SYN)
            return false;
        send(data, SYN | ACK, {}, {0x02, 0x04, 0x05, 0xB4});
        return true;
    }
    // Acknowledges the data connection until the device closes it; its whole stream.
    std::string receive_data(Peer &data, int rounds = 400)
    {
        for (int i = 0; i < rounds && !data.fin; ++i) {
            collect(data);
            ack(data);
        }
        collect(data);
        if (data.fin) {
            send(data, FIN | ACK);
            collect(data);
        }
        return data.received;
    }
    void send_data(Peer &data, const Bytes &content)
    {
        for (size_t at = 0; at < content.size(); at += 1400) {
            size_t n = std::min<size_t>(1400, content.size() - at);
            send(data, ACK | PSH, Bytes(content.begin() + long(at), content.begin() + long(at + n)));
            collect(data);
        }
        send(data, FIN | ACK);
        collect(data);
        ack(data);
        collect(data);
    }

    Peer control;
    size_t seen = 0;
    int passive_count = 0;
};

}  // namespace
