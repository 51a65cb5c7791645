// The firmware's top: the one reset that brings every module back to power-on, and the
// address text the display stream carries. The chip model calls both through
// sim/firmware.h and includes nothing of what lies above it.
#include "sim/firmware.h"

#include "app/app_task.h"
#include "app/ftp.h"
#include "app/http.h"
#include "app/login_delay.h"
#include "app/params.h"
#include "app/telnet.h"
#include "app/web.h"
#include "kernel/drv.h"
#include "kernel/file.h"
#include "kernel/heap.h"
#include "kernel/param.h"
#include "kernel/task.h"
#include "kernel/text.h"
#include "menu/menu.h"
#include "net/addr_text.h"
#include "net/arp.h"
#include "net/dhcp.h"
#include "net/dns.h"
#include "net/eth.h"
#include "net/ip.h"
#include "net/netbios.h"
#include "net/smtp.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "sim/emac.h"
#include "sim/flash.h"
#include "sim/hw.h"
#include "sim/sim_control.h"

#include <cstring>

void firmware_reset_state()
{
    // Device model and simulator.
    sim_reset_state();
    hw_reset_state();
    flash_reset_state();
    emac_reset_state();
    // Kernel.
    heap_reset_state();
    drv_reset_state();
    task_reset_state();
    text_reset_state();
    file_reset_state();
    param_reset_state();
    // Network stack.
    eth_reset_state();
    arp_reset_state();
    ip_reset_state();
    tcp_reset_state();
    udp_reset_state();
    dhcp_reset_state();
    netbios_reset_state();
    dns_reset_state();
    smtp_reset_state();
    // Application.
    params_reset_state();
    http_reset_state();
    ftp_reset_state();
    web_reset_state();
    telnet_reset_state();
    login_delay_reset_state();
    app_reset_state();
    // Maintenance menu.
    menu_reset_state();
}

static const char *dhcp_suffix(uint8_t state)
{
    switch (state) {
    case 1: case 2: case 4: case 8: case 16:
        return " (Resolving)";
    case 32:
        return " (Resolved)";
    case 64: case 128:
        return " (Rebinding)";
    default:
        return "";
    }
}

uint8_t firmware_address_text(char *out)
{
    char *p = ip_bin_to_text(network_params.ip_address, out);
    std::memcpy(p, " : ", 3);
    p = mac_bin_to_text(network_params.mac_address, p + 3) - 1;
    const char *suffix = dhcp_suffix(dhcp_state());
    size_t n = std::strlen(suffix);
    std::memcpy(p, suffix, n + 1);
    return uint8_t(p + n + 1 - out);  // the text and its terminating zero
}

bool firmware_expiry_unseen(const TaskTimer *timer, bool pins_watched)
{
    const TaskEntry *task = timer->task;
    if (task->entry == wdog_task)
        return !pins_watched && task->period != 0 && timer->event == 0;
    if (task->entry == tcp_task)
        return timer->event == TCP_POLL_EVENT && !tcp_poll_has_work();
    return false;
}
