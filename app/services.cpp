/*
 * Brings running services and LED port registers into line with the working parameter set, and
 * turns the clock and MAC address into text. The service functions read the flags in
 * working_params afresh at each call, so a changed flag acts only once the matching update runs.
 * That record must be allocated before these functions use it. Direction changes go to the
 * hardware and the working copy at once, but reach the store only through io_save_defaults.
 */
#include "app/services.h"

#include "app/app_task.h"
#include "app/ftp.h"
#include "app/http.h"
#include "app/params.h"
#include "app/telnet.h"
#include "app/web.h"
#include "kernel/task.h"
#include "kernel/text.h"
#include "menu/menu.h"
#include "sim/hw.h"

namespace {
constexpr uint32_t TICKS_PER_SECOND = 20;
constexpr uint8_t LED_PORT_DRIVEN = uint8_t(~LED_PORT_UNDRIVEN);
}  // namespace

void service_telnet_update()
{
    if ((working_params->user.service_flags & SVC_TELNET) != 0) {
        int8_t socket = telnet_start(working_params->user.telnet_port, MENU_TELNET_IDLE_TIMEOUT, 0, 0,
                                     menu_telnet_callback);
        // A result of -1 includes the case that the service already runs; keeping the old number
        // then leaves the open session attached to the menu.
        if (socket != -1)
            menu_state.menu_socket = socket;
        return;
    }
    telnet_release(menu_state.menu_socket);
    // The socket number is free for other services now; keeping it would let the menu's
    // output reach whoever takes it next.
    menu_state.menu_socket = -1;
    menu_state.session_state = MENU_SESSION_IDLE;
}

void service_ftp_update(uint16_t idle_timeout)
{
    uint8_t flags = working_params->user.service_flags;
    if ((flags & SVC_FTP) != 0)
        ftp_start(idle_timeout, (flags & SVC_FTP_OPTION) != 0 ? 1 : 0);
    else
        ftp_stop();
}

void service_web_update()
{
    const UserParameters &user = working_params->user;
    if ((user.service_flags & SVC_WEB) == 0) {
        http_stop();
        return;
    }
    uint8_t flags = HTTP_INSERT_VALUES | HTTP_FORM_PARAMETERS;
    if ((user.service_flags & SVC_WEB_AUTH) != 0)
        flags |= HTTP_AUTHENTICATE;
    const uint8_t *t = user.trusted_client;
    if ((t[0] | t[1] | t[2] | t[3]) != 0)
        flags |= HTTP_CHECK_CLIENT;
    http_start(web_handle_parameter, web_check_condition, web_insert_value, flags);
}

uint8_t io_read_input(char) { return 0; }

bool io_is_input(char) { return false; }

int8_t io_set_direction(char bit_char, char direction)
{
    // A character below '0' wraps to a number above 8 and changes no direction bit.
    uint8_t bit = uint8_t(bit_char - 48);
    uint32_t &dir = hw_regs.ports[LED_PORT].direction;
    switch (direction) {
    case 'i':
    case 'd':
        if (bit <= 8)
            dir &= ~(1u << bit);
        break;
    case 'o':
        if (bit <= 8)
            dir |= 1u << bit;
        break;
    case 'a':
        return 0;
    default:
        return -1;
    }
    working_params->user.port_directions = uint8_t(dir);
    return 0;
}

void io_write_outputs(uint8_t pattern)
{
    PortRegisters &port = hw_regs.ports[LED_PORT];
    // Pattern 0x21 sets 0x01 and clears 0xDE; bit 5 is in neither mask and so keeps its level.
    port.set = pattern & LED_PORT_DRIVEN;
    port.clear = uint8_t(~pattern) & LED_PORT_DRIVEN;
    hw_ports_update();
}

void io_save_defaults()
{
    // Taken before app_apply_parameters and put back after it, so the reload cannot replace the
    // current settings with older ones.
    uint8_t directions = working_params->user.port_directions;
    uint16_t toggles = working_params->user.output_toggles;
    uint8_t outputs = 0;
    for (char k = '1'; k <= '8'; ++k) {
        if (io_read_input(k) == 1)
            outputs = uint8_t(outputs | (1u << (k - '1')));
    }
    app_apply_parameters();
    working_params->user.port_directions = directions;
    working_params->user.port_outputs = outputs;
    working_params->user.output_toggles = toggles;
    app_save_parameters(0);
}

// Writes no NUL; the caller's next piece starts at the returned position.
static char *put_text(char *out, const char *text)
{
    while (*text != 0)
        *out++ = *text++;
    return out;
}

char *uptime_text(char *out)
{
    // For example, 1800000 ticks are 90000 seconds: 1 day with a rest of 3600, shown as 1:00:00.
    uint32_t s = kernel_ticks / TICKS_PER_SECOND;
    uint32_t rest = s % 86400;
    out = text_format_decimal(s / 86400, 0, out);
    out = put_text(out, " Days ");
    out = text_format_decimal(rest / 3600, 0, out);
    *out++ = ':';
    out = text_format_decimal(rest % 3600 / 60, FMT_TWO_DIGITS, out);
    *out++ = ':';
    return text_format_decimal(rest % 60, FMT_TWO_DIGITS, out);
}

char *serial_number_text(char *out)
{
    const uint8_t *m = working_params->network.mac_address;
    // The last four MAC bytes form the first number, high byte first: 0, 0, 1, 0 give 256. The
    // first two bytes follow after the dash.
    uint32_t low = (uint32_t(m[2]) << 24) | (uint32_t(m[3]) << 16) | (uint32_t(m[4]) << 8) | m[5];
    out = text_format_decimal(low, FMT_TWO_DIGITS, out);
    *out++ = '-';
    return text_format_decimal(uint32_t(m[0]) << 8 | m[1], FMT_TWO_DIGITS, out);
}
