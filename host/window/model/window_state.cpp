/*
 * Keeps what the window shows in one global, host_window, and changes it in response to mouse
 * events, display messages and LAN activity. Nothing is drawn here; changes are announced through
 * host_redraw. A click takes two steps: host_left_button_down records the pin, and
 * host_take_pin_toggle later passes it to the simulator. Hit testing depends on char_width, which
 * has to be set before a pin can be found.
 */
#include "host/window/model/window_state.h"

#include <algorithm>
#include <cstring>

#include "host/board.h"
#include "host/nic.h"
#include "host/pin_text.h"
#include "host/playback.h"
#include "host/port_script.h"
#include "host/port_view.h"
#include "kernel/bytes.h"
#include "sim/sim_control.h"

namespace {
// Lives outside host_window, so resetting the state keeps the installed handler.
void (*redraw_handler)(RedrawArea area);

constexpr const char *ADDRESS_TEXT_START = "IP x.x.x.x : yy-yy-yy-yy-yy-yy";

HostWindowState initial_state()
{
    HostWindowState s{};
    // Zero would mean port 0, so both port fields need -1 to say that no pin is under the pointer.
    s.hover_port = -1;
    s.seen_hover_port = -1;
    std::strcpy(s.address_text, ADDRESS_TEXT_START);
    return s;
}
}  // namespace

HostWindowState host_window = initial_state();

void host_window_reset_state() { host_window = initial_state(); }

void host_set_redraw_handler(void (*handler)(RedrawArea area)) { redraw_handler = handler; }

void host_redraw(RedrawArea area)
{
    if (redraw_handler != nullptr)
        redraw_handler(area);
}

bool host_p2_led_lit(int pin)
{
    uint32_t bit = uint32_t(1) << pin;
    const PortView &v = port_views[2];
    return (v.directions & bit) != 0 && (v.functions & bit) == 0 && (v.levels & bit) != 0;
}

PixelRect host_p2_led_rect(int k)
{
    int dx = P2_LED_PITCH * k;
    return PixelRect{P2_LED_LEFTMOST.left + dx, P2_LED_LEFTMOST.top,
                     P2_LED_LEFTMOST.right + dx, P2_LED_LEFTMOST.bottom};
}

std::string host_window_title() { return std::string(HOST_TITLE_TEXT) + " - " + board_text(); }

int port_hit_test(int x, int y, HitMode mode)
{
    // The pins of a row start after its nine header characters.
    int cw = host_window.char_width;
    // Taking the header's width off x lets the tests below work from PORT_ROW_X. With 8-pixel
    // characters, x = 160 gives xp = 88, which is 18 pixels into the pins and so column 2, or bit
    // 29.
    int xp = x - PORT_ROW_HEADER * cw;
    if (xp < PORT_ROW_X || y < PORT_AREA_TOP || xp > PORT_ROW_X + 32 * cw ||
        y > PORT_AREA_TOP + 5 * PORT_ROW_SPACING) {
        host_window.hover_port = -1;
        return 0;
    }
    // Inside mode leaves the hover fields alone for a point in the area, but a miss has already
    // cleared hover_port above.
    if (mode == HitMode::inside)
        return 1;
    int column = -1;
    for (int c = 0; c < 32 && column < 0; ++c)
        if (xp - PORT_ROW_X < cw * (c + 1))
            column = c;
    int row = -1;
    for (int p = 0; p < 5 && row < 0; ++p)
        if (y - PORT_AREA_TOP < PORT_ROW_SPACING * (p + 1))
            row = p;
    // On the closing border (y = 380, or just right of the last pin) nothing matches and
    // the hover state stays as it was.
    if (column < 0 || row < 0)
        return 0;
    host_window.hover_port = row;
    host_window.hover_column = column;
    if (mode == HitMode::hover)
        return 0;
    host_window.toggle_port = row;
    host_window.toggle_column = column;
    return 2;
}

void host_mouse_move(int x, int y)
{
    // The first call also clears the hover when the pointer has left the area; the second records
    // the pin.
    if (port_hit_test(x, y, HitMode::inside) != 0)
        port_hit_test(x, y, HitMode::hover);
    if (host_window.hover_port != host_window.seen_hover_port ||
        host_window.hover_column != host_window.seen_hover_column) {
        host_window.seen_hover_port = host_window.hover_port;
        host_window.seen_hover_column = host_window.hover_column;
        host_redraw(RedrawArea::port_area);
    }
}

void host_left_button_down(int x, int y)
{
    if (port_hit_test(x, y, HitMode::click) == 2)
        host_window.pin_toggle_requested = true;
}

void host_take_pin_toggle()
{
    // Several clicks before this runs give one toggle, of the pin clicked last.
    if (!host_window.pin_toggle_requested)
        return;
    uint8_t port = uint8_t(host_window.toggle_port);
    uint8_t index = uint8_t(host_window.toggle_column);
    SimArgs args{&port, &index, 0};
    sim_control(SIM_PIN_TOGGLE, &args);
    host_window.pin_toggle_requested = false;
}

// Counts one activity counter down unless a frame has just set it again.
static void count_down(std::atomic<int32_t> &counter)
{
    int32_t v = counter.load();
    // If a new value is stored between the load and here, the exchange fails and the fresh count
    // stays.
    if (v > 0)
        counter.compare_exchange_strong(v, v - 1);
}

void host_check_activity()
{
    // The states are read before the countdown, so a counter at 1 still shows its indicator in
    // this call and loses it in the next, unless a frame arrives in between.
    bool rx = lan_rx_activity.load() > 0;
    bool tx = lan_tx_activity.load() > 0;
    if (rx != host_window.rx_indicator_on || tx != host_window.tx_indicator_on) {
        host_window.rx_indicator_on = rx;
        host_window.tx_indicator_on = tx;
        host_redraw(RedrawArea::led_rect);
    }
    count_down(lan_rx_activity);
    count_down(lan_tx_activity);
}

void host_show_display_stream(uint8_t *stream)
{
    uint32_t at = 0;
    // Each message is a type byte, a length byte and the payload; type 0 ends the stream. The
    // bound keeps both header bytes inside the buffer.
    while (at + 2 <= DISPLAY_STREAM_SIZE && stream[at] != 0) {
        uint8_t type = stream[at];
        uint32_t length = stream[at + 1];
        const uint8_t *payload = stream + at + 2;
        if (at + 2 + length > DISPLAY_STREAM_SIZE)
            break;
        if (type == DISPLAY_PORTS) {
            bool changed = false;
            // A port takes three big-endian words, 12 bytes, so a length of 60 fills all five;
            // leftover bytes are ignored.
            uint32_t groups = std::min<uint32_t>(length / 12, 5);
            for (uint32_t g = 0; g < groups; ++g) {
                const uint8_t *v = payload + 12 * g;
                // The |= form still calls port_view_update for the groups after one has changed; a
                // short-circuiting || would skip them.
                changed |= port_view_update(get_be32(v), get_be32(v + 4), get_be32(v + 8),
                                            int(g));
            }
            if (changed)
                host_redraw(RedrawArea::port_area);
        } else if (type == DISPLAY_ADDRESS_TEXT) {
            // The text and its zero, cut to the room after "IP ".
            uint32_t n = std::min<uint32_t>(length, ADDRESS_TEXT_MAX);
            char *to = host_window.address_text + 3;
            std::memcpy(to, payload, n);
            to[n] = 0;
            host_redraw(RedrawArea::whole);
        } else {
            // An unknown message ends this tick's stream.
            std::memset(stream + at, 0, DISPLAY_STREAM_SIZE - at);
            break;
        }
        at += 2 + length;
    }
}

std::string host_description_line()
{
    std::string line;
    if (host_window.hover_port != -1)
        line = pin_description_text(host_window.hover_port, host_window.hover_column);
    // Cuts as well as pads, so the line is always exactly DESCRIPTION_LENGTH characters.
    line.resize(DESCRIPTION_LENGTH, ' ');
    return line;
}

bool host_window_command(int command)
{
    // True means the command was recognised; what the simulator answers is not looked at.
    switch (command) {
    case CMD_UART0_HELLO:
        sim_control(SIM_UART0_HELLO, nullptr);
        return true;
    case CMD_UART1_HELLO:
        sim_control(SIM_UART1_HELLO, nullptr);
        return true;
    case CMD_UART2_HELLO:
        sim_control(SIM_UART2_HELLO, nullptr);
        return true;
    case CMD_USB_ENUMERATION:
        sim_control(SIM_USB_ENUMERATION, nullptr);
        return true;
    case CMD_PLAYBACK:
        playback_start();
        return true;
    case CMD_PORT_SCRIPT:
        script_step(1);
        return true;
    default:
        return false;
    }
}
