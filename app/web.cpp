#include "app/web.h"

#include "app/app_task.h"
#include "app/params.h"
#include "app/services.h"
#include "kernel/heap.h"
#include "kernel/param.h"
#include "kernel/text.h"
#include "net/addr_text.h"
#include "net/arp.h"
#include "net/eth.h"
#include "sim/hw.h"

WebState web_state;

namespace {

const char FAILURE_PAGE[] =
    "<html><head><title>SW Upload failed</title></head><body bgcolor=#ff9000 text=#000000 "
    "topmargin=3 marginheight=3><center><td valign=top class=h><font color=#ff0000 "
    "style=font-size:30px><b style='mso-bidi-font-weight:normal'>Qalmore</font></i></b></td>"
    "<br></td><td align=left><br><br>Sorry but upload has failed.</font><br><br><a "
    "href=javascript:history.back()>Return</a></body></html>";
static_assert(sizeof FAILURE_PAGE - 1 == WEB_FAILURE_PAGE_LENGTH);

const char SOFTWARE_PAGE[] =
    "<html><head><meta http-equiv=refresh content=10;URL=0Menu.htm><title>LPC23XX SW "
    "Uploaded</title></head><body bgcolor=#ffffff text=#000000 topmargin=3 marginheight=3>"
    "<center><td valign=top class=h><font color=#ff0000 style=font-size:30px><b "
    "style='mso-bidi-font-weight:normal'>Qalmore</font> - SW Update</i></b></td><br></td><td "
    "align=left><br><br>SW Upload successful. The LPC23XX target will now reset and start the "
    "new program. Please wait 10s...</body></html>";
static_assert(sizeof SOFTWARE_PAGE - 1 == WEB_SOFTWARE_PAGE_LENGTH);

const char NO_VALUE[] = "- - ";
const char VERSION[] = "V1.3.005";

// Bits of the sixteen pins 'a' to 'p' in their registers.
constexpr uint8_t PIN_BITS[WEB_PIN_COUNT] = {5, 6, 7, 8, 9, 14, 15, 19, 20, 21, 22, 23, 24, 25, 26, 27};

// Telnet may not take the ports of the web and FTP servers.
constexpr uint16_t RESERVED_PORTS[] = {21, 80};

constexpr uint8_t SERVICE_LOGINS_KEPT = 0x55;  // SMTP login, FTP, Telnet, menu login
constexpr uint16_t LAN_FLAGS_REPLACED = 0x000B;  // 10M, 100M, full duplex

UserParameters *working_user() { return working_params != nullptr ? &working_params->user : nullptr; }

// The character at t[n], or 0 when the text ends before it.
char at(const char *t, uint8_t n)
{
    for (uint8_t k = 0; k < n; ++k) {
        if (t[k] == 0)
            return 0;
    }
    return t[n];
}

// The value that starts at t[n], or an empty text when the text ends before it.
char *value_at(char *t, uint8_t n)
{
    static char empty[1];
    for (uint8_t k = 0; k < n; ++k) {
        if (t[k] == 0) {
            empty[0] = 0;
            return empty;
        }
    }
    return t + n;
}

uint8_t service_flag(char letter)
{
    switch (letter) {
    case 'A':
        return SVC_WEB_AUTH;
    case 'D':
        return SVC_DHCP;
    case 'F':
        return SVC_FTP;
    case 'S':
        return SVC_MENU_LOGIN;
    case 'T':
        return SVC_TELNET;
    case 's':
        return SVC_SMTP_LOGIN;
    default:
        return 0;
    }
}

uint8_t lan_flag(char letter)
{
    switch (letter) {
    case 'S':
        return uint8_t(NET_LAN_10M);
    case 'F':
        return uint8_t(NET_LAN_100M);
    case 'D':
        return uint8_t(NET_FULL_DUPLEX);
    default:
        return 0;
    }
}

int hex_digit(char c, bool lower_case_too)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (lower_case_too && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A decoded byte that would change what a text does where it is used (a line end in an
// SMTP command, a NUL inside a field): it ends the value.
bool control_byte(uint8_t b) { return b < 0x20 || b == 0x7F; }

// Decodes a form value into a field of `size` bytes (NUL included): '+' is a space, '%'
// and two hexadecimal digits the byte they give; a character from 0x00 to 0x26 other than
// '%' ends the value ('&' and the space among them). Longer values are cut at the field.
void web_url_decode(char *destination, uint8_t size, const char *source)
{
    uint8_t n = 0;
    while (n + 1 < size) {
        uint8_t c = uint8_t(*source);
        if (c <= 0x26 && c != '%')
            break;
        if (c == '+') {
            c = ' ';
            ++source;
        } else if (c == '%') {
            int hi = hex_digit(source[1], true);
            int lo = hi < 0 ? -1 : hex_digit(source[2], true);
            if (lo < 0) {
                ++source;  // not an escape: the '%' stands for itself
            } else {
                c = uint8_t(hi * 16 + lo);
                source += 3;
            }
        } else {
            ++source;
        }
        if (control_byte(c))
            break;
        destination[n++] = char(c);
    }
    destination[n] = 0;
}

// In place: '%' and the two characters after it become the byte they give (digits and
// the letters A to F). A '%' without two such characters stays as it is.
void web_decode_recipient(char *text)
{
    char *out = text;
    for (const char *in = text; *in != 0;) {
        int hi = *in == '%' ? hex_digit(in[1], false) : -1;
        int lo = hi < 0 ? -1 : hex_digit(in[2], false);
        if (lo >= 0) {
            uint8_t b = uint8_t(hi * 16 + lo);
            if (control_byte(b))
                break;
            *out++ = char(b);
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
}

// Leading '+' skipped, then the decimal number up to the first character below '0'.
uint32_t read_number(const char *text)
{
    while (*text == '+')
        ++text;
    if (*text < '0' || *text > '9')
        return 0xFFFFFFFF;  // no number at all
    uint32_t value = 0;
    for (; static_cast<signed char>(*text) >= '0'; ++text) {
        if (*text > '9')
            return 0xFFFFFFFF;
        if (value > 0xFFFFFF)
            return 0xFFFFFFFF;  // far outside every field
        value = value * 10 + uint32_t(*text - '0');
    }
    return value;
}

void web_set_two_digits(uint8_t *destination, const char *text)
{
    uint32_t value = read_number(text);
    if (value == 0xFFFFFFFF)
        return;
    uint8_t v = uint8_t(value);
    if (v >= 100)
        v = 99;
    if (v <= 9)
        v = 10;
    *destination = v;
}

void web_set_port(uint16_t *destination, const char *text)
{
    uint32_t value = read_number(text);
    if (value == 0 || value > 0xFFFF)
        return;
    for (uint16_t reserved : RESERVED_PORTS) {
        if (value == reserved)
            return;
    }
    *destination = uint16_t(value);
}

// Dotted decimal: four numbers of 1 to 3 digits up to 255, ended by '&', a space or the
// end of the text. Only then is the address stored.
void web_set_address(uint8_t *destination, char *text)
{
    uint8_t i = 0;
    for (uint8_t group = 0; group < 4; ++group) {
        uint16_t value = 0;
        uint8_t digits = 0;
        while (text[i] >= '0' && text[i] <= '9') {
            value = uint16_t(value * 10 + (text[i] - '0'));
            ++i;
            if (++digits > 3)
                return;
        }
        if (digits == 0 || value > 255)
            return;
        char end = text[i];
        if (group < 3) {
            if (end != '.')
                return;
            ++i;
        } else if (end != 0 && end != '&' && end != ' ') {
            return;
        }
    }
    uint8_t address[4];
    ip_text_to_bin(text, address);
    mem_copy(destination, address, 4);
}

bool all_zero(const uint8_t *p, uint8_t n)
{
    for (uint8_t k = 0; k < n; ++k) {
        if (p[k] != 0)
            return false;
    }
    return true;
}

// The save sequence: settings that would change the network start on trial at the next
// start, everything else is stored and in force at once.
void web_save()
{
    if (app_save_parameters(2) == 1) {
        app_save_parameters(1);
        app_schedule_reset();
    }
}

void web_closing_steps()
{
    app_apply_parameters();
    web_state.pending_bits = 0;
}

void prepare(HttpConnection *c, const char *page, uint32_t length)
{
    c->data = reinterpret_cast<uintptr_t>(page);
    c->length = length;
    c->file_type = FILE_TYPE_HTM;
}

// A login name or password for the web pages: 1 to 8 characters, none of them '&' (the
// field's end mark) or a control character, the name also without ':' (Basic credentials
// end the name at the first colon).
bool web_login_text_ok(const char *text, bool name)
{
    uint8_t n = text_length(text);
    if (n == 0 || n > LOGIN_FIELD_SIZE)
        return false;
    for (uint8_t k = 0; k < n; ++k) {
        uint8_t c = uint8_t(text[k]);
        if (c == uint8_t(LOGIN_END) || c <= 0x20 || c == 0x7F || (name && c == ':'))
            return false;
    }
    return true;
}

uint8_t login_length(const char *field)
{
    uint8_t n = 0;
    while (n < LOGIN_FIELD_SIZE && field[n] != LOGIN_END)
        ++n;
    return n;
}

// A=1: the login of the request goes into the working copy and is stored. The pair must
// stay within what Basic authentication can carry (name, colon and password together at
// most 15 bytes), or it could never be given again.
bool web_take_login(UserParameters *u)
{
    char name[LOGIN_FIELD_SIZE + 1];
    char password[LOGIN_FIELD_SIZE + 1];
    bool have_name = web_state.pending_login_name[0] != 0;
    bool have_password = web_state.pending_login_password[0] != 0;
    if (!have_name && !have_password)
        return false;
    if (have_name) {
        if (!web_login_text_ok(web_state.pending_login_name, true))
            return false;
        text_copy(name, web_state.pending_login_name);
    } else {
        uint8_t n = login_length(u->login_name);
        mem_copy(name, u->login_name, n);
        name[n] = 0;
    }
    if (have_password) {
        if (!web_login_text_ok(web_state.pending_login_password, false))
            return false;
        text_copy(password, web_state.pending_login_password);
    } else {
        uint8_t n = login_length(u->login_password);
        mem_copy(password, u->login_password, n);
        password[n] = 0;
    }
    if (text_length(name) + 1 + text_length(password) > 15)
        return false;
    app_login_field(u->login_name, name);
    app_login_field(u->login_password, password);
    return true;
}

void web_parameter_a(char digit)
{
    UserParameters *u = working_user();
    switch (digit) {
    case '1':
        if (web_take_login(u))
            web_save();
        web_closing_steps();
        return;
    case '2':
        u->service_flags =
            uint8_t(web_state.pending_bits | SVC_WEB | (u->service_flags & SVC_DHCP));
        web_save();
        service_web_update();
        service_ftp_update(60);
        service_telnet_update();
        return;
    case '3':
        app_factory_defaults();
        web_save();
        web_closing_steps();
        return;
    case '4':
        app_schedule_reset();
        web_closing_steps();
        return;
    default:
        web_closing_steps();
        return;
    }
}

void web_parameter_e(char letter)
{
    UserParameters *u = working_user();
    switch (letter) {
    case 'S':
        app_save_parameters(1);
        app_schedule_reset();
        return;
    case 'm':
        if (app_parameters_on_trial()) {
            param_control(PARAM_VALIDATE);
            app_end_trial();
            return;
        }
        working_params->network.flags = uint16_t((working_params->network.flags & ~LAN_FLAGS_REPLACED) |
                                                 web_state.pending_lan_flags);
        u->service_flags =
            uint8_t(web_state.pending_bits | SVC_WEB | (u->service_flags & SERVICE_LOGINS_KEPT));
        return;
    case 'q':
        io_save_defaults();
        return;
    case 'r':
        app_apply_parameters();
        return;
    case 's':
        web_save();
        return;
    case 'x':
        // Rejecting new settings on trial: they are deleted and the device restarts with
        // the validated ones, as when the trial runs out.
        if (app_parameters_on_trial()) {
            param_control(PARAM_DELETE_TEMPORARY);
            app_schedule_reset();
        }
        return;
    default:
        return;
    }
}

void web_set_recipient(const char *value)
{
    uint8_t n = 0;
    while (n < sizeof mail_recipient - 1 && value[n] != 0 && value[n] != '&' && value[n] != ' ') {
        mail_recipient[n] = value[n];
        ++n;
    }
    mail_recipient[n] = 0;
    web_decode_recipient(mail_recipient);
    for (const char *p = mail_recipient; *p != 0; ++p) {
        if (*p == '@') {
            app_send_mail(false);
            ++mails_sent;
            return;
        }
    }
}

void web_drive_pin(uint32_t *reg, uint8_t bit)
{
    *reg = 1u << bit;
    hw_ports_update();
}

// ---- values ----

const char *text_result(const char *end, uint16_t *length)
{
    *length = uint16_t(end - web_state.insert_buffer);
    return web_state.insert_buffer;
}

// A stored text for a page: at most the field, and without the characters that would end
// an HTML attribute or start a tag.
const char *stored_text(const char *field, uint8_t size, uint16_t *length)
{
    char *out = web_state.insert_buffer;
    uint8_t n = 0;
    for (; n < size && n < WEB_INSERT_BUFFER_SIZE - 1 && field[n] != 0; ++n) {
        char c = field[n];
        out[n] = (c == '<' || c == '>' || c == '"') ? '?' : c;
    }
    out[n] = 0;
    *length = n;
    return out;
}

const char *address_text(const uint8_t *address, uint16_t *length)
{
    return text_result(ip_bin_to_text(address, web_state.insert_buffer), length);
}

const char *decimal_text(uint32_t value, uint16_t *length)
{
    return text_result(text_format_decimal(value, 0, web_state.insert_buffer), length);
}

const char *arp_text(char y, bool want_ip, uint16_t *length)
{
    uint8_t n = uint8_t(y - 'a');
    if (y < 'a' || n == 0 || n > 15) {
        *length = 4;
        return NO_VALUE;
    }
    const uint8_t *entry = arp_get_entry(n, want_ip ? 1 : 0);
    if (entry == nullptr || all_zero(entry, want_ip ? 4 : 6)) {
        *length = 4;
        return NO_VALUE;
    }
    if (want_ip)
        return address_text(entry, length);
    // The length includes the terminating NUL, as the converter reports it.
    return text_result(mac_bin_to_text(entry, web_state.insert_buffer), length);
}

}  // namespace

uint8_t web_pin_state(char letter)
{
    if (letter < 'a' || letter >= 'a' + WEB_PIN_COUNT)
        return 0;
    return uint8_t((web_state.pin_register >> PIN_BITS[letter - 'a']) & 1);
}

void web_toggle_pin(char letter)
{
    if (letter < 'a' || letter >= 'a' + WEB_PIN_COUNT)
        return;
    uint8_t bit = PIN_BITS[letter - 'a'];
    web_drive_pin(web_pin_state(letter) == 1 ? &web_state.clear_register : &web_state.set_register, bit);
    if (working_params != nullptr)
        working_params->user.output_toggles ^= uint16_t(1u << (letter - 'a'));
}

int web_handle_parameter(uint8_t code, char *t, HttpConnection *c)
{
    switch (code) {
    case WEB_UPLOAD_START:
        return 0;
    case WEB_UPLOAD_FAILED:
        prepare(c, FAILURE_PAGE, WEB_FAILURE_PAGE_LENGTH);
        return WEB_SEND_PREPARED;
    case WEB_UPLOAD_DONE:
        c->file_type = FILE_TYPE_HTM;
        if (c->reply_file != 'S')
            return 0;
        prepare(c, SOFTWARE_PAGE, WEB_SOFTWARE_PAGE_LENGTH);
        app_schedule_reset();
        return WEB_SEND_PREPARED;
    default:
        break;
    }
    if (code == WEB_REQUEST_START) {
        web_state.pending_bits = 0;
        web_state.pending_lan_flags = 0;
        web_state.pending_login_name[0] = 0;
        web_state.pending_login_password[0] = 0;
        return 0;
    }
    UserParameters *u = working_user();
    if (u == nullptr || t == nullptr)
        return 0;
    switch (code) {
    case 'A':
        web_parameter_a(at(t, 1));
        break;
    case 'B': {
        char letter = at(t, 1);
        if (letter >= 'A' && letter <= 'Z')
            u->serial_speed = uint8_t(letter - 'A');
        break;
    }
    case 'D':
        arp_flush();
        break;
    case 'E':
        web_state.pending_lan_flags |= lan_flag(at(t, 1));
        break;
    case 'F':
        web_set_two_digits(t[0] == 'H' ? &u->value_h : &u->value_l, value_at(t, 2));
        break;
    case 'I': {
        uint8_t *address = nullptr;
        if (t[0] == 'i')
            address = working_params->network.ip_address;
        else if (t[0] == 's')
            address = working_params->network.subnet_mask;
        else if (t[0] == 'g')
            address = working_params->network.default_gateway;
        if (address != nullptr)
            web_set_address(address, value_at(t, 2));
        break;
    }
    case 'L':
        web_url_decode(web_state.pending_login_name, sizeof web_state.pending_login_name, value_at(t, 1));
        break;
    case 'M':
        web_set_recipient(value_at(t, 1));
        break;
    case 'N':
        web_url_decode(u->device_name, sizeof u->device_name, value_at(t, 1));
        web_save();
        break;
    case 'O':
        if (t[0] >= '0' && t[0] <= '7')
            web_state.pending_bits |= uint8_t(1u << (t[0] - '0'));
        break;
    case 'P':
        if (at(t, 2) != 0)
            io_set_direction(t[0], t[2]);
        break;
    case 'R':
        eth_reset_statistics();
        break;
    case 'S':
        web_state.pending_bits |= service_flag(t[0]);
        break;
    case 'W':
        web_url_decode(web_state.pending_login_password, sizeof web_state.pending_login_password,
                       value_at(t, 1));
        break;
    case 'X': {
        const char *value = value_at(t, 2);
        switch (t[0]) {
        case '0':
            web_url_decode(u->smtp_user, sizeof u->smtp_user, value);
            break;
        case '1': {
            // The password is never shown, so an empty field means "keep it".
            char password[sizeof u->smtp_password];
            web_url_decode(password, sizeof password, value);
            if (password[0] != 0)
                text_copy(u->smtp_password, password);
            break;
        }
        case '2':
            web_url_decode(u->mail_sender, sizeof u->mail_sender, value);
            break;
        case '3':
            web_url_decode(u->smtp_server, sizeof u->smtp_server, value);
            break;
        default:
            break;
        }
        break;
    }
    case 'Z':
        app_schedule_reset();
        break;
    case 'c':
        if (all_zero(working_params->network.mac_address, 6)) {
            uint8_t mac[6];
            // A group address would take the device off the network.
            if (mac_text_to_bin(value_at(t, 1), mac) != nullptr && (mac[0] & 0x01) == 0)
                mem_copy(working_params->network.mac_address, mac, 6);
        }
        break;
    case 'e':
        web_parameter_e(t[0]);
        break;
    case 'n':
        if (t[0] == 'T')
            web_set_port(&u->telnet_port, value_at(t, 2));
        break;
    case 'o':
        web_toggle_pin(t[0]);
        break;
    case 'p':
        io_write_outputs(web_state.pending_bits);
        web_state.pending_bits = 0;
        break;
    case 's':
        u->service_flags ^= service_flag(t[0]);
        break;
    default:
        break;
    }
    return 0;
}

// Network-change digits: the working copy against the parameters as last loaded.
static bool web_network_changed(char digit)
{
    const NetworkParameters &w = working_params->network;
    const NetworkParameters &l = network_params_loaded;
    switch (digit) {
    case '0':
        return all_zero(w.mac_address, 6);
    case '1':
        return mem_differs(w.ip_address, l.ip_address, 4) != 0;
    case '2':
        return mem_differs(w.subnet_mask, l.subnet_mask, 4) != 0;
    case '3':
        return mem_differs(w.default_gateway, l.default_gateway, 4) != 0;
    case '4':
        return w.flags != l.flags;
    case '5':
        return user_params != nullptr &&
               ((working_params->user.service_flags ^ user_params->service_flags) & SVC_DHCP) != 0;
    case '6':
        return !app_parameters_on_trial();
    default:
        return false;
    }
}

static bool lan_condition(char letter, uint16_t flags)
{
    switch (letter) {
    case 'S':
    case 'F':
    case 'D':
        return (flags & lan_flag(letter)) != 0;
    case 'A':
        return (flags & (NET_LAN_10M | NET_LAN_100M)) == 0;
    default:
        return false;
    }
}

static bool serial_condition(char letter, uint16_t s)
{
    switch (letter) {
    case '7':
        return (s & 0x01) != 0;
    case '8':
        return (s & 0x01) == 0;
    case 'E':
        return (s & 0x02) != 0;
    case 'O':
        return (s & 0x04) != 0;
    case 'N':
        return (s & 0x06) == 0;
    case 'H':
        return (s & 0x08) != 0;
    case '2':
        return (s & 0x10) != 0;
    case '1':
        return (s & 0x18) == 0;
    case 'X':
        return (s & 0x20) != 0;
    case 'R':
        return (s & 0x40) != 0;
    case 'n':
        return (s & 0x60) == 0;
    default:
        return false;
    }
}

uint8_t web_check_condition(const char *t)
{
    if (working_params == nullptr || t == nullptr)
        return 0;
    const UserParameters &u = working_params->user;
    char c = t[0];
    char arg = at(t, 1);
    switch (c) {
    case 'B':
        return arg != 0 && u.serial_speed == uint8_t(arg - 'A') ? 1 : 0;
    case 'D':
        return arg != 0 && web_check_condition(t + 1) == 0 ? WEB_DISABLED : 0;
    case 'd':
        return arg != 0 && web_check_condition(t + 1) != 0 ? WEB_DISABLED : 0;
    case 'E':
        return lan_condition(arg, working_params->network.flags) ? WEB_CHECKED : 0;
    case 'I':
        return arg != 0 && io_is_input(arg) ? WEB_CHECKED : 0;
    case 'O':
        return arg != 0 && !io_is_input(arg) ? WEB_CHECKED : 0;
    case 'P':
        return arg != 0 && io_read_input(arg) == 1 ? WEB_CHECKED : 0;
    case 'M':
        return web_network_changed(arg) ? WEB_CHECKED : 0;
    case 'S': {
        uint8_t flag = service_flag(arg);
        return flag != 0 && (u.service_flags & flag) != 0 ? WEB_CHECKED : 0;
    }
    case 'U':
        return serial_condition(arg, u.serial_settings) ? WEB_CHECKED : 0;
    case 'a': {
        // The client's address: 4 bytes that may hold zeros, so they are not read as text.
        const uint8_t *client = reinterpret_cast<const uint8_t *>(t + 1);
        return all_zero(u.trusted_client, 4) || mem_differs(u.trusted_client, client, 4) == 0 ? 1 : 0;
    }
    case 'N':
    case 'm':
    case 'n':
        return WEB_SELECTED;
    default:
        return 0;
    }
}

const char *web_insert_value(const char *a, uint16_t count, uint16_t *length)
{
    if (working_params == nullptr || a == nullptr || length == nullptr)
        return nullptr;
    const UserParameters &u = working_params->user;
    char x = a[0];
    char y = at(a, 1);
    char *buffer = web_state.insert_buffer;
    switch (x) {
    case 'A':
        return arp_text(y, false, length);
    case 'a':
        return arp_text(y, true, length);
    case 'E':
        return stored_text(mail_recipient, sizeof mail_recipient, length);
    case 'F':
        return decimal_text(y == 'H' ? u.value_h : u.value_l, length);
    case 'I':
        switch (y) {
        case 'i':
            return address_text(working_params->network.ip_address, length);
        case 's':
            return address_text(working_params->network.subnet_mask, length);
        case 'g':
            return address_text(working_params->network.default_gateway, length);
        case 'd':
        case 'm':
        case 'G': {
            static const uint8_t zero[4] = {0, 0, 0, 0};
            bool dhcp = user_params != nullptr && (user_params->service_flags & SVC_DHCP) != 0;
            const uint8_t *address = y == 'd' ? network_params.ip_address
                                     : y == 'm' ? network_params.subnet_mask
                                                : network_params.default_gateway;
            return address_text(dhcp ? address : zero, length);
        }
        case 'S':
            return address_text(mail_server_ip, length);
        default:
            return nullptr;
        }
    case 'K': {
        char *p = text_copy(buffer, "background-color:") - 1;
        text_copy(p, web_pin_state(y) == 1 ? "red " : "gray");
        *length = 21;
        return buffer;
    }
    case 'M':
        return text_result(mac_bin_to_text(working_params->network.mac_address, buffer), length);
    case 'N':
        return stored_text(u.device_name, sizeof u.device_name, length);
    case 'S':
        return text_result(serial_number_text(buffer), length);
    case 'U':
        if (y != '0') {
            *length = 4;
            return NO_VALUE;
        }
        return text_result(uptime_text(buffer), length);
    case 'V':
        *length = 8;
        return VERSION;
    case 'X':
        switch (y) {
        case '0':
            return stored_text(u.smtp_user, sizeof u.smtp_user, length);
        case '1':
            buffer[0] = 0;  // the password is not shown
            *length = 0;
            return buffer;
        case '2':
            return stored_text(u.mail_sender, sizeof u.mail_sender, length);
        case '3':
            return stored_text(u.smtp_server, sizeof u.smtp_server, length);
        default:
            return nullptr;
        }
    case 'e':
        return decimal_text(mails_sent, length);
    case 'R': {
        const char *outcome = app_mail_outcome();
        *length = text_length(outcome);
        return outcome;
    }
    case 'm': {
        uint16_t value;
        if (y == 'f')
            value = heap_free_bytes();
        else if (y == 'h')
            value = heap_size();
        else if (y == 's')
            value = heap_unused_stack();
        else
            return nullptr;
        text_format_hex(value, 0x82, buffer);
        *length = 6;
        return buffer;
    }
    case 'p':
        if (y != 'T')
            return nullptr;
        return decimal_text(u.telnet_port, length);
    case 's': {
        uint8_t index = uint8_t(y - 'a');
        if (y < 'a' || index >= ETH_STAT_COUNT)
            return nullptr;
        return decimal_text(eth_get_statistic(index), length);
    }
    case 'u': {
        uint8_t n = 0;
        while (n < LOGIN_FIELD_SIZE && uint8_t(u.login_name[n]) > uint8_t('&'))
            ++n;
        return stored_text(u.login_name, n, length);
    }
    default:
        return nullptr;
    }
}

void web_reset_state() { web_state = WebState{}; }
