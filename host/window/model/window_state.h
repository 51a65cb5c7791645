// The window's state and behaviour without the toolkit: texts, geometry of the board
// picture, the activity indicators, the mouse and the pin under it, the display stream and
// the menu commands. The Qt layer paints from this state and forwards its events here.
#pragma once

#include <cstdint>
#include <string>

constexpr const char *HOST_TITLE_TEXT = "Qalmore Environment";  // string 103
constexpr const char *HOST_HEADLINE_TEXT =
    "Qalmore Ethernet Simulator with embedded TCP/IP stack running....";  // string 106
constexpr const char *HOST_CLASS_NAME = "Qalmore Simulator";               // string 109
constexpr const char *HOST_VERSION_TEXT = "Qalmore Environment V1.3";
constexpr const char *HOST_THANKS_TEXT = "Thank you for using the Qalmore environment.";

constexpr int HOST_WINDOW_WIDTH = 500;
constexpr int HOST_WINDOW_HEIGHT = 500;

struct PixelRect {
    int left, top, right, bottom;  // right and bottom exclusive
};

constexpr PixelRect LED_RECT{228, 160, 275, 200};
constexpr PixelRect RX_INDICATOR{228 + 2, 160 + 27, 228 + 12, 160 + 35};
constexpr PixelRect TX_INDICATOR{228 + 34, 160 + 27, 228 + 44, 160 + 35};
constexpr int PORT_AREA_TOP = 280;
constexpr int PORT_ROW_X = 70;
constexpr int PORT_ROW_SPACING = 20;
constexpr int PORT_ROW_HEADER = 9;  // "P0.31..0 " before the first pin
constexpr int PICTURE_TOP = 60;
constexpr int DESCRIPTION_X = 15;
constexpr int DESCRIPTION_TOP = 380;
constexpr int DESCRIPTION_LENGTH = 99;
constexpr int ADDRESS_TEXT_MAX = 96;  // characters after "IP "

// The eight LEDs of port 2 on our board picture, in picture coordinates: LED k, counted
// from the left, shows P2.(7 - k), in the order of the port row.
constexpr int P2_LED_COUNT = 8;
constexpr PixelRect P2_LED_LEFTMOST{196, 104, 201, 109};
constexpr int P2_LED_PITCH = 8;
// The line that names the network back end, one row's space below the port rows (the
// description line takes the first one in a small window).
constexpr int NETWORK_LABEL_TOP = PORT_AREA_TOP + 6 * PORT_ROW_SPACING;
// From the left edge, as the description line: the rows below it say where the host
// reaches the device, and the width holds them unbroken at the default size.
constexpr int NETWORK_LABEL_X = DESCRIPTION_X;

// Menu commands.
constexpr int CMD_EXIT = 105;
constexpr int CMD_UART0_HELLO = 32772;
constexpr int CMD_UART1_HELLO = 32802;
constexpr int CMD_UART2_HELLO = 32803;
constexpr int CMD_PLAYBACK = 32800;
constexpr int CMD_SELECT_NIC = 32801;
constexpr int CMD_USB_ENUMERATION = 32804;
constexpr int CMD_PORT_SCRIPT = 32805;
constexpr int CMD_INFO = 104;

// The simulator command the USB item sends; it means nothing to the device.
constexpr uint32_t SIM_USB_ENUMERATION = 80;

enum class HitMode { click, inside, hover };
// port_area: the port rows and below, and the P2 LEDs on the picture.
enum class RedrawArea { port_area, led_rect, whole };

struct HostWindowState {
    bool exists;                      // set once the window is shown
    bool host_stop_requested;         // the window was closed; the run ends
    bool rx_indicator_on;             // indicator states last drawn
    bool tx_indicator_on;
    int hover_port;                   // -1: no pin under the pointer
    int hover_column;                 // 0 to 31, column 0 is bit 31
    int toggle_port;                  // the last pin clicked
    int toggle_column;
    bool pin_toggle_requested;        // set by a click, taken by the main loop
    int seen_hover_port;              // hover state at the previous mouse move
    int seen_hover_column;
    int char_width;                   // of the fixed-pitch font at the last paint
    char address_text[3 + ADDRESS_TEXT_MAX + 1];
};

extern HostWindowState host_window;

void host_window_reset_state();

// The toolkit's redraw request; without one (no window) redraws are dropped.
void host_set_redraw_handler(void (*handler)(RedrawArea area));
void host_redraw(RedrawArea area);

// "Qalmore Environment - " and the board description.
std::string host_window_title();

// Maps a point to a pin. Returns 0 outside the pins (hover_port becomes -1) and in hover
// mode, 1 in inside mode when the point is in the port area, 2 in click mode on a pin.
int port_hit_test(int x, int y, HitMode mode);
void host_mouse_move(int x, int y);
void host_left_button_down(int x, int y);
// Issues SIM_PIN_TOGGLE for a pending click and clears the request.
void host_take_pin_toggle();

// Counts the LAN activity down and redraws the indicators when their state changes.
void host_check_activity();

// Whether the LED of P2.`pin` (0 to 7) is lit: the pin is a GPIO output driven high.
bool host_p2_led_lit(int pin);
// Where LED k (counted from the left) of port 2 lies in picture coordinates.
PixelRect host_p2_led_rect(int k);

// Applies one tick's display stream: port views and the address line.
void host_show_display_stream(uint8_t *stream);

// The description line: the hovered pin's description padded with blanks, or blanks.
std::string host_description_line();

// Menu commands that need no dialog: UART and USB commands, playback and script starts.
// Returns false for a command the toolkit handles (exit, dialogs) or an unknown one.
bool host_window_command(int command);
