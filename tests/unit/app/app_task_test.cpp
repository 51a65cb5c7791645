/*
 * Checks the test mail by calling its callbacks directly, and the application task by ticking a
 * simulated device. In the mail tests app_send_mail starts a mail, app_mail_server_resolved stands
 * for the DNS answer, and app_mail_text stands for the SMTP client asking for texts or reporting
 * an end or error. These calls share mail_server_ip, mail_state and mail_retries, so their order
 * matters, and the server name must be set before app_send_mail looks at it. The task tests call
 * start() first and then measure time in ticks.
 */
#include <cstring>
#include <string>

#include "app/app_task.h"
#include "net/smtp.h"
#include "params_fixture.h"
#include "sim/hw.h"
#include "sim_fixture.h"

namespace {

const char BODY[] =
    "Hello!!\r\nThis is an email message from the DAR23ADUZEZ.\r\nI hope that you have received "
    "this test and have fun using the Qalmore operating system with integrated TCP/IP "
    "stack.\r\r\nRegards your DAR23ADUZEZ!!";

using MailTextTest = ParamsTest;

TEST_F(MailTextTest, texts_of_the_test_mail)
{
    text_copy(working_params->user.mail_sender, "device@example.com");
    text_copy(mail_recipient, "someone@example.org");
    EXPECT_STREQ(app_mail_text(SMTP_GET_SENDER, nullptr), "device@example.com");
    EXPECT_STREQ(app_mail_text(SMTP_GET_RECIPIENT, nullptr), "someone@example.org");
    EXPECT_STREQ(app_mail_text(SMTP_GET_SUBJECT, nullptr), "DAR23ADUZEZ Test");
    EXPECT_STREQ(app_mail_text(SMTP_GET_USER, nullptr), "User name");
    EXPECT_STREQ(app_mail_text(SMTP_GET_PASSWORD, nullptr), "Keel mint");
    const char *domain = app_mail_text(SMTP_GET_DOMAIN, nullptr);
    ASSERT_NE(domain, nullptr);
    EXPECT_GT(std::strlen(domain), 0u);
    // Events arrive through the same callback as requests for text; an event has no text to
    // return, so the answer is a null pointer.
    EXPECT_EQ(app_mail_text(SMTP_MAIL_DONE, nullptr), nullptr);
}

TEST_F(MailTextTest, the_body_is_handed_out_from_the_offset_on)
{
    // sizeof also counts the terminating zero. Pinning the length at 203 keeps the offsets used
    // below meaningful.
    ASSERT_EQ(sizeof BODY - 1, 203u);
    // offset works both ways: it goes in as the position to start from and comes back as the
    // number of bytes available there. 0 gives 203, and 200 gives the last 3.
    uint16_t offset = 0;
    const char *text = app_mail_text(SMTP_GET_BODY, &offset);
    EXPECT_EQ(offset, 203);
    EXPECT_EQ(std::string(text, offset), BODY);

    offset = 200;
    text = app_mail_text(SMTP_GET_BODY, &offset);
    EXPECT_EQ(offset, 3);
    EXPECT_EQ(std::string(text, offset), "Z!!");

    // The end itself, one past it and the largest 16-bit value all mean that nothing is left. A
    // plain subtraction would wrap at 204 and report 65535 bytes.
    for (uint16_t end : {uint16_t(203), uint16_t(204), uint16_t(0xFFFF)}) {
        offset = end;
        EXPECT_EQ(app_mail_text(SMTP_GET_BODY, &offset), nullptr);
        EXPECT_EQ(offset, 0);
    }
}

TEST_F(MailTextTest, a_field_without_terminator_is_cut_inside_itself)
{
    // The fill leaves no zero anywhere in the field, so an unbounded read would run on into
    // whatever follows it.
    std::memset(working_params->user.smtp_user, 'u', sizeof working_params->user.smtp_user);
    EXPECT_EQ(std::strlen(app_mail_text(SMTP_GET_USER, nullptr)), 22u);
}

TEST_F(MailTextTest, a_failed_mail_forgets_the_server_and_is_tried_twice_more)
{
    app_send_mail(false);
    EXPECT_EQ(mail_retries, 2);
    // The first two failures use up the retries, 2 to 1 and 1 to 0; the third must leave the count
    // at 0. The address is set again in each round to show that every failure clears it.
    for (uint8_t left : {1, 0, 0}) {
        mail_server_ip[0] = 10;
        EXPECT_EQ(app_mail_text(11, nullptr), nullptr);  // the SMTP time-out
        EXPECT_EQ(mail_server_ip[0], 0);
        EXPECT_EQ(mail_retries, left);
    }
    app_send_mail(false);  // a new mail gets its retries back
    EXPECT_EQ(mail_retries, 2);
}

TEST_F(MailTextTest, a_resolved_server_address_is_kept)
{
    const uint8_t address[4] = {192, 168, 0, 25};
    // An error comes with no address, so the pointer must not be read and the stored address stays
    // zero.
    app_mail_server_resolved(12, nullptr);  // a DNS error
    EXPECT_EQ(mail_server_ip[0], 0);
    app_mail_server_resolved(1, address);
    EXPECT_EQ(std::memcmp(mail_server_ip, address, 4), 0);
}

TEST_F(MailTextTest, an_edited_server_name_is_looked_up_anew)
{
    const uint8_t address[4] = {192, 168, 0, 25};
    text_copy(working_params->user.smtp_server, "mail.a.test");
    app_send_mail(false);
    EXPECT_EQ(mail_state, APP_MAIL_RESOLVING);
    app_mail_server_resolved(1, address);
    // The first mail has to end well here, because a failed one would discard the address that the
    // next step expects to find.
    app_mail_text(SMTP_MAIL_DONE, nullptr);

    app_send_mail(false);  // the same name: the address in hand
    EXPECT_EQ(std::memcmp(mail_server_ip, address, 4), 0);
    EXPECT_NE(mail_state, APP_MAIL_RESOLVING);

    // A different name makes the stored address stale, so it is cleared before the new lookup
    // starts.
    text_copy(working_params->user.smtp_server, "mail.b.test");
    app_send_mail(false);
    EXPECT_EQ(mail_server_ip[0], 0);
    EXPECT_EQ(mail_state, APP_MAIL_RESOLVING);

    text_copy(working_params->user.smtp_server, "10.1.2.3");
    app_send_mail(false);
    const uint8_t literal[4] = {10, 1, 2, 3};
    EXPECT_EQ(std::memcmp(mail_server_ip, literal, 4), 0);
}

TEST_F(MailTextTest, without_a_dns_server_a_name_fails_at_once)
{
    text_copy(working_params->user.smtp_server, "mail.a.test");
    // An all-zero address counts as no DNS server. Setting just the last byte further down is
    // enough to make lookups possible again.
    mem_fill(network_params.dns_server, 0, 4);
    app_send_mail(false);
    EXPECT_EQ(mail_state, APP_MAIL_FAILED);
    EXPECT_STREQ(app_mail_outcome(), "failed: no DNS server is set to look the name up");
    EXPECT_LE(std::strlen(app_mail_outcome()), APP_MAIL_OUTCOME_WIDTH);
    text_copy(working_params->user.smtp_server, "10.1.2.3");  // an address needs none
    app_send_mail(false);
    EXPECT_EQ(mail_state, APP_MAIL_SENDING);
    network_params.dns_server[3] = 1;
    text_copy(working_params->user.smtp_server, "mail.a.test");
    app_send_mail(false);
    EXPECT_EQ(mail_state, APP_MAIL_RESOLVING);
}

TEST_F(MailTextTest, a_server_given_as_an_address_is_not_looked_up)
{
    struct Case {
        const char *server;
        bool address;
    } cases[] = {
        {"192.168.0.25", true},  {"10.0.0.1", true},        {"255.255.255.255", true},
        {"256.1.1.1", false},    {"1.2.3", false},          {"1.2.3.4.5", false},
        {"1.2.3.4 ", false},     {"1.2.3.4x", false},       {"1..3.4", false},
        {"1234.1.1.1", false},   {"mail.example.com", false}, {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server);
        // Each case starts from fresh state, otherwise the address or mail state of the one before
        // could decide the result.
        firmware_reset_state();
        SetUp();
        text_copy(working_params->user.smtp_server, c.server);
        app_send_mail(false);
        // Without a started DNS client a name stays looking up; an address goes to SMTP.
        EXPECT_EQ(mail_state, c.address ? APP_MAIL_SENDING : APP_MAIL_RESOLVING);
        // Every address in the table begins with a nonzero number, so the first byte alone shows
        // whether one was stored.
        EXPECT_EQ(mail_server_ip[0] != 0, c.address);
    }
}

TEST_F(MailTextTest, the_outcome_follows_the_mail)
{
    EXPECT_STREQ(app_mail_outcome(), "none sent yet");
    text_copy(working_params->user.smtp_server, "192.168.0.25");
    app_send_mail(false);
    EXPECT_STREQ(app_mail_outcome(), "sending");
    app_mail_text(SMTP_MAIL_DONE, nullptr);
    EXPECT_STREQ(app_mail_outcome(), "sent");
    struct Case {
        uint8_t error;
        const char *text;
    } cases[] = {
        {SMTP_ERROR_NO_ARP, "failed: the mail server did not answer ARP"},
        {SMTP_ERROR_TIMEOUT, "failed: no answer from the mail server within 30 s"},
        {SMTP_ERROR_ABORTED, "failed: the mail server ended the connection"},
        {SMTP_ERROR_LOGIN_FAILED, "failed: the mail server refused the login"},
        {SMTP_ERROR_NO_AUTH, "failed: the mail server does not offer AUTH LOGIN"},
        {SMTP_ERROR_RECIPIENT, "failed: the mail server refused the recipient"},
    };
    for (const Case &c : cases) {
        // With no retry left the error is final, so the outcome shows its text. The count is set
        // again for each error in the table.
        mail_retries = 0;  // the last try
        app_mail_text(c.error, nullptr);
        EXPECT_STREQ(app_mail_outcome(), c.text);
        EXPECT_LE(std::strlen(c.text), APP_MAIL_OUTCOME_WIDTH);
    }
    // A name the DNS client could not resolve.
    text_copy(working_params->user.smtp_server, "mail.example.com");
    // The lookup state is set by hand because app_send_mail would also restore the retries, and
    // this failure has to be the final one.
    mail_state = APP_MAIL_RESOLVING;
    app_mail_server_resolved(11, nullptr);
    EXPECT_STREQ(app_mail_outcome(), "failed: the mail server's name was not found");
}

// The application task on a running device.
class AppTaskTest : public SimTest {
protected:
    // Ticks until the device asks for a reset; the number of ticks, or `limit` + 1.
    uint32_t ticks_to_reset(uint32_t limit)
    {
        // Counting starts at 1, so the tick that brings the reset is included in the result.
        for (uint32_t n = 1; n <= limit; ++n) {
            if (tick() == SIM_RESULT_RESET)
                return n;
        }
        return limit + 1;
    }
};

TEST_F(AppTaskTest, first_run_brings_up_the_parameters_and_the_menu)
{
    start();
    // start() alone does not run the task as far as its first step; the three ticks that follow
    // take it to the running state.
    EXPECT_EQ(app_state, APP_STATE_START);
    tick();
    tick();
    tick();
    EXPECT_EQ(app_state, APP_STATE_RUNNING);
    ASSERT_NE(working_params, nullptr);
    ASSERT_NE(user_params, nullptr);
    EXPECT_FALSE(app_parameters_on_trial());
}

TEST_F(AppTaskTest, a_scheduled_reset_comes_40_ticks_later)
{
    start();
    // Five ticks are more than the three needed to reach the running state, so start-up does not
    // mix with the count.
    for (int i = 0; i < 5; ++i)
        tick();
    app_schedule_reset();
    EXPECT_EQ(ticks_to_reset(100), 40u);
}

TEST_F(AppTaskTest, ending_the_trial_cancels_a_scheduled_reset)
{
    start();
    for (int i = 0; i < 5; ++i)
        tick();
    app_schedule_reset();
    for (int i = 0; i < 10; ++i)
        tick();
    app_end_trial();
    // 201 is the limit plus one, meaning no reset came. Ten of the 40 ticks had passed, so it
    // would otherwise have come 30 ticks into this wait.
    EXPECT_EQ(ticks_to_reset(200), 201u);
    EXPECT_EQ(app_state, APP_STATE_RUNNING);
}

}  // namespace
