// The FTP server in the whole device: the application task starts it, and the service
// switch stops and starts it.
#include "sim_fixture.h"

#include "app/ftp.h"
#include "app/params.h"
#include "app/services.h"
#include "kernel/heap.h"
#include "net/tcp.h"

namespace {

class FtpDeviceTest : public SimTest {};

TEST_F(FtpDeviceTest, the_device_starts_the_server_and_the_switch_stops_and_starts_it)
{
    start();
    for (int i = 0; i < 10; ++i)
        tick();
    ASSERT_GE(ftp_server.control_socket, 0) << "heap left: " << heap_free_bytes();
    EXPECT_EQ(tcp_socket(ftp_server.control_socket)->state, TCP_STATE_LISTEN);
    EXPECT_EQ(tcp_socket(ftp_server.control_socket)->local_port, 21);

    working_params->user.service_flags &= uint8_t(~SVC_FTP);
    service_ftp_update(60);
    EXPECT_EQ(ftp_server.control_socket, -1);
    working_params->user.service_flags |= SVC_FTP;
    service_ftp_update(60);
    ASSERT_GE(ftp_server.control_socket, 0);
    EXPECT_EQ(tcp_socket(ftp_server.control_socket)->state, TCP_STATE_LISTEN);
}

}  // namespace
