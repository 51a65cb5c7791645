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
    EXPECT_EQ(app_mail_text(SMTP_MAIL_DONE, nullptr), nullptr);
}

TEST_F(MailTextTest, the_body_is_handed_out_from_the_offset_on)
{
    ASSERT_EQ(sizeof BODY - 1, 203u);
    uint16_t offset = 0;
    const char *text = app_mail_text(SMTP_GET_BODY, &offset);
    EXPECT_EQ(offset, 203);
    EXPECT_EQ(std::string(text, offset), BODY);

    offset = 200;
    text = app_mail_text(SMTP_GET_BODY, &offset);
    EXPECT_EQ(offset, 3);
    EXPECT_EQ(std::string(text, offset), "Z!!");

    for (uint16_t end : {uint16_t(203), uint16_t(204), uint16_t(0xFFFF)}) {
        offset = end;
        EXPECT_EQ(app_mail_text(SMTP_GET_BODY, &offset), nullptr);
        EXPECT_EQ(offset, 0);
    }
}

TEST_F(MailTextTest, a_field_without_terminator_is_cut_inside_itself)
{
    std::memset(working_params->user.smtp_user, 'u', sizeof working_params->user.smtp_user);
    EXPECT_EQ(std::strlen(app_mail_text(SMTP_GET_USER, nullptr)), 22u);
}

TEST_F(MailTextTest, a_failed_mail_forgets_the_server_and_is_tried_twice_more)
{
    app_send_mail(false);
    EXPECT_EQ(mail_retries, 2);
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
    app_mail_server_resolved(12, nullptr);  // a DNS error
    EXPECT_EQ(mail_server_ip[0], 0);
    app_mail_server_resolved(1, address);
    EXPECT_EQ(std::memcmp(mail_server_ip, address, 4), 0);
}

// The application task on a running device.
class AppTaskTest : public SimTest {
protected:
    // Ticks until the device asks for a reset; the number of ticks, or `limit` + 1.
    uint32_t ticks_to_reset(uint32_t limit)
    {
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
    EXPECT_EQ(ticks_to_reset(200), 201u);
    EXPECT_EQ(app_state, APP_STATE_RUNNING);
}

}  // namespace
