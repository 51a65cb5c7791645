// The SMTP client over the real TCP stack: the test is the mail server, answering the
// device's segments by hand, acknowledging when it chooses.
#include "tcp_peer.h"

#include <string>
#include <vector>

#include "net/smtp.h"

namespace {

using namespace tcp_peer;

// What the application hands the client, and what the client reported.
struct Texts {
    // The literals in up_to_data() are derived from these defaults (the EHLO name, both addresses,
    // the base64 of user and password), so a change here must be carried into that helper.
    std::string domain = "device.example";
    std::string sender = "device@example.com";
    std::string recipient = "someone@example.org";
    std::string subject = "Test subject";
    std::string body = "Hello\r\nthere\r\n";
    std::string user = "alice";
    std::string password = "s3cret";
};
// The callback hands out pointers into this object, so a test changes a text before the mail
// starts, not while one is running. SetUp() restores the defaults.
Texts texts;
std::vector<uint8_t> results;

// Serves the client's text requests from texts. For the body, *value comes in as the offset
// already sent and goes out as the count of octets left, because a body piece is not ended by a
// NUL.
const char *application(uint8_t request, uint16_t *value)
{
    switch (request) {
    case SMTP_GET_DOMAIN:
        return texts.domain.c_str();
    case SMTP_GET_SENDER:
        return texts.sender.c_str();
    case SMTP_GET_RECIPIENT:
        return texts.recipient.c_str();
    case SMTP_GET_SUBJECT:
        return texts.subject.c_str();
    case SMTP_GET_BODY:
        // Offset at or past the end means the body is finished: count 0 and a null pointer. An
        // empty body takes this path on the first request.
        if (*value >= texts.body.size()) {
            *value = 0;
            return nullptr;
        }
        {
            // With 650 octets and offset 300, the client gets 350 and a pointer to octet 300. How
            // much of that goes into one segment is the client's choice.
            uint16_t offset = *value;
            *value = uint16_t(texts.body.size() - offset);
            return texts.body.data() + offset;
        }
    case SMTP_GET_USER:
        return texts.user.c_str();
    case SMTP_GET_PASSWORD:
        return texts.password.c_str();
    default:
        // Whatever is not a text request counts as a report, so an unexpected request code would
        // also show up in results and fail the exact comparisons in the tests.
        results.push_back(request);
        return nullptr;
    }
}

// Does nothing with its events; it merely lets a test occupy sockets so that the mail client finds
// none free.
int other_listener(int8_t, uint8_t, uint8_t *, uint16_t) { return 0; }

// The null row ends the table. SMTP runs beside the ARP and TCP tasks, so a mail passes through
// the real scheduling of all three.
const TaskConfig smtp_tasks[] = {
    {"ARP", arp_task, 69, 1, 0, 0},
    {"TCP", tcp_task, 69, 2, 0, 0},
    {"SMTP", smtp_task, 37, START_DELAY_NONE, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0},
};
const uint8_t smtp_start_list[] = {CONFIG_NUMBER, 'A', 'T', 'S', 0, 0};

const std::string USER_PROMPT = "334 VXNlcm5hbWU6\r\n";
const std::string PASSWORD_PROMPT = "334 UGFzc3dvcmQ6\r\n";

class Smtp : public TcpPeerTest {
protected:
    // Calls the base FirmwareTest::SetUp() directly, since this fixture builds its own task table
    // with the SMTP task in it. Tests with several cases call it again after
    // firmware_reset_state() to start each case afresh.
    void SetUp() override
    {
        FirmwareTest::SetUp();
        texts = Texts{};
        results.clear();
        sent_frames.clear();
        pending_frame.clear();
        heap_init(heap_config_table, heap_area);
        task_table_build(smtp_tasks, smtp_start_list, 2);
        eth_interface = drv_take_entry(recording_driver, 1);
        app_network_defaults(&network_params);
        mem_copy(network_params.mac_address, DEVICE_MAC, 6);
        network_params.flags |= NET_LOADED;
        advance(3);  // ARP and TCP have had their first runs
        arp_learn(PEER_IP, PEER_MAC, ARP_FLAG_TEMPORARY);
        arp_learn(OTHER_IP, PEER_MAC, ARP_FLAG_TEMPORARY);
        // Drops whatever the tasks sent during their first runs; the tests count segments exactly.
        sent_frames.clear();
    }

    static Peer server(const uint8_t *ip = PEER_IP)
    {
        // Each Peer carries its own sequence number, port and received text, which lets one test
        // hold two connections at once.
        Peer p;
        p.ip = ip;
        p.port = SMTP_PORT;
        p.seq = 5000;
        return p;
    }

    // Starts a mail and takes the device's connection: the client waits for the greeting.
    void open(Peer &p, uint8_t options)
    {
        // A failed ASSERT here leaves open() only, and the calling test goes on; its later checks
        // then fail too.
        ASSERT_EQ(smtp_send_mail(p.ip, options, application), 0);
        passes();  // the task connects
        std::vector<Segment> syn = collect(p);
        ASSERT_EQ(syn.size(), 1u);
        // Masking with both flags demands SYN set and ACK clear, which tells an opening segment
        // from a SYN-ACK.
        ASSERT_EQ(syn[0].flags & (SYN | ACK), SYN);
        p.device_port = syn[0].source_port;
        // The option is a maximum segment size of 0x05B4 = 1460, well above the 300-octet body
        // pieces, so the pieces are not cut by the peer's limit.
        send(p, SYN | ACK, {}, {0x02, 0x04, 0x05, 0xB4});
        // Takes the device's handshake acknowledgement off the wire, so that it is not counted
        // with the answer to the greeting.
        collect(p);
        ASSERT_EQ(smtp_state(), SMTP_STATE_GREETING);
    }

    // The server's text in one segment; the device's text sent in answer.
    std::string reply(Peer &p, const std::string &text)
    {
        // The length before sending marks where the new text starts; an empty result therefore
        // means that the device sent no text in answer.
        size_t before = p.received.size();
        send(p, PSH | ACK, Bytes(text.begin(), text.end()));
        collect(p);
        return p.received.substr(before);
    }

    // Acknowledges what the device sent; the device's text sent in answer.
    std::string acknowledge(Peer &p)
    {
        // Uses a bare acknowledgement without data. Header, body pieces and end mark follow one
        // another on acknowledgements, not on replies, so this is what moves the client through
        // the DATA phase.
        size_t before = p.received.size();
        ack(p);
        collect(p);
        return p.received.substr(before);
    }

    // Greeting to the 354 reply to DATA; returns the header lines the device sent.
    std::string up_to_data(Peer &p, uint8_t options)
    {
        // The checks in this helper are EXPECT because it returns a string: the fatal ASSERT
        // macros work only in functions returning void.
        open(p, options);
        EXPECT_EQ(reply(p, "220 mail.example ESMTP\r\n"), "EHLO device.example\r\n");
        if ((options & SMTP_OPT_LOGIN) != 0) {
            EXPECT_EQ(reply(p, "250-mail.example\r\n250 AUTH LOGIN\r\n"), "AUTH LOGIN\r\n");
            // Base64 takes three octets at a time: "ali" gives YWxp and the remaining "ce" gives
            // Y2U=, padded to four characters.
            EXPECT_EQ(reply(p, USER_PROMPT), "YWxpY2U=\r\n");
            // Six octets make two full groups, "s3c" to czNj and "ret" to cmV0, so this answer has
            // no padding.
            EXPECT_EQ(reply(p, PASSWORD_PROMPT), "czNjcmV0\r\n");
            EXPECT_EQ(reply(p, "235 2.7.0 Authentication successful\r\n"),
                      "MAIL FROM: <device@example.com>\r\n");
        } else {
            EXPECT_EQ(reply(p, "250-mail.example\r\n250 HELP\r\n"),
                      "MAIL FROM: <device@example.com>\r\n");
        }
        EXPECT_EQ(reply(p, "250 OK\r\n"), "RCPT TO: <someone@example.org>\r\n");
        EXPECT_EQ(reply(p, "250 OK\r\n"), "DATA\r\n");
        // The answer to 354 is the header alone. The body stays back until the server acknowledges
        // the header, which is left to the caller.
        return reply(p, "354 End data with <CR><LF>.<CR><LF>\r\n");
    }

    // The server closes after the device's close: both FINs acknowledged.
    void close_from_server(Peer &p)
    {
        // The server's FIN goes first and the device's reaction is collected before p.fin is
        // tested, so a FIN sent only in answer is acknowledged as well as one sent earlier.
        send(p, FIN | ACK);
        collect(p);
        if (p.fin)
            ack(p);
        collect(p);
    }

    static bool socket_given_back(int8_t number)
    {
        // Read smtp_socket() into a variable while the mail is running and pass that: once the
        // mail is over the client reports -1, and the number is needed to look at the TCP socket
        // itself.
        return smtp_socket() == -1 && tcp_sockets[number].state == TCP_STATE_FREE;
    }

    static std::string data_of(const std::vector<Segment> &segments)
    {
        std::string s;
        for (const Segment &g : segments)
            s.append(g.data.begin(), g.data.end());
        return s;
    }
};

TEST(SmtpCodes, reply_codes_are_the_digits_read_as_hexadecimal_digits)
{
    // Each digit fills four bits: "250" becomes 2 << 8 | 5 << 4 | 0 = 0x250, which is 592 and not
    // 250. Comparisons with reply codes must therefore be written in hexadecimal.
    struct Case {
        const char *text;
        uint16_t code;
    } cases[] = {{"220", 0x220}, {"250", 0x250}, {"334", 0x334}, {"354", 0x354},
                 {"501", 0x501}, {"535", 0x535}, {"550", 0x550}, {"999", 0x999}};
    for (const Case &c : cases)
        EXPECT_EQ(smtp_reply_code(reinterpret_cast<const uint8_t *>(c.text)), c.code) << c.text;
}

TEST(SmtpBase64, encodes_the_stored_text_up_to_its_end_character)
{
    std::string groups;  // 225 'a's fill 300 octets: 75 groups of "YWFh"
    for (int i = 0; i < 75; ++i)
        groups += "YWFh";
    // Input ends at an end character or when no further whole group fits. "User name" stops after
    // four octets: "Use" gives VXNl and "r" gives cg==. With room 7 one group of 4 fits and 3
    // places stay unused; 400 octets into room 300 stop after 225.
    struct Case {
        std::string text;
        uint16_t room;
        std::string encoded;
    } cases[] = {
        {"", 300, ""},
        {"f", 300, "Zg=="},
        {"fo", 300, "Zm8="},
        {"foo", 300, "Zm9v"},
        {"foobar", 300, "Zm9vYmFy"},
        {"User name", 300, "VXNlcg=="},       // a space ends a stored text
        {"alice&rest", 300, "YWxpY2U="},      // so does '&'
        {"ab\x80z", 300, "YWI="},             // and any octet of 0x80 or above
        {"~}|{", 300, "fn18ew=="},            // the highest characters kept
        {"foobar", 4, "Zm9v"},                // whole groups that fit
        {"foobar", 7, "Zm9v"},
        {std::string(400, 'a'), 300, groups},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 12));
        // The 8 extra octets make out[n] a valid place to look even when the result fills the
        // whole room, as with 300 of 300.
        std::vector<char> out(c.room + 8, '#');
        uint16_t n = b64_encode(c.text.c_str(), out.data(), c.room);
        EXPECT_EQ(std::string(out.data(), n), c.encoded);
        EXPECT_EQ(out[n], '#');  // no NUL and nothing past the result
    }
}

TEST_F(Smtp, a_mail_with_login_goes_through_every_step_and_gives_the_socket_back)
{
    Peer p = server();
    std::string header = up_to_data(p, SMTP_OPT_LOGIN);
    // Taken while the mail is in progress, for the check at the end that this very socket was
    // freed.
    int8_t socket = smtp_socket();
    EXPECT_EQ(header,
              "To: someone@example.org\r\nSubject: Test subject\r\nFrom: device@example.com\r\n\r\n");
    // The first acknowledgement covers the header and releases the body; the next covers the body
    // and releases the end mark. The body's own line end stays, so a blank line precedes the dot.
    EXPECT_EQ(acknowledge(p), texts.body);
    EXPECT_EQ(acknowledge(p), "\r\n.\r\n");
    EXPECT_EQ(reply(p, "250 OK: queued\r\n"), "QUIT\r\n");
    // Accepting the mail is not yet reported: the client first sends QUIT and reports when the 221
    // arrives.
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(reply(p, "221 Bye\r\n"), "");
    EXPECT_EQ(results, (std::vector<uint8_t>{SMTP_MAIL_DONE}));
    // The client is idle as soon as it has reported, while its TCP connection still has to be
    // closed by both sides.
    EXPECT_EQ(smtp_state(), SMTP_STATE_IDLE);
    close_from_server(p);
    EXPECT_TRUE(p.fin);
    EXPECT_EQ(results, (std::vector<uint8_t>{SMTP_MAIL_DONE}));  // reported once
    EXPECT_TRUE(socket_given_back(socket));
}

TEST_F(Smtp, without_the_login_option_no_auth_is_sent)
{
    Peer p = server();
    up_to_data(p, 0);
    EXPECT_EQ(p.received.find("AUTH"), std::string::npos);
    // The EHLO line is 5 + 14 + 2 = 21 octets long, and MAIL FROM must start right behind it, at
    // offset 21, with no other command between them.
    EXPECT_EQ(p.received.find("MAIL FROM"), std::string("EHLO device.example\r\n").size());
}

TEST_F(Smtp, many_ehlo_lines_in_one_or_several_segments_make_one_step)
{
    // The lines end at offsets 18, 37, 51, 65, 87 and 97. The hyphen after the code announces a
    // further line; the space in "250 HELP" marks the last one, and only its line end may trigger
    // the next command.
    const std::string ehlo = "250-mail.example\r\n250-SIZE 33554432\r\n250-8BITMIME\r\n"
                             "250-SMTPUTF8\r\n250-AUTH LOGIN PLAIN\r\n250 HELP\r\n";
    // Cut 88 falls inside the last line's code, 91 right after its space and 96 between its CR and
    // LF, so even a reply lacking just the final LF must stay unanswered.
    std::vector<std::vector<size_t>> splits = {
        {},                                // one segment
        {18, 37, 51, 65, 87},              // one line per segment
        {3, 4, 19, 20, 70, 88, 91, 96},    // inside codes, separators and line ends
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},   // octet by octet at the start
    };
    for (const auto &cuts : splits) {
        // Both options are run because they lead to different next commands; an extra step caused
        // by one of the lines would show as a wrong or additional command.
        for (uint8_t options : {uint8_t(0), SMTP_OPT_LOGIN}) {
            SCOPED_TRACE(std::to_string(cuts.size()) + " cuts, options " + std::to_string(options));
            firmware_reset_state();
            SetUp();
            Peer p = server();
            open(p, options);
            ASSERT_EQ(reply(p, "220 hi\r\n"), "EHLO device.example\r\n");
            std::string sent;
            size_t from = 0;
            for (size_t cut : cuts) {
                // Sends the octets from the previous cut up to this one. Adding the answers up in
                // sent makes an early command visible at the cut where it happened.
                sent += reply(p, ehlo.substr(from, cut - from));
                EXPECT_EQ(sent, "") << "answered before the last line, at " << cut;
                from = cut;
            }
            // The rest after the last cut; with no cuts this is the whole reply in one segment.
            sent += reply(p, ehlo.substr(from));
            EXPECT_EQ(sent, options != 0 ? "AUTH LOGIN\r\n" : "MAIL FROM: <device@example.com>\r\n");
            // The next reply is taken as the answer to that command.
            EXPECT_EQ(reply(p, options != 0 ? USER_PROMPT : "250 OK\r\n"),
                      options != 0 ? "YWxpY2U=\r\n" : "RCPT TO: <someone@example.org>\r\n");
        }
    }
}

TEST_F(Smtp, a_greeting_over_two_segments_is_one_reply)
{
    // The parser has to keep its place between segments, inside the code, inside the text and
    // between CR and LF. In the "220-first line" cases a complete line has arrived, but the hyphen
    // says that the reply goes on.
    struct Case {
        std::string first, second;
    } cases[] = {
        {"2", "20 ready\r\n"},
        {"22", "0 ready\r\n"},
        {"220 rea", "dy\r\n"},
        {"220 ready\r", "\n"},
        {"220-first line\r\n", "220 second line\r\n"},
        {"220-first line\r\n220 sec", "ond line\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        firmware_reset_state();
        SetUp();
        Peer p = server();
        open(p, 0);
        EXPECT_EQ(reply(p, c.first), "");
        // Still in the greeting state: a partial reply must not count as a step.
        EXPECT_EQ(smtp_state(), SMTP_STATE_GREETING);
        EXPECT_EQ(reply(p, c.second), "EHLO device.example\r\n");
    }
}

TEST_F(Smtp, each_refusal_ends_the_mail_with_its_error_and_closes)
{
    // The error depends on which command was refused as well as on the code. Three different codes
    // to AUTH LOGIN give the same error, while 535 after the password gives another. In each row
    // the last reply is the refusal and those before it lead up to the command.
    struct Case {
        const char *what;
        uint8_t options;
        std::vector<std::string> replies;  // after the greeting
        uint8_t error;
    } cases[] = {
        {"501 to AUTH LOGIN", SMTP_OPT_LOGIN, {"250 ok\r\n", "501 5.5.4 no\r\n"}, SMTP_ERROR_NO_AUTH},
        {"502 to AUTH LOGIN (no login)", SMTP_OPT_LOGIN,
         {"250 ok\r\n", "502 5.5.1 Error: authentication not enabled\r\n"}, SMTP_ERROR_NO_AUTH},
        {"538 to AUTH LOGIN (TLS first)", SMTP_OPT_LOGIN,
         {"250 ok\r\n", "538 5.7.11 Encryption required\r\n"}, SMTP_ERROR_NO_AUTH},
        {"535 to the password", SMTP_OPT_LOGIN,
         {"250 ok\r\n", USER_PROMPT, PASSWORD_PROMPT, "535 5.7.8 Authentication credentials invalid\r\n"},
         SMTP_ERROR_LOGIN_FAILED},
        {"550 to RCPT TO", 0, {"250 ok\r\n", "250 ok\r\n", "550 5.1.1 no such user\r\n"},
         SMTP_ERROR_RECIPIENT},
        {"554 to RCPT TO", 0, {"250 ok\r\n", "250 ok\r\n", "554 5.7.1 Relay access denied\r\n"},
         SMTP_ERROR_RECIPIENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        firmware_reset_state();
        SetUp();
        Peer p = server();
        open(p, c.options);
        int8_t socket = smtp_socket();
        reply(p, "220 hi\r\n");
        for (const std::string &r : c.replies)
            reply(p, r);
        // Comparing the whole vector also proves that there was one report. It is repeated after
        // the close, because the end of the connection must not add an "aborted" report.
        EXPECT_EQ(results, (std::vector<uint8_t>{c.error}));
        EXPECT_EQ(smtp_state(), SMTP_STATE_IDLE);
        EXPECT_TRUE(p.fin);  // the device closed the connection
        close_from_server(p);
        EXPECT_EQ(results, (std::vector<uint8_t>{c.error}));
        EXPECT_TRUE(socket_given_back(socket));
    }
}

TEST_F(Smtp, other_negative_replies_wait_for_the_timeout)
{
    Peer p = server();
    open(p, 0);
    reply(p, "220 hi\r\n");
    EXPECT_EQ(reply(p, "250 ok\r\n"), "MAIL FROM: <device@example.com>\r\n");
    // Neither code moves the client on or ends the mail; the client keeps waiting in the same step
    // until its time runs out.
    EXPECT_EQ(reply(p, "451 try later\r\n"), "");
    EXPECT_EQ(reply(p, "553 not from you\r\n"), "");  // a refused sender has no error of its own
    EXPECT_TRUE(results.empty());
    advance(SMTP_TIMEOUT + 2);
    EXPECT_EQ(results, (std::vector<uint8_t>{SMTP_ERROR_TIMEOUT}));
}

// The pieces cover offsets 0 to 299, 300 to 599 and 600 to 649.
TEST_F(Smtp, a_body_of_650_octets_goes_in_pieces_of_300_300_and_50_each_after_an_ack)
{
    texts.body.clear();
    for (int i = 0; i < 650; ++i)
        texts.body += char('a' + i % 26);
    Peer p = server();
    up_to_data(p, 0);
    size_t offset = 0;
    for (size_t piece : {300u, 300u, 50u}) {
        // Gives the task a chance to run with the last segment still unacknowledged; it must not
        // send ahead.
        passes();
        EXPECT_TRUE(collect(p).empty()) << "a piece before the acknowledgement";
        size_t before = p.received.size();
        ack(p);
        std::vector<Segment> segments = collect(p);
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].data.size(), piece);
        EXPECT_EQ(segments[0].flags & PSH, 0);  // body pieces go without PSH
        EXPECT_EQ(p.received.substr(before), texts.body.substr(offset, piece));
        offset += piece;
    }
    // Compares the tail of the whole stream, so a piece sent twice or out of order would show even
    // if the single pieces looked right.
    EXPECT_EQ(p.received.substr(p.received.size() - 650), texts.body);
    EXPECT_EQ(acknowledge(p), "\r\n.\r\n");
    EXPECT_EQ(reply(p, "250 queued\r\n"), "QUIT\r\n");
}

TEST_F(Smtp, lost_segments_are_sent_again_as_they_were)
{
    // 450 octets make one full piece of 300 and a rest of 150, the two sizes expected in the loop
    // below.
    texts.body = std::string(450, 'b');
    Peer p = server();
    open(p, 0);
    reply(p, "220 hi\r\n");
    // MAIL FROM lost: the server never acknowledges it.
    p.hold_ack = true;
    // Freezes the acknowledgement number at the end of EHLO. The 250 that follows is still
    // accepted as a reply, but MAIL FROM looks lost to the device.
    p.held_ack = p.device_next;
    send(p, PSH | ACK, {'2', '5', '0', ' ', 'o', 'k', '\r', '\n'});
    std::vector<Segment> first = collect(p);
    ASSERT_EQ(first.size(), 1u);
    advance(5 * 20);
    std::vector<Segment> again = collect(p);
    ASSERT_FALSE(again.empty());
    // Same sequence number and same octets: the repeat has to rebuild the command exactly, since
    // the server may already hold part of the first copy.
    EXPECT_EQ(again[0].seq, first[0].seq);
    EXPECT_EQ(again[0].data, first[0].data);
    p.hold_ack = false;
    // This one segment both acknowledges MAIL FROM and answers it.
    EXPECT_EQ(reply(p, "250 ok\r\n"), "RCPT TO: <someone@example.org>\r\n");
    EXPECT_EQ(reply(p, "250 ok\r\n"), "DATA\r\n");
    std::string header = reply(p, "354 go\r\n");
    // The header and then a body piece, each lost once.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        advance(5 * 20);
        std::vector<Segment> resent = collect(p);
        ASSERT_FALSE(resent.empty());
        std::string expected = round == 0 ? header : std::string(300, 'b');
        EXPECT_EQ(std::string(resent[0].data.begin(), resent[0].data.end()), expected);
        // Measured after the repeat was collected, so the difference counts only what the
        // acknowledgement released: 300 octets after the header, then the last 150.
        size_t before = p.received.size();
        ack(p);
        collect(p);
        EXPECT_EQ(p.received.size() - before, round == 0 ? 300u : 150u);
    }
    EXPECT_EQ(acknowledge(p), "\r\n.\r\n");
    EXPECT_TRUE(results.empty());
}

TEST_F(Smtp, thirty_seconds_without_a_step_end_the_mail_and_each_step_restarts_the_count)
{
    Peer p = server();
    open(p, 0);
    reply(p, "220 hi\r\n");
    // With EHLO acknowledged, TCP has nothing to repeat and only the client's own count is
    // running.
    ack(p);
    advance(SMTP_TIMEOUT - 100);
    EXPECT_EQ(reply(p, "250 ok\r\n"), "MAIL FROM: <device@example.com>\r\n");
    ack(p);
    // The two waits add up to twice the limit less 120. Without a restart at the 250 reply the
    // mail would have ended by now; 40 more ticks then go 20 past the limit.
    advance(SMTP_TIMEOUT - 20);
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(p.fin);
    advance(40);
    collect(p);
    EXPECT_EQ(results, (std::vector<uint8_t>{SMTP_ERROR_TIMEOUT}));
    EXPECT_TRUE(p.fin);
}

TEST_F(Smtp, a_server_that_sends_nothing_after_connecting_times_out)
{
    Peer p = server();
    open(p, 0);
    // The count already covers the wait for the greeting, so a silent server cannot hold the
    // client forever.
    advance(SMTP_TIMEOUT + 2);
    collect(p);
    EXPECT_EQ(results, (std::vector<uint8_t>{SMTP_ERROR_TIMEOUT}));
    EXPECT_TRUE(p.fin);
}

TEST_F(Smtp, a_second_mail_while_one_is_sent_is_refused_and_no_free_socket_is_minus_one)
{
    Peer p = server();
    open(p, 0);
    // The refusal has its own value, -2, and must leave the running mail's server, state and
    // socket alone, which the following EHLO shows.
    EXPECT_EQ(smtp_send_mail(OTHER_IP, 0, application), -2);
    EXPECT_EQ(reply(p, "220 hi\r\n"), "EHLO device.example\r\n");  // the first carries on

    firmware_reset_state();
    SetUp();
    for (int i = 0; i < TCP_SOCKET_COUNT; ++i)
        ASSERT_GE(tcp_get_socket(0, TCP_NO_IDLE_TIMEOUT, other_listener), 0);
    EXPECT_EQ(smtp_send_mail(PEER_IP, 0, application), -1);
    // A start that finds no socket leaves the state as it was after set-up, so a later attempt is
    // not refused as a second mail.
    EXPECT_EQ(smtp_state(), SMTP_STATE_UNUSED);
    tcp_release_socket(5);
    EXPECT_EQ(smtp_send_mail(PEER_IP, 0, application), 0);
    // Socket 5 is the only one released, so the client must get exactly that number.
    EXPECT_EQ(smtp_socket(), 5);
}

TEST_F(Smtp, a_reply_line_of_1000_octets_without_line_end_aborts_the_mail)
{
    // The limit has to hold whatever the line starts with: no code, a bare code or a code with a
    // continuation hyphen. The fill is shortened so that each line has 1000 octets, for example 4
    // + 996.
    for (const char *start : {"", "250", "250-"}) {
        SCOPED_TRACE(start);
        firmware_reset_state();
        SetUp();
        Peer p = server();
        open(p, 0);
        reply(p, "220 hi\r\n");
        std::string line = std::string(start) + std::string(1000 - std::string(start).size(), 'x');
        // Over three segments, as a server would send it.
        EXPECT_EQ(reply(p, line.substr(0, 400)), "");
        // 400 octets are still within the limit; the abort comes with the later segments.
        EXPECT_TRUE(results.empty());
        EXPECT_EQ(reply(p, line.substr(400, 400)) + reply(p, line.substr(800)), "");
        EXPECT_EQ(results, (std::vector<uint8_t>{SMTP_ERROR_ABORTED}));
        EXPECT_TRUE(p.fin);
    }
}

TEST_F(Smtp, long_lines_within_the_limit_are_read)
{
    Peer p = server();
    open(p, 0);
    reply(p, "220 hi\r\n");
    // 4 octets of code and hyphen, SMTP_REPLY_LINE_MAX - 6 of text and 2 of line end make a line
    // of exactly SMTP_REPLY_LINE_MAX octets.
    std::string line = "250-" + std::string(SMTP_REPLY_LINE_MAX - 6, 'x') + "\r\n";
    EXPECT_EQ(reply(p, line + "250 ok\r\n"), "MAIL FROM: <device@example.com>\r\n");
    EXPECT_TRUE(results.empty());
}

TEST_F(Smtp, the_connection_ending_before_the_mail_was_taken_is_an_error_not_done)
{
    struct Case {
        const char *what;
        bool reset;
    } cases[] = {{"FIN after MAIL FROM", false}, {"RST after MAIL FROM", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        firmware_reset_state();
        SetUp();
        Peer p = server();
        open(p, 0);
        int8_t socket = smtp_socket();
        reply(p, "220 hi\r\n");
        reply(p, "250 ok\r\n");
        if (c.reset) {
            send(p, RST | ACK);
        } else {
            // The 421 has no effect of its own here; it is the FIN after it that ends the mail.
            reply(p, "421 closing\r\n");
            close_from_server(p);
        }
        collect(p);
        EXPECT_EQ(results, (std::vector<uint8_t>{SMTP_ERROR_ABORTED}));
        EXPECT_EQ(smtp_state(), SMTP_STATE_IDLE);
        // Leaves TCP time to finish closing: the client is idle at once, but the socket is checked
        // only after the wait.
        advance(10 * 20);
        EXPECT_TRUE(socket_given_back(socket));
    }
}

TEST_F(Smtp, a_refused_connection_or_a_server_without_arp_is_reported)
{
    Peer p = server();
    // Goes through the first steps by hand, because open() would answer the SYN with a SYN-ACK and
    // this server refuses it.
    ASSERT_EQ(smtp_send_mail(PEER_IP, 0, application), 0);
    passes();
    std::vector<Segment> syn = collect(p);
    ASSERT_EQ(syn.size(), 1u);
    p.device_port = syn[0].source_port;
    p.seq = 0;
    send(p, RST | ACK);
    EXPECT_EQ(results, (std::vector<uint8_t>{SMTP_ERROR_ABORTED}));
    EXPECT_EQ(smtp_socket(), -1);

    results.clear();
    const uint8_t nobody[4] = {192, 168, 0, 99};
    ASSERT_EQ(smtp_send_mail(nobody, 0, application), 0);
    // The call itself returned 0, as it only starts the mail; the missing ARP answer is reported
    // later through the callback.
    advance(5 * 20);
    EXPECT_EQ(results, (std::vector<uint8_t>{SMTP_ERROR_NO_ARP}));
    EXPECT_EQ(smtp_socket(), -1);
}

TEST_F(Smtp, a_new_mail_right_after_a_failure_starts_on_a_fresh_connection)
{
    Peer p = server();
    open(p, SMTP_OPT_LOGIN);
    reply(p, "220 hi\r\n");
    reply(p, "250 ok\r\n");
    reply(p, USER_PROMPT);
    reply(p, PASSWORD_PROMPT);
    reply(p, "535 no\r\n");
    ASSERT_EQ(results, (std::vector<uint8_t>{SMTP_ERROR_LOGIN_FAILED}));
    // The server has not sent its FIN, so the first connection is still closing while the second
    // mail opens.
    ASSERT_TRUE(p.fin);  // the old connection waits for the server's FIN
    results.clear();
    Peer q = server(OTHER_IP);
    up_to_data(q, SMTP_OPT_LOGIN);
    // Distinct local ports keep late segments of the old connection apart from the new one.
    EXPECT_NE(q.device_port, p.device_port);
    EXPECT_EQ(acknowledge(q), texts.body);
    EXPECT_EQ(acknowledge(q), "\r\n.\r\n");
    reply(q, "250 ok\r\n");
    reply(q, "221 bye\r\n");
    EXPECT_EQ(results, (std::vector<uint8_t>{SMTP_MAIL_DONE}));
}

TEST_F(Smtp, commands_carry_no_line_ends_from_the_application_texts)
{
    // The text is cut at its first CR, so the injected RCPT TO never reaches the wire. The double
    // ">>" expected below is the text's own ">" followed by the one the client adds.
    texts.sender = "evil@example.com>\r\nRCPT TO: <victim@example.org";
    texts.domain = "host\r\nQUIT";
    Peer p = server();
    open(p, 0);
    EXPECT_EQ(reply(p, "220 hi\r\n"), "EHLO host\r\n");
    EXPECT_EQ(reply(p, "250 ok\r\n"), "MAIL FROM: <evil@example.com>>\r\n");
}

}  // namespace
