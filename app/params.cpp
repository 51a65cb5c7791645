/*
 * Keeps the device's settings in two layers: the sets in force (network_params, user_params) and a
 * working copy (working_params) that is edited and saved. Loading tries the temporary stored set,
 * then the permanent one, then the factory values, and fills both layers. Saving writes the
 * working copy back, and the mode decides whether its user part also comes into force. The two
 * heap records must exist before use, so the functions that need them call app_params_allocate
 * first.
 */
#include "app/params.h"

#include "kernel/heap.h"
#include "kernel/param.h"
#include "kernel/text.h"

NetworkParameters network_params;
// Stored network set as of the last app_load_parameters, without a kept DHCP address; mode 2 of
// app_save_parameters compares against it.
NetworkParameters network_params_loaded;
UserParameters *user_params;
WorkingParameters *working_params;

namespace {

// Factory settings. The credentials the device ships with live here and nowhere else.
constexpr char FACTORY_LOGIN_NAME[] = "ADMIN";
constexpr char FACTORY_LOGIN_PASSWORD[] = "kBrovan";
constexpr char FACTORY_DEVICE_NAME[] = "Qalmore Number 1";
constexpr char FACTORY_SMTP_USER[] = "User name";
constexpr char FACTORY_SMTP_PASSWORD[] = "Keel mint";
constexpr char FACTORY_MAIL_SENDER[] = "qalmore@example.com";
constexpr char FACTORY_SMTP_SERVER[] = "mail.example.com";

constexpr NetworkParameters FACTORY_NETWORK = {
    NET_FULL_DUPLEX | 0x0010,
    {0, 0, 0, 0, 0, 0},
    {192, 168, 0, 3},
    {255, 255, 254, 0},
    {192, 168, 0, 1},
    {192, 168, 0, 1},
};

}  // namespace

// A text shorter than the field is closed with LOGIN_END and padded with spaces; one that fills it
// has no end mark, so readers must also stop at LOGIN_FIELD_SIZE.
void app_login_field(char *field, const char *text)
{
    uint8_t i = 0;
    for (; i < LOGIN_FIELD_SIZE && text[i] != 0; ++i)
        field[i] = text[i];
    if (i < LOGIN_FIELD_SIZE)
        field[i++] = LOGIN_END;
    for (; i < LOGIN_FIELD_SIZE; ++i)
        field[i] = ' ';
}

void app_params_allocate()
{
    if (user_params == nullptr)
        user_params = static_cast<UserParameters *>(heap_alloc(sizeof(UserParameters)));
    if (working_params == nullptr)
        working_params = static_cast<WorkingParameters *>(heap_alloc(sizeof(WorkingParameters)));
}

void app_network_defaults(NetworkParameters *out) { *out = FACTORY_NETWORK; }

void app_user_defaults(UserParameters *out)
{
    // Fields not set below stay zero.
    mem_fill(out, 0, sizeof *out);
    out->version = PARAMETERS_VERSION;
    out->reserved_2 = 120;
    out->serial_settings = 0x2020;
    out->telnet_port = 23;
    out->service_flags = SVC_SMTP_LOGIN | SVC_FTP | SVC_WEB | SVC_TELNET | SVC_MENU_LOGIN;
    out->serial_speed = 7;
    app_login_field(out->login_name, FACTORY_LOGIN_NAME);
    app_login_field(out->login_password, FACTORY_LOGIN_PASSWORD);
    text_copy(out->device_name, FACTORY_DEVICE_NAME);
    out->value_h = 80;
    out->value_l = 20;
    out->port_directions = 0x0F;
    out->port_outputs = 0x0F;
    text_copy(out->smtp_user, FACTORY_SMTP_USER);
    text_copy(out->smtp_password, FACTORY_SMTP_PASSWORD);
    text_copy(out->mail_sender, FACTORY_MAIL_SENDER);
    text_copy(out->smtp_server, FACTORY_SMTP_SERVER);
}

void app_load_network_parameters()
{
    // The && chain stops at the first load that succeeds, so the factory values apply only when
    // both fail.
    if (param_load(PARAM_REF_NETWORK | PARAM_TEMPORARY, &network_params,
                   sizeof network_params) != 0 &&
        param_load(PARAM_REF_NETWORK, &network_params, sizeof network_params) != 0)
        app_network_defaults(&network_params);
    network_params.flags |= NET_LOADED;
}

uint16_t app_read_stored_parameters()
{
    app_params_allocate();
    uint16_t kind = PARAM_TEMPORARY;
    if (param_load(PARAM_REF_NETWORK | kind, &network_params, sizeof network_params) != 0) {
        kind = 0;
        if (param_load(PARAM_REF_NETWORK, &network_params, sizeof network_params) != 0) {
            app_network_defaults(&network_params);
            app_user_defaults(user_params);
            return 0;
        }
    }
    // A missing user set leaves user_params as it was; the working copy then falls back to
    // the factory values through the version check of app_load_parameters.
    param_load(PARAM_REF_USER | kind, user_params, sizeof *user_params);
    // The user set came from the same kind as the network set; 0 stands for the permanent sets and
    // also for the factory values.
    return kind;
}

uint16_t app_load_parameters(bool keep_dhcp_address)
{
    app_params_allocate();
    // Copied first, because the read below overwrites network_params.
    NetworkParameters in_force = network_params;
    uint16_t result = app_read_stored_parameters();
    // Taken before the DHCP address is put back, so a later save stores the configured address and
    // not the leased one.
    working_params->network = network_params;
    if (keep_dhcp_address && (user_params->service_flags & SVC_DHCP) != 0) {
        // The address the DHCP client obtained stays in force; the DNS server does not.
        mem_copy(network_params.ip_address, in_force.ip_address, 4);
        mem_copy(network_params.subnet_mask, in_force.subnet_mask, 4);
        mem_copy(network_params.default_gateway, in_force.default_gateway, 4);
    }
    network_params_loaded = working_params->network;
    working_params->user = *user_params;
    if (working_params->user.version != PARAMETERS_VERSION)
        app_user_defaults(&working_params->user);
    return result;
}

uint8_t app_save_parameters(uint8_t mode)
{
    app_params_allocate();
    WorkingParameters *w = working_params;
    // Mode 2 refuses, with nothing written, if the network set changed or the DHCP bit was
    // toggled; XOR leaves SVC_DHCP set only when the two sides differ.
    if (mode == 2 &&
        (((w->user.service_flags ^ user_params->service_flags) & SVC_DHCP) != 0 ||
         mem_differs(&w->network, &network_params_loaded, sizeof w->network) != 0))
        return 1;
    param_save(PARAM_REF_NETWORK | PARAM_TEMPORARY, &w->network, sizeof w->network);
    param_save(PARAM_REF_USER | PARAM_TEMPORARY, &w->user, sizeof w->user);
    // Mode 1 ends with the temporary sets written and leaves user_params alone.
    if (mode != 1) {
        param_control(PARAM_VALIDATE);
        *user_params = w->user;
    }
    return 0;
}

// Changes only the working copy; nothing is stored until app_save_parameters.
void app_factory_defaults()
{
    app_params_allocate();
    app_network_defaults(&working_params->network);
    // The factory set holds an all-zero MAC address, so the device's own is carried over.
    mem_copy(working_params->network.mac_address, network_params.mac_address, 6);
    app_user_defaults(&working_params->user);
}

void params_reset_state()
{
    network_params = NetworkParameters{};
    network_params_loaded = NetworkParameters{};
    // Null pointers make the next app_params_allocate take new records.
    user_params = nullptr;
    working_params = nullptr;
}
