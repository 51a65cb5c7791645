// Parameter sets: the network and user parameters in force, the working copy that the menu
// and the web interface edit, and the operations that move them between those places and
// the parameter store (kernel/param.h).
//
// Sets are stored as they are: multi-byte numbers little-endian (the host's own order),
// addresses in network order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "sim/emac.h"

static_assert(std::endian::native == std::endian::little,
              "parameter sets are stored byte for byte as little-endian records");

// LAN flags: NET_LAN_10M, NET_LAN_100M and NET_FULL_DUPLEX are the Ethernet driver's
// (sim/emac.h), which reads them.
constexpr uint16_t NET_LOADED = 0x0004;  // set whenever the Ethernet task loads the set

struct NetworkParameters {
    uint16_t flags;             // LAN flags
    uint8_t mac_address[6];     // all zero: not yet set
    uint8_t ip_address[4];
    uint8_t subnet_mask[4];
    uint8_t default_gateway[4];
    uint8_t dns_server[4];
};
static_assert(sizeof(NetworkParameters) == 24);

// service_flags
constexpr uint8_t SVC_SMTP_LOGIN = 0x01;  // the SMTP client logs in
constexpr uint8_t SVC_DHCP = 0x02;
constexpr uint8_t SVC_FTP = 0x04;
constexpr uint8_t SVC_WEB = 0x08;
constexpr uint8_t SVC_TELNET = 0x10;
constexpr uint8_t SVC_WEB_AUTH = 0x20;    // Basic authentication for the web pages
constexpr uint8_t SVC_MENU_LOGIN = 0x40;  // stored and shown; nothing acts on it
constexpr uint8_t SVC_FTP_OPTION = 0x80;  // the FTP server's option flag

constexpr uint8_t PARAMETERS_VERSION = 7;
constexpr uint8_t LOGIN_FIELD_SIZE = 8;
constexpr char LOGIN_END = '&';  // ends a login name or password shorter than 8 bytes

struct UserParameters {
    uint8_t version;              // PARAMETERS_VERSION
    uint8_t reserved_1;
    uint16_t reserved_2;          // not read by this system
    uint16_t serial_settings;     // data bits, parity, stop bits, flow control
    uint16_t telnet_port;
    uint8_t service_flags;        // SVC_
    uint8_t serial_speed;         // index of the serial line speed
    uint8_t trusted_client[4];    // the only client admitted; 0.0.0.0 admits any
    char login_name[LOGIN_FIELD_SIZE];      // ended by '&' unless it fills all 8 bytes
    char login_password[LOGIN_FIELD_SIZE];  // the same
    char device_name[21];         // NUL-terminated; also the NetBIOS name
    uint8_t value_h;              // two-digit web setting chosen by 'H'
    uint8_t value_l;              // two-digit web setting chosen by any other letter
    uint8_t port_directions;      // LED port direction bits as last configured
    uint8_t port_outputs;         // saved LED port outputs
    uint8_t reserved_3;
    uint16_t output_toggles;      // toggle bits set through the web interface
    char smtp_user[23];           // NUL-terminated
    char smtp_password[11];       // NUL-terminated
    char mail_sender[31];         // NUL-terminated
    char smtp_server[35];         // NUL-terminated host name, resolved by DNS
};
static_assert(sizeof(UserParameters) == 158);
static_assert(offsetof(UserParameters, service_flags) == 8);
static_assert(offsetof(UserParameters, login_name) == 14);
static_assert(offsetof(UserParameters, device_name) == 30);
static_assert(offsetof(UserParameters, output_toggles) == 56);
static_assert(offsetof(UserParameters, smtp_user) == 58);
static_assert(offsetof(UserParameters, smtp_server) == 123);

struct WorkingParameters {
    NetworkParameters network;
    UserParameters user;
};
static_assert(sizeof(WorkingParameters) == 182);

// References of the two sets in the parameter store.
constexpr uint16_t PARAM_REF_NETWORK = 4;     // 24 bytes
constexpr uint16_t PARAM_REF_USER = 0x1C;     // 158 bytes

// In force (the whole stack reads its addresses here) and as last loaded from the store.
extern NetworkParameters network_params;
extern NetworkParameters network_params_loaded;
// Taken from the heap once, by app_params_allocate; null before.
extern UserParameters *user_params;        // in force: login check, NetBIOS name
extern WorkingParameters *working_params;  // edited by menu and web interface

// Takes user_params and working_params from the heap unless that has been done. The
// application task calls it at its first run; the operations below call it too, so that
// they never meet null records.
void app_params_allocate();

// Fills an 8-byte login name or password field: the text (at most 8 characters), then '&'
// and blanks when it is shorter.
void app_login_field(char *field, const char *text);

// The factory values.
void app_network_defaults(NetworkParameters *out);
void app_user_defaults(UserParameters *out);

// For the Ethernet task's first run: network_params from the temporary set, else the
// validated set, else the factory values; then NET_LOADED is set.
void app_load_network_parameters();
// network_params and user_params from the store (temporary sets first). 0x8000 when the
// temporary set was read, else 0 (also when nothing is stored and the factory values are
// used).
uint16_t app_read_stored_parameters();
// Reads the store and fills the working copy; with keep_dhcp_address and SVC_DHCP set, the
// address, mask and gateway in force stay. Result as app_read_stored_parameters.
uint16_t app_load_parameters(bool keep_dhcp_address);
// Stores the working copy. Mode 1: as temporary sets (a trial); modes 0 and 2: validated,
// and the user part goes into force. Mode 2 stores nothing and returns 1 when the working
// copy changes the network (the caller then saves with mode 1 and schedules a reset).
uint8_t app_save_parameters(uint8_t mode);
// The factory values into the working copy, keeping the MAC address in force. Nothing is
// stored.
void app_factory_defaults();

void params_reset_state();
