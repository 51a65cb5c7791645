#include "net/smtp.h"

#include "kernel/task.h"
#include "kernel/task_placeholder.h"

// Placeholder until the client lands: no mail is sent.
int8_t smtp_send_mail(const uint8_t *, uint8_t, SmtpCallback) { return -1; }

void smtp_task(TaskEntry *self) { task_placeholder_drain(self); }  // placeholder until the SMTP client lands
