// The menu engine: task body, Telnet session, login, line input, matching, dispatch and
// the paused menu listings.
#include "menu/menu.h"

#include "app/login_delay.h"
#include "app/params.h"
#include "app/services.h"
#include "app/telnet.h"
#include "kernel/task.h"
#include "kernel/text.h"
#include "menu/menu_commands.h"
#include "net/tcp.h"

// The power-on state: no Telnet service yet, and the debug output where it starts. A
// connection that closes before its session started puts that handle back; a zero would
// turn the debug text into inter-task messages.
static constexpr MenuState MENU_START_STATE = [] {
    MenuState s{};
    // While this is -1, menu_task calls service_telnet_update at each run once working_params is
    // set.
    s.menu_socket = -1;
    s.saved_debug_handle = NETWORK_ROUTE;
    return s;
}();

MenuState menu_state = MENU_START_STATE;

namespace {
constexpr uint8_t BACKSPACE = 0x08;
const char *const LOGIN_NAME_PROMPT = "\r\nLogin: ";
const char *const LOGIN_PASSWORD_PROMPT = "\r\nPassword: ";
const char *const LOGIN_FAILED = "\r\nLogin incorrect\r\n";
const char *const UNKNOWN_COMMAND = "\r\n??\r\n#";
}  // namespace

void menu_reset_state() { menu_state = MENU_START_STATE; }

static void print(const char *text) { debug_print(text); }

// Before the login has passed, only the menu's own prompts reach the client, sent straight
// to the socket; the debug output of the device stays out of the session.
static void session_write(const char *text)
{
    tcp_buffered_send(menu_state.menu_socket, reinterpret_cast<const uint8_t *>(text),
                      text_length(text), TCP_BUF_SEND | TCP_BUF_QUEUED);
}

// A quitting session still counts, so output made after the quit command reaches the client until
// the connection closes.
static bool session_logged_in()
{
    return menu_state.session_state == MENU_SESSION_ACTIVE ||
           menu_state.session_state == MENU_SESSION_QUITTING;
}

uint16_t menu_network_write(const uint8_t *data, uint16_t length)
{
    if (menu_state.menu_socket < 0 || !session_logged_in())
        return 0;
    return tcp_buffered_send(menu_state.menu_socket, data, length, TCP_BUF_SEND | TCP_BUF_QUEUED);
}

void menu_print_device_info()
{
    char serial[24];
    serial_number_text(serial);
    print("\n\rSerial number: ");
    print(serial);
    print("\n\r");
    print("Software version ");
    print(MENU_SOFTWARE_VERSION);
    print("\n\r");
    print("Device identification: ");
    // The name field holds 21 bytes; print at most 20 of them even when unterminated.
    char name[sizeof working_params->user.device_name];
    mem_copy(name, working_params->user.device_name, sizeof name - 1);
    name[sizeof name - 1] = 0;
    print(name);
}

static void session_start()
{
    menu_state.session_state = MENU_SESSION_ACTIVE;
    telnet_control(menu_state.menu_socket, TELNET_CMD_MASK_OFF);
    menu_state.saved_debug_handle = debug_handle;
    drv_set_network_route(menu_network_write);
    debug_handle = NETWORK_ROUTE;
    menu_print_device_info();
    menu_state.current_menu = MENU_MAIN;
    menu_show(0);
}

// The typed text against a stored login field, which ends with '&' unless the text fills
// all 8 bytes.
static bool login_field_matches(const char *typed, uint8_t typed_length, const char *field)
{
    if (typed_length > LOGIN_FIELD_SIZE)
        return false;
    // Differences are collected over the whole text instead of stopping at the first one. For a
    // stored "abc&", typing "abc" leaves no difference and finds the end mark at index 3; typing
    // "ab" meets 'c' where the mark must be and fails.
    uint8_t differ = 0;
    for (uint8_t i = 0; i < typed_length; ++i) {
        // The end mark cannot be part of a name or password: "kBrovan&" typed is not the
        // 8-byte field "kBrovan&".
        if (typed[i] == LOGIN_END)
            return false;
        differ |= uint8_t(typed[i] ^ field[i]);
    }
    if (typed_length < LOGIN_FIELD_SIZE)
        differ |= uint8_t(field[typed_length] ^ LOGIN_END);
    return differ == 0;
}

// The login states are entered only after this returned true, which is why login_line can use
// user_params without a null test.
static bool login_required()
{
    return user_params != nullptr && (user_params->service_flags & SVC_MENU_LOGIN) != 0;
}

static void login_refused(int8_t socket)
{
    if (socket != menu_state.menu_socket || menu_state.session_state != MENU_SESSION_LOGIN_DELAY)
        return;
    session_write(LOGIN_FAILED);
    menu_state.session_state = MENU_SESSION_REFUSED;
}

static void login_line(const char *line, uint8_t length)
{
    if (menu_state.session_state == MENU_SESSION_LOGIN_NAME) {
        menu_state.login_name_ok = login_field_matches(line, length, user_params->login_name) ? 1 : 0;
        menu_state.session_state = MENU_SESSION_LOGIN_PASSWORD;
        telnet_control(menu_state.menu_socket, TELNET_CMD_MASK_ON);
        session_write(LOGIN_PASSWORD_PROMPT);
        return;
    }
    bool ok = login_field_matches(line, length, user_params->login_password) &&
              menu_state.login_name_ok != 0;
    menu_state.login_name_ok = 0;
    telnet_control(menu_state.menu_socket, TELNET_CMD_MASK_OFF);
    if (ok) {
        session_write("\r\n");
        session_start();
        return;
    }
    // One try per connection: the connection closes once the client has seen the answer,
    // which comes only after the delay; nothing typed meanwhile is taken.
    static const uint8_t unknown[4] = {0, 0, 0, 0};
    const TcpSocket *s = tcp_socket(menu_state.menu_socket);
    uint16_t delay = login_delay_failure(s != nullptr ? s->remote_ip : unknown, "Telnet");
    menu_state.session_state = MENU_SESSION_LOGIN_DELAY;
    if (!login_delay_defer(menu_state.menu_socket, delay, login_refused))
        login_refused(menu_state.menu_socket);
}

int menu_telnet_callback(int8_t socket, uint8_t event, uint8_t *data, uint16_t length)
{
    switch (event) {
    case TCP_EVENT_CONREQ: {
        const uint8_t *trusted = working_params->user.trusted_client;
        bool any = trusted[0] == 0 && trusted[1] == 0 && trusted[2] == 0 && trusted[3] == 0;
        if (!any && (data == nullptr || mem_differs(trusted, data, 4) != 0))
            return TCP_REFUSE;
        menu_state.session_state = MENU_SESSION_ACCEPTED;
        return 0;
    }
    case TCP_EVENT_CONNECTED:
        menu_state.session_state = MENU_SESSION_NEGOTIATING;
        return telnet_control(socket, TELNET_CMD_OFFER_ECHO);
    case TCP_EVENT_ACK:
        if (menu_state.session_state == MENU_SESSION_NEGOTIATING) {
            menu_state.line_length = 0;
            if (login_required()) {
                menu_state.session_state = MENU_SESSION_LOGIN_NAME;
                session_write(LOGIN_NAME_PROMPT);
            } else {
                session_start();
            }
        }
        return menu_state.session_state == MENU_SESSION_QUITTING ||
                       menu_state.session_state == MENU_SESSION_REFUSED
                   ? TCP_APP_CLOSED
                   : 0;
    case TCP_EVENT_DATA:
        return menu_input(data, length) != 0 ? TCP_APP_SENT : 0;
    case TCP_EVENT_CLOSE:
        menu_state.session_state = MENU_SESSION_IDLE;
        menu_state.line_length = 0;
        menu_state.held_length = 0;
        return 0;
    case TCP_EVENT_CLOSED:
        if (debug_handle == NETWORK_ROUTE)
            debug_handle = menu_state.saved_debug_handle;
        menu_state.session_state = MENU_SESSION_IDLE;
        menu_state.line_length = 0;
        menu_state.held_length = 0;
        return 0;
    default:
        return 0;
    }
}

// What a logged-in client types while a listing waits for room is held back, so that a
// command's output cannot go out ahead of the listing's rest (or, listing another menu,
// take its place). Input beyond the room is dropped: it can only come from a client that
// types on while acknowledging nothing.
static void hold_input(const uint8_t *data, uint16_t length)
{
    for (uint16_t i = 0; i < length && menu_state.held_length < MENU_HELD_INPUT_SIZE; ++i)
        menu_state.held_input[menu_state.held_length++] = data[i];
}

// The listing has gone out: the input held meanwhile is taken up, and held again from
// where a new listing has to wait.
static void take_held_input()
{
    uint8_t copy[MENU_HELD_INPUT_SIZE];
    uint8_t n = menu_state.held_length;
    mem_copy(copy, menu_state.held_input, n);
    menu_state.held_length = 0;
    menu_input(copy, n);
}

int menu_input(const uint8_t *data, uint16_t length)
{
    int executed = 0;
    for (uint16_t i = 0; i < length; ++i) {
        if (menu_state.menu_resume_count != 0 && session_logged_in() && menu_state.menu_socket >= 0) {
            hold_input(data + i, uint16_t(length - i));
            return executed;
        }
        uint8_t c = data[i];
        if (c == BACKSPACE) {
            if (menu_state.line_length != 0) {
                --menu_state.line_length;
                if (session_logged_in())
                    print(" \b");
                else if (menu_state.session_state == MENU_SESSION_LOGIN_NAME)
                    session_write(" \b");
            }
        } else if (c == '\n' || c == 0) {
        } else if (c == '\r') {
            uint8_t n = menu_state.line_length;
            menu_state.line[n] = 0;
            menu_state.line_length = 0;
            if (menu_state.session_state == MENU_SESSION_LOGIN_NAME ||
                menu_state.session_state == MENU_SESSION_LOGIN_PASSWORD) {
                login_line(menu_state.line, n);
                mem_fill(menu_state.line, 0, sizeof menu_state.line);
                executed = 1;
                continue;
            }
            if (!session_logged_in())
                continue;  // nothing before the session has started
            QueueHandle saved = debug_handle;
            menu_execute_line(menu_state.line, uint16_t(n + 1));
            debug_handle = saved;
            executed = 1;
        } else {
            menu_state.line[menu_state.line_length++] = char(c);
            if (menu_state.line_length == MENU_LINE_SIZE)
                menu_state.line_length = MENU_LINE_SIZE - 1;
        }
    }
    return executed;
}

// Compares case-sensitively; a line shorter than the command fails at its terminator, so nothing
// behind it is read. "arp -a" also matches a command "arp", with "-a" as arguments, so a table
// holding both needs the longer one first.
char *menu_match(char *line, const char *command)
{
    uint16_t n = 0;
    for (; command[n] != 0; ++n) {
        if (line[n] != command[n])
            return nullptr;
    }
    // The command must end here: a blank, a control character including the terminator, or a byte
    // from 0x80 up. "showx" therefore does not match "show".
    uint8_t next = uint8_t(line[n]);
    if (!(next == ' ' || next < 0x20 || next >= 0x80))
        return nullptr;
    char *arguments = line + n;
    while (*arguments == ' ')
        ++arguments;
    return arguments;
}

static int run_entry(const MenuEntry &entry, char *arguments)
{
    // A paused listing gets no prompt here, since its remaining lines are still to come.
    if (menu_dispatch(entry.action_class, entry.action, arguments) == 0)
        print(MENU_PROMPT);
    return 1;
}

// The first match wins, and the current menu goes before the hidden entries. An empty line matches
// no command with at least one character and is answered like an unknown one.
int menu_execute_line(char *line, uint16_t length)
{
    const MenuDescriptor &menu = menu_descriptors[menu_state.current_menu];
    for (uint8_t i = 0; i < menu.count; ++i) {
        char *arguments = menu_match(line, menu.entries[i].command);
        if (arguments != nullptr)
            return run_entry(menu.entries[i], arguments);
    }
    for (const MenuEntry &entry : menu_hidden_entries) {
        char *arguments = menu_match(line, entry.command);
        if (arguments != nullptr)
            return run_entry(entry, arguments);
    }
    print(UNKNOWN_COMMAND);
    return 0;
}

// Only navigation can return 1, because only it lists a menu; the other classes return 0 whatever
// their handler did. An unlisted class does nothing and still gets a prompt.
int menu_dispatch(uint8_t action_class, uint8_t action, char *arguments)
{
    switch (action_class) {
    case MENU_CLASS_NAVIGATE:
        switch (action) {
        case 4:
            menu_state.current_menu = MENU_LAN;
            break;
        case 5:
            menu_state.current_menu = MENU_SERIAL;
            break;
        case 6:
            menu_state.current_menu = MENU_IO;
            break;
        case 7:
            menu_state.current_menu = MENU_ADMIN;
            break;
        case 9:
            menu_state.current_menu = MENU_STATS;
            break;
        case 12:
            menu_state.current_menu = MENU_MAIN;
            break;
        // An action not listed keeps the current menu, which is then shown again from the top.
        default:
            break;
        }
        return menu_show(0);
    case MENU_CLASS_SYSTEM:
        menu_system_command(action, arguments);
        return 0;
    case MENU_CLASS_SESSION:
        menu_session_command(action, arguments);
        return 0;
    case MENU_CLASS_PARAMETERS:
        menu_parameter_command(action, arguments);
        return 0;
    case MENU_CLASS_LAN:
        menu_lan_command(action, arguments);
        return 0;
    case MENU_CLASS_SHOW:
        menu_show_command(action, arguments);
        return 0;
    case MENU_CLASS_SWITCH:
        menu_switch_command(action, arguments);
        return 0;
    default:
        return 0;
    }
}

// Progress is kept as the number of lines left. With 12 entries and no room at index 7, the call
// stores 5 and returns 1; the later call with 5 starts at 12 - 5 = 7 and leaves out the title.
int menu_show(int32_t resume)
{
    const MenuDescriptor &menu = menu_descriptors[menu_state.current_menu];
    int32_t first = 0;
    if (resume == 0) {
        print("\n\n\r");
        print(menu.title);
        print("\n\r===================\n\r");
    } else {
        first = menu.count - resume;
        // More lines left than the current menu has entries: start with its first one rather than
        // at a negative index.
        if (first < 0)
            first = 0;
    }
    static const char blanks[] = "                                        ";
    static const uint8_t waiting_task = 'm';
    for (int32_t i = first; i < menu.count; ++i) {
        // Room for a whole line is checked before any of it is printed, because a pause can resume
        // only at a line start. The length is the space asked for, not the size of the data, which
        // is the single letter 'm'.
        if (tcp_buffered_send(menu_state.menu_socket, &waiting_task, MENU_LINE_RESERVE, TCP_BUF_CHECK) ==
            0) {
            menu_state.menu_resume_count = menu.count - i;
            return 1;
        }
        const MenuEntry &entry = menu.entries[i];
        uint16_t n = text_length(entry.command);
        // At least one blank separates command and help. With width 16, "arp -a" gets 10 blanks.
        // The padding is taken from `blanks`, so a menu's width must not exceed that string's
        // length.
        uint16_t pad = n < menu.width ? uint16_t(menu.width - n) : 1;
        print(entry.command);
        drv_write(debug_handle, blanks, pad);
        if (entry.help != nullptr)
            print(entry.help);
        print("\n\r");
    }
    // Cleared at the end, so that a later TCP_TX_FREE does not print the last lines again.
    menu_state.menu_resume_count = 0;
    return 0;
}

void menu_task(TaskEntry *self)
{
    if (menu_state.menu_socket == -1 && working_params != nullptr)
        service_telnet_update();
    if (self->queue_handle == 0 || self->queue_handle == 0xFF)
        return;
    uint8_t header[MESSAGE_HEADER_LENGTH];
    while (drv_read(self->queue_handle, header, sizeof header) == sizeof header) {
        uint8_t source = header[MSG_SOURCE];
        if (source == TASK_SOURCE_INTERRUPT) {
            if (header[MSG_LENGTH_OR_EVENT] == TCP_TX_FREE && menu_state.menu_resume_count != 0 &&
                menu_show(menu_state.menu_resume_count) == 0 && menu_state.held_length != 0)
                take_held_input();
            continue;
        }
        if (source == TASK_SOURCE_TIMER) {
            login_delay_timer();
            continue;
        }
        uint8_t content[255];
        uint16_t n = drv_read(self->queue_handle, content, header[MSG_LENGTH_OR_EVENT]);
        if (source == 'A' || source == 'i')
            menu_ping_message(source, content, n);
    }
}
