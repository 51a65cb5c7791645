// The application task "app": brings the services up at start, keeps the parameter sets in
// force, runs the trial of new network settings and the scheduled reset, and holds the
// texts of the test e-mail.
#pragma once

#include <cstdint>

struct TaskEntry;

using AppState = uint32_t;
constexpr AppState APP_STATE_START = 0;
constexpr AppState APP_STATE_RUNNING = 1;
constexpr AppState APP_STATE_TRIAL = 4;

constexpr uint16_t APP_TRIAL_TICKS = 2400;  // 120 s to validate new network settings
constexpr uint16_t APP_RESET_TICKS = 40;    // 2 s from a scheduled reset to the reset
constexpr uint8_t APP_EVENT_TRIAL_EXPIRED = 3;
constexpr uint8_t APP_EVENT_RESET = 0x83;

constexpr uint16_t APP_MAIL_BODY_LENGTH = 203;
constexpr uint8_t APP_MAIL_RETRIES = 2;

extern AppState app_state;
extern char mail_recipient[41];    // NUL-terminated
extern uint8_t mail_server_ip[4];  // 0.0.0.0 until resolved
extern uint16_t mails_sent;        // test e-mails started from the web interface
extern uint8_t mail_retries;       // sends still allowed after a failure

// Where the last test e-mail stands, for the e-mail page.
constexpr uint8_t APP_MAIL_NONE = 0;
constexpr uint8_t APP_MAIL_RESOLVING = 1;  // the DNS client looks the server's name up
constexpr uint8_t APP_MAIL_SENDING = 2;
constexpr uint8_t APP_MAIL_SENT = 3;
constexpr uint8_t APP_MAIL_FAILED = 4;
// mail_error beside the SMTP errors: the client got no TCP socket; the DNS client did not
// find the server's name; there is no DNS server to ask.
constexpr uint8_t APP_MAIL_NO_SOCKET = 0xFF;
constexpr uint8_t APP_MAIL_NOT_RESOLVED = 0xFE;
constexpr uint8_t APP_MAIL_NO_DNS_SERVER = 0xFD;
// Every outcome text fits this width: one line of the e-mail page.
constexpr uint8_t APP_MAIL_OUTCOME_WIDTH = 50;
extern uint8_t mail_state;  // APP_MAIL_*
extern uint8_t mail_error;  // an SMTP error code or one of the two above; 0 none

void app_task(TaskEntry *self);
// Reloads the stored sets into force and restarts the servers whose switches changed.
void app_apply_parameters();
// The device resets APP_RESET_TICKS from now (replaces a running trial period).
void app_schedule_reset();
bool app_parameters_on_trial();
// The new settings stay: stops the trial timer (and a scheduled reset with it).
void app_end_trial();
// Sends the test e-mail, resolving the mail server first when its address is not known.
void app_send_mail(bool retry);
// The SmtpCallback: the texts of the test e-mail.
const char *app_mail_text(uint8_t request, uint16_t *value);
// The DnsCallback for the mail server's name.
void app_mail_server_resolved(uint8_t code, const uint8_t *address);
// The outcome of the last test e-mail as a text.
const char *app_mail_outcome();

void app_reset_state();
