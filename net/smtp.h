// The SMTP client.
#pragma once

#include <cstdint>

struct TaskEntry;

constexpr uint8_t SMTP_OPT_LOGIN = 0x01;

// Requests of the client to the application's callback.
constexpr uint8_t SMTP_GET_DOMAIN = 1;
constexpr uint8_t SMTP_GET_SENDER = 2;
constexpr uint8_t SMTP_GET_RECIPIENT = 3;
constexpr uint8_t SMTP_GET_SUBJECT = 4;
constexpr uint8_t SMTP_GET_BODY = 5;
constexpr uint8_t SMTP_GET_USER = 6;
constexpr uint8_t SMTP_GET_PASSWORD = 7;
constexpr uint8_t SMTP_MAIL_DONE = 8;

// Gives the text the client asks for; for SMTP_GET_BODY the u16 carries the body offset in
// and the count of octets available out.
using SmtpCallback = const char *(*)(uint8_t request, uint16_t *value);

// Starts sending one mail to `server`: 0 started, -1 no TCP socket, -2 a mail is being sent.
int8_t smtp_send_mail(const uint8_t *server, uint8_t options, SmtpCallback callback);

void smtp_task(TaskEntry *self);
