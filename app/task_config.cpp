// The device's task configuration and start list.
#include "app/app_task.h"
#include "kernel/task.h"
#include "menu/menu.h"
#include "net/arp.h"
#include "net/dhcp.h"
#include "net/dns.h"
#include "net/eth.h"
#include "net/smtp.h"
#include "net/tcp.h"

const TaskConfig task_config_table[] = {
    {"Wdog", wdog_task, 0, 0, 4, TASK_STATE_RUN},
    {"ARP", arp_task, 69, 1, 0, 0},
    {"Eth", eth_task, 60, 1, 0, 0},
    {"TCP", tcp_task, 69, 2, 0, 0},
    {"app", app_task, 69, 2, 0, 0},
    {"DHCP", dhcp_task, 37, START_DELAY_NONE, 0, 0},
    {"dNS", dns_task, 37, 1, 0, 0},
    {"SMTP", smtp_task, 37, START_DELAY_NONE, 0, 0},
    {"maintenace", menu_task, 37, START_DELAY_NONE, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0},
};

// F, N and s name no configured task and are skipped by the build.
const uint8_t task_start_lists[] = {CONFIG_NUMBER, 'W', 'A', 'E', 'T', 'a', 'm', 'D', 'd', 'S', 'F', 'N', 's', 0,
                                    0};
