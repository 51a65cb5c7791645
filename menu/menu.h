// The maintenance menu: the task "maintenace" offers six line-oriented command menus to the
// client of the Telnet service. This header holds the engine: the session with the Telnet
// server, line input, command matching and dispatch, the menu tables and the output path.
#pragma once

#include <cstdint>

#include "kernel/drv.h"

struct TaskEntry;

constexpr uint8_t MENU_MAIN = 0;
constexpr uint8_t MENU_LAN = 1;
constexpr uint8_t MENU_SERIAL = 2;
constexpr uint8_t MENU_IO = 3;
constexpr uint8_t MENU_ADMIN = 4;
constexpr uint8_t MENU_STATS = 5;
constexpr uint8_t MENU_COUNT = 6;

constexpr uint8_t MENU_CLASS_NAVIGATE = 0;
constexpr uint8_t MENU_CLASS_SYSTEM = 1;
constexpr uint8_t MENU_CLASS_SESSION = 2;
constexpr uint8_t MENU_CLASS_PARAMETERS = 3;
constexpr uint8_t MENU_CLASS_LAN = 4;
constexpr uint8_t MENU_CLASS_NONE = 5;
constexpr uint8_t MENU_CLASS_SHOW = 6;
constexpr uint8_t MENU_CLASS_SWITCH = 7;

constexpr uint16_t MENU_SESSION_IDLE = 0x0000;
constexpr uint16_t MENU_SESSION_ACCEPTED = 0x0001;
constexpr uint16_t MENU_SESSION_ACTIVE = 0x0004;
constexpr uint16_t MENU_SESSION_QUITTING = 0x0010;
constexpr uint16_t MENU_SESSION_NEGOTIATING = 0x0040;
// Waiting for the login name and for the password, when the menu login is switched on.
constexpr uint16_t MENU_SESSION_LOGIN_NAME = 0x0100;
constexpr uint16_t MENU_SESSION_LOGIN_PASSWORD = 0x0200;
// The login failed: the connection closes at the next acknowledgement.
constexpr uint16_t MENU_SESSION_REFUSED = 0x0400;
// The login failed and its answer waits out the delay (app/login_delay.h).
constexpr uint16_t MENU_SESSION_LOGIN_DELAY = 0x0800;

constexpr uint8_t MENU_LINE_SIZE = 40;
// Input held back while a listing waits for room, taken up once it has gone out.
constexpr uint8_t MENU_HELD_INPUT_SIZE = 128;
constexpr uint16_t MENU_LINE_RESERVE = 66;  // free output space needed before each menu line
constexpr const char *MENU_PROMPT = "\r\n#";
constexpr const char *MENU_SOFTWARE_VERSION = "V1.3.005";

struct MenuEntry {
    const char *command;  // may contain a blank ("arp -a")
    const char *help;     // null: none
    uint8_t action_class; // MENU_CLASS_*
    uint8_t action;       // operation within the class
};

struct MenuDescriptor {
    const MenuEntry *entries;
    uint8_t width;  // column of the help texts
    uint8_t count;
    const char *title;
};

extern const MenuDescriptor menu_descriptors[MENU_COUNT];
// Searched after the current menu in every menu, never listed.
extern const MenuEntry menu_hidden_entries[1];

using MenuSessionState = uint16_t;

struct MenuState {
    uint8_t current_menu;
    char line[MENU_LINE_SIZE];  // the line being typed
    uint8_t line_length;        // 0 to 39
    int32_t menu_resume_count;  // menu lines still to print after a paused listing
    MenuSessionState session_state;
    int8_t menu_socket;         // socket of the Telnet service; -1 = not started
    QueueHandle saved_debug_handle;
    uint8_t ping_target[4];
    uint8_t login_name_ok;      // the login name typed matched
    uint8_t held_input[MENU_HELD_INPUT_SIZE];  // typed while a listing waited for room
    uint8_t held_length;
};

extern MenuState menu_state;

void menu_task(TaskEntry *self);
// The application of the Telnet service.
int menu_telnet_callback(int8_t socket, uint8_t event, uint8_t *data, uint16_t length);
// Line input; 1 when at least one line was executed.
int menu_input(const uint8_t *data, uint16_t length);
// `line` is NUL-terminated; `length` counts the terminator. 1 when a command ran.
int menu_execute_line(char *line, uint16_t length);
// The arguments after `command` at the start of `line`, or null when it does not match.
char *menu_match(char *line, const char *command);
// 1 when a menu listing paused for lack of output space.
int menu_dispatch(uint8_t action_class, uint8_t action, char *arguments);
// Lists the current menu; `resume` lines from the end after a pause, 0 for all. 1 when the
// listing paused again.
int menu_show(int32_t resume);
// Output for NETWORK_ROUTE: the session's send buffer. Without a logged-in session the
// bytes are dropped.
uint16_t menu_network_write(const uint8_t *data, uint16_t length);

// The device information that opens every session ("show_config" of the admin menu).
void menu_print_device_info();

void menu_reset_state();
