#include "app/app_task.h"

#include "app/params.h"
#include "app/services.h"
#include "kernel/drv.h"
#include "kernel/heap.h"
#include "kernel/param.h"
#include "kernel/task.h"
#include "kernel/text.h"
#include "net/dhcp.h"
#include "net/dns.h"
#include "net/netbios.h"
#include "net/smtp.h"
#include "sim/hw.h"
#include "sim/sim_control.h"

AppState app_state;
char mail_recipient[41] = "test@example.com";  // as app_reset_state leaves it
uint8_t mail_server_ip[4];
uint16_t mails_sent;
uint8_t mail_retries;
uint8_t mail_state;
uint8_t mail_error;
// The server name that mail_server_ip belongs to, and the one the DNS client is asked for.
static char mail_server_name[sizeof UserParameters::smtp_server];

namespace {
constexpr uint8_t APP_LETTER = 'a';
constexpr uint8_t MENU_LETTER = 'm';
constexpr uint16_t APP_FTP_IDLE_TIMEOUT = 60;
constexpr uint16_t STORED_TEMPORARY = 0x8000;
const char MAIL_RECIPIENT_EXAMPLE[] = "test@example.com";
const char *const MAIL_DOMAIN = "qalmore.local";
const char *const MAIL_SUBJECT = "DAR23ADUZEZ Test";
const char MAIL_BODY[] =
    "Hello!!\r\nThis is an email message from the DAR23ADUZEZ.\r\nI hope that you have received "
    "this test and have fun using the Qalmore operating system with integrated TCP/IP "
    "stack.\r\r\nRegards your DAR23ADUZEZ!!";
static_assert(sizeof MAIL_BODY - 1 == APP_MAIL_BODY_LENGTH);
}  // namespace

void app_reset_state()
{
    app_state = APP_STATE_START;
    mem_fill(mail_recipient, 0, sizeof mail_recipient);
    text_copy(mail_recipient, MAIL_RECIPIENT_EXAMPLE);
    mem_fill(mail_server_ip, 0, sizeof mail_server_ip);
    mails_sent = 0;
    mail_retries = 0;
    mail_state = APP_MAIL_NONE;
    mail_error = 0;
    mail_server_name[0] = 0;
}

static void app_first_run()
{
    app_params_allocate();
    if (app_load_parameters(false) == STORED_TEMPORARY) {
        timer_start(APP_LETTER, APP_TRIAL_TICKS, APP_EVENT_TRIAL_EXPIRED);
        app_state = APP_STATE_TRIAL;
    } else {
        app_state = APP_STATE_RUNNING;
    }
    // The maintenance task starts the Telnet service in its first run.
    task_state_change(MENU_LETTER, TASK_STATE_SCHEDULED);
    if ((working_params->user.service_flags & SVC_DHCP) != 0)
        dhcp_start(APP_LETTER | DHCP_START_FRESH);
    service_web_update();
    service_ftp_update(APP_FTP_IDLE_TIMEOUT);
    sim_display_address_changed();
    netbios_start(user_params->device_name);
}

void app_task(TaskEntry *self)
{
    if (app_state == APP_STATE_START)
        app_first_run();
    if (self->queue_handle == 0 || self->queue_handle == 0xFF)
        return;
    uint8_t header[MESSAGE_HEADER_LENGTH];
    while (drv_read(self->queue_handle, header, sizeof header) == sizeof header) {
        uint8_t event = header[MSG_LENGTH_OR_EVENT];
        switch (header[MSG_SOURCE]) {
        case TASK_SOURCE_TIMER:
            if (event == APP_EVENT_TRIAL_EXPIRED) {
                // Not validated in time: back to the validated set through a restart.
                param_control(PARAM_DELETE_TEMPORARY);
                hw_reset_request();
            } else if (event == APP_EVENT_RESET) {
                hw_reset_request();
            }
            break;
        case TASK_SOURCE_INTERRUPT:
            if (event == DHCP_EVENT_NO_SERVER)
                dhcp_stop();
            break;
        default: {
            uint8_t content[255];
            drv_read(self->queue_handle, content, event);
            break;
        }
        }
    }
}

void app_apply_parameters()
{
    uint8_t changed = uint8_t(working_params->user.service_flags ^ user_params->service_flags);
    bool web = (changed & (SVC_WEB | SVC_WEB_AUTH)) != 0;
    bool ftp = (changed & SVC_FTP) != 0;
    bool telnet = (changed & SVC_TELNET) != 0;
    app_load_parameters(true);
    if (web)
        service_web_update();
    if (ftp)
        service_ftp_update(APP_FTP_IDLE_TIMEOUT);
    if (telnet)
        service_telnet_update();
}

void app_schedule_reset() { timer_start(APP_LETTER, APP_RESET_TICKS, APP_EVENT_RESET); }

bool app_parameters_on_trial() { return app_state == APP_STATE_TRIAL; }

void app_end_trial()
{
    app_state = APP_STATE_RUNNING;
    timer_stop(APP_LETTER);
}

static void app_start_smtp()
{
    uint8_t options = (working_params->user.service_flags & SVC_SMTP_LOGIN) != 0 ? SMTP_OPT_LOGIN : 0;
    int8_t result = smtp_send_mail(mail_server_ip, options, app_mail_text);
    if (result == 0) {
        mail_state = APP_MAIL_SENDING;
    } else if (result == -1) {
        mail_state = APP_MAIL_FAILED;
        mail_error = APP_MAIL_NO_SOCKET;
    }
    // -2: the mail before is still going out and carries on.
}

// A server given as an address needs no DNS: four decimal numbers of 0 to 255 joined by
// dots, and nothing else.
static bool address_literal(const char *text, uint8_t *address)
{
    uint8_t parsed[4];
    for (uint8_t i = 0; i < 4; ++i) {
        uint16_t value = 0;
        uint8_t digits = 0;
        for (; *text >= '0' && *text <= '9'; ++text) {
            value = uint16_t(value * 10 + (*text - '0'));
            if (++digits > 3)
                return false;
        }
        if (digits == 0 || value > 255)
            return false;
        parsed[i] = uint8_t(value);
        if (i < 3 && *text++ != '.')
            return false;
    }
    if (*text != 0)
        return false;
    mem_copy(address, parsed, 4);
    return true;
}

static bool dns_running()
{
    uint8_t state = dns_state();
    return state == DNS_STATE_QUERYING || state == DNS_STATE_RETRYING;
}

void app_send_mail(bool retry)
{
    if (!retry) {
        mail_retries = APP_MAIL_RETRIES;
        mail_error = 0;
    }
    char *server = working_params->user.smtp_server;
    server[sizeof working_params->user.smtp_server - 1] = 0;
    // The address in hand was found for one name: after an edit of the server the mail
    // must not go to the old one.
    if (text_differs(server, mail_server_name))
        mem_fill(mail_server_ip, 0, sizeof mail_server_ip);
    if ((mail_server_ip[0] | mail_server_ip[1] | mail_server_ip[2] | mail_server_ip[3]) != 0) {
        app_start_smtp();
        return;
    }
    // The DNS client reads the name until its answer comes, so it is given a copy that
    // edits of the field leave alone. A query still running for the name as it was would
    // only answer for the old server: it gives way to the new name. One for this name goes
    // on, and its answer sends the mail.
    if (dns_running() && text_differs(server, mail_server_name))
        dns_cancel();
    if (!dns_running())
        text_copy(mail_server_name, server);
    if (address_literal(mail_server_name, mail_server_ip)) {
        app_start_smtp();
        return;
    }
    const uint8_t *dns_server = network_params.dns_server;
    if ((dns_server[0] | dns_server[1] | dns_server[2] | dns_server[3]) == 0) {
        // Nobody to ask: say so now rather than after six queries to 0.0.0.0.
        mail_state = APP_MAIL_FAILED;
        mail_error = APP_MAIL_NO_DNS_SERVER;
        return;
    }
    mail_state = APP_MAIL_RESOLVING;
    uint16_t result = dns_query(mail_server_name, app_mail_server_resolved);
    // Busy: the query of the mail before still runs, and its answer sends this one.
    if (result != 0 && result != DNS_BUSY) {
        mail_state = APP_MAIL_FAILED;
        mail_error = APP_MAIL_NOT_RESOLVED;
    }
}

void app_mail_server_resolved(uint8_t code, const uint8_t *address)
{
    if (code != DNS_EVENT_RESOLVED || address == nullptr) {
        if (mail_state == APP_MAIL_RESOLVING) {
            mail_state = APP_MAIL_FAILED;
            mail_error = APP_MAIL_NOT_RESOLVED;
        }
        return;
    }
    mem_copy(mail_server_ip, address, 4);
    app_start_smtp();
}

const char *app_mail_outcome()
{
    switch (mail_state) {
    case APP_MAIL_NONE:
        return "none sent yet";
    case APP_MAIL_RESOLVING:
        return "looking up the mail server";
    case APP_MAIL_SENDING:
        return "sending";
    case APP_MAIL_SENT:
        return "sent";
    default:
        break;
    }
    switch (mail_error) {
    case SMTP_ERROR_NO_ARP:
        return "failed: the mail server did not answer ARP";
    case SMTP_ERROR_TIMEOUT:
        return "failed: no answer from the mail server within 30 s";
    case SMTP_ERROR_ABORTED:
        return "failed: the mail server ended the connection";
    case SMTP_ERROR_LOGIN_FAILED:
        return "failed: the mail server refused the login";
    case SMTP_ERROR_NO_AUTH:
        return "failed: the mail server does not offer AUTH LOGIN";
    case SMTP_ERROR_RECIPIENT:
        return "failed: the mail server refused the recipient";
    case APP_MAIL_NO_SOCKET:
        return "failed: no TCP connection free";
    case APP_MAIL_NO_DNS_SERVER:
        return "failed: no DNS server is set to look the name up";
    default:
        return "failed: the mail server's name was not found";
    }
}

// A text field of the parameter set, cut at its last byte so that readers stay inside it.
template <unsigned N>
static const char *terminated(char (&field)[N])
{
    field[N - 1] = 0;
    return field;
}

const char *app_mail_text(uint8_t request, uint16_t *value)
{
    switch (request) {
    case SMTP_GET_DOMAIN:
        return MAIL_DOMAIN;
    case SMTP_GET_SENDER:
        return terminated(working_params->user.mail_sender);
    case SMTP_GET_RECIPIENT:
        return mail_recipient;
    case SMTP_GET_SUBJECT:
        return MAIL_SUBJECT;
    case SMTP_GET_BODY:
        if (value == nullptr)
            return nullptr;
        if (*value >= APP_MAIL_BODY_LENGTH) {
            *value = 0;
            return nullptr;
        }
        {
            uint16_t offset = *value;
            *value = uint16_t(APP_MAIL_BODY_LENGTH - offset);
            return MAIL_BODY + offset;
        }
    case SMTP_GET_USER:
        return terminated(working_params->user.smtp_user);
    case SMTP_GET_PASSWORD:
        return terminated(working_params->user.smtp_password);
    case SMTP_MAIL_DONE:
        mail_state = APP_MAIL_SENT;
        mail_error = 0;
        return nullptr;
    default:
        // A failed mail: resolve the server anew and try again while retries remain.
        mail_state = APP_MAIL_FAILED;
        mail_error = request;
        mem_fill(mail_server_ip, 0, sizeof mail_server_ip);
        if (mail_retries != 0) {
            --mail_retries;
            app_send_mail(true);
        }
        return nullptr;
    }
}
