// The FTP server over real TCP connections of the stack: login, every command's reply,
// passive and active data connections, listings and file frames with their regeneration,
// stores with the file system's rules, and clients that vanish.
#include "ftp_fixture.h"

namespace {

using namespace tcp_peer;

// The second ftp_start passes a different second argument, yet the control socket must stay the
// one already open. After ftp_stop the last connect has to fail, since nothing listens on port 21
// any more.
TEST_F(FtpTest, start_listens_on_21_with_two_sockets_and_a_second_start_changes_nothing)
{
    ASSERT_GE(ftp_server.control_socket, 0);
    ASSERT_GE(ftp_server.data_socket, 0);
    EXPECT_EQ(tcp_socket(ftp_server.control_socket)->state, TCP_STATE_LISTEN);
    EXPECT_EQ(tcp_socket(ftp_server.control_socket)->local_port, 21);
    EXPECT_EQ(tcp_socket(ftp_server.control_socket)->tos, 0x10);
    EXPECT_EQ(tcp_socket(ftp_server.data_socket)->tos, 0x08);
    // The index is copied because ftp_stop sets control_socket to -1; the copy still finds the
    // slot, which must then be free.
    int8_t c = ftp_server.control_socket;
    ftp_start(60, 1);
    EXPECT_EQ(ftp_server.control_socket, c);
    ftp_stop();
    EXPECT_EQ(ftp_server.control_socket, -1);
    EXPECT_EQ(tcp_socket(c)->state, TCP_STATE_FREE);
    Peer p;
    p.device_port = 21;
    EXPECT_FALSE(connect(p)) << "stopped: refused";
}

TEST_F(FtpTest, login_takes_user_and_pass_in_any_case_and_nothing_else_before)
{
    for (const char *user : {"USER ADMIN\r\n", "user ADMIN\r\n", "uSeR ADMIN\r\n"}) {
        SCOPED_TRACE(user);
        control = Peer{};
        control.device_port = 21;
        // The port is derived from seen before seen is reset: 41000 in the first round, and 41101
        // after a session whose replies add up to 101 octets.
        control.port = uint16_t(41000 + seen % 1000);
        // The new Peer has an empty stream. With the old offset kept, replies() would cut from
        // position 101 of a 26-octet greeting and substr would throw.
        seen = 0;
        connect_control();
        EXPECT_EQ(say("FEAT\r\n"), "500 What?.\r\n") << "answered, not done, before USER";
        EXPECT_EQ(say("PASS kBrovan\r\n"), "500 What?.\r\n");
        EXPECT_EQ(say(user), "331 Enter pass.\r\n");
        // LIST is a known command, so its 500 here shows the missing login. The check of
        // data_state then shows that it was not half started.
        EXPECT_EQ(say("LIST\r\n"), "500 What?.\r\n") << "answered, not done, before PASS";
        EXPECT_EQ(ftp_server.data_state, FTP_DATA_NONE);
        EXPECT_EQ(say("pass kBrovan\r\n"), "230 Log OK.\r\n");
        EXPECT_EQ(ftp_server.control_state, FTP_CTRL_LOGGED_IN);
        EXPECT_EQ(say("QUIT\r\n"), "221 Bye\r\n");
        // QUIT alone does not finish the session. The client's FIN and the acknowledgement of the
        // device's side bring the control state back to idle, which the next round needs because
        // one client is served at a time.
        send(control, FIN | ACK);
        collect(control);
        ack(control);
        collect(control);
        EXPECT_EQ(ftp_server.control_state, FTP_CTRL_IDLE);
    }
}

// Six wrong logins in a row on one connection. Each must be held back twice as long as the one
// before, and each must send the client back to USER; the connection itself stays up.
TEST_F(FtpTest, a_wrong_login_answers_530_and_wants_user_again)
{
    connect_control();
    struct Case {
        const char *user;
        const char *pass;
    } cases[] = {
        {"USER ADMIN\r\n", "PASS kbrovan\r\n"},     // case matters
        {"USER admin\r\n", "PASS kBrovan\r\n"},
        {"USER ADMIN\r\n", "PASS kBrova\r\n"},      // shorter
        {"USER ADMIN\r\n", "PASS kBrovanX\r\n"},    // longer
        {"USER ADMINISTRATOR\r\n", "PASS kBrovan\r\n"},
        {"USER ADMIN\r\n", "PASS \r\n"},
    };
    int delay = 1;  // seconds, doubling for each failure from the address
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + c.pass);
        EXPECT_EQ(say(c.user), "331 Enter pass.\r\n");
        // The refusal comes only after the login delay.
        EXPECT_EQ(say(c.pass), "");
        int waited = 0;
        std::string answer;
        // Each pass advances one poll period and counts it. The six cases wait 1, 2, 4, 8, 16 and
        // 32 passes, so the limit of 60 leaves room for the last; a seventh failure would need 64
        // and stop at the limit.
        while (answer.empty() && waited < 60) {
            advance(TCP_POLL_PERIOD);
            ++waited;
            answer = replies();
        }
        EXPECT_EQ(answer, "530 Log BAD.\r\n");
        EXPECT_EQ(waited, delay);
        delay *= 2;
        EXPECT_EQ(ftp_server.control_state, FTP_CTRL_WAIT_USER);
        EXPECT_EQ(say("PASS kBrovan\r\n"), "500 What?.\r\n") << "USER first";
    }
    // The right login is answered within say(), with no time advanced, so the earlier failures do
    // not delay a good password.
    EXPECT_EQ(say("USER ADMIN\r\n"), "331 Enter pass.\r\n");
    EXPECT_EQ(say("PASS kBrovan\r\n"), "230 Log OK.\r\n");
}

// The lines run in order in one session, so QUIT has to stay last. SIZE of an absent name gives 0
// and not an error, while a leading slash is denied, because the name is taken from the first
// character.
TEST_F(FtpTest, each_simple_command_has_its_reply)
{
    login();
    store_file('7', pattern(1234, 1), FILE_TYPE_HTM);
    struct Case {
        const char *line;
        const char *reply;
    } cases[] = {
        {"SYST\r\n", "215 UNIX Type: L8\r\n"},
        {"site chmod 777 x\r\n", "550 Denied.\r\n"},
        {"PWD\r\n", "257 \"/\"\r\n"},
        {"NOOP\r\n", "200 OK.\r\n"},
        {"CWD /\r\n", "250 Dir changed.\r\n"},
        {"TYPE I\r\n", "200 OK.\r\n"},
        {"type a\r\n", "200 OK.\r\n"},
        {"SIZE 7Lan.htm\r\n", "213 1234\r\n"},
        {"SIZE 8\r\n", "213 0\r\n"},
        {"SIZE /7Lan.htm\r\n", "550 Denied.\r\n"},
        {"RETR /7Lan.htm\r\n", "550 Denied.\r\n"},
        {"FEAT\r\n", "500 What?.\r\n"},
        {"EPSV\r\n", "500 What?.\r\n"},
        {"EPRT |1|192.168.0.10|40000|\r\n", "500 What?.\r\n"},
        {"AUTH TLS\r\n", "500 What?.\r\n"},
        {"OPTS UTF8 ON\r\n", "500 What?.\r\n"},
        {"MLSD\r\n", "500 What?.\r\n"},
        {"REST 0\r\n", "500 What?.\r\n"},
        {"PORT 0,0,0,0,156,64\r\n", "425 Bad data port\r\n"},
        {"PORT 192,168,0\r\n", "425 Bad data port\r\n"},
        {"PORT 192,168,0,10,156,64\r\n", "200 OK.\r\n"},
        {"QUIT\r\n", "221 Bye\r\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(say(c.line), c.reply) << c.line;
}

// Calls the parser directly, with and without a line end. The port is the fifth number times 256
// plus the sixth: 4,1 gives 1025 and 156,64 gives 39936 + 64 = 40000. The session from login()
// supplies the client address that the text must match.
TEST_F(FtpTest, port_reads_the_address_and_port_and_refuses_others_than_the_client)
{
    login();
    struct Case {
        const char *text;
        bool ok;
        uint16_t port;
    } cases[] = {
        {"192,168,0,10,4,1", true, 1025},
        {"192,168,0,10,156,64\r\n", true, 40000},
        {"192,168,0,10,255,255", true, 65535},
        {"0,0,0,0,4,1", false, 0},
        {"192,168,0,11,4,1", false, 0},   // another host: no bounce
        {"192,168,0,10,0,21", false, 0},  // a service port
        {"192,168,0,10", false, 0},
        {"192,168,0,10,4", false, 0},
        {"192,168,0,10,4,", false, 0},
        {"1921,168,0,10,4,1", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Cleared for each case, so that a port left by the case before cannot make this one pass.
        ftp_server.data_port = 0;
        char text[64] = {};
        std::snprintf(text, sizeof text, "%s", c.text);
        EXPECT_EQ(ftp_parse_port(text), c.ok);
        if (c.ok) {
            EXPECT_EQ(ftp_server.data_port, c.port);
            EXPECT_EQ(std::vector<uint8_t>(ftp_server.data_address, ftp_server.data_address + 4),
                      (std::vector<uint8_t>{192, 168, 0, 10}));
        }
    }
}

// First the reply to a real PASV is compared with the port the server chose, then the same reply
// is rebuilt through the regenerate event with a known port, where 1025 must read 4,1.
TEST_F(FtpTest, pasv_names_the_device_and_a_free_port)
{
    login();
    std::string r = say("PASV\r\n");
    uint16_t port = ftp_server.data_port;
    EXPECT_GE(port, TCP_EPHEMERAL_BASE);
    std::string expected = "227 PASV MODE (192,168,0,3," + std::to_string(port >> 8) + "," +
                           std::to_string(port & 0xFF) + ").\r\n";
    EXPECT_EQ(r, expected);
    EXPECT_EQ(tcp_socket(ftp_server.data_socket)->state, TCP_STATE_LISTEN);
    EXPECT_EQ(tcp_socket(ftp_server.data_socket)->local_port, port);
    // The text for port 1025, as the reply is rebuilt on regeneration.
    ftp_server.data_port = 1025;
    int8_t c = ftp_server.control_socket;
    TcpSocket *s = tcp_socket(c);
    // Puts the send position at the first unacknowledged octet, as before a retransmission, so the
    // rebuilt text carries the sequence number the peer expects. Clearing sent_frames leaves just
    // the rebuilt segment for collect().
    s->snd_nxt = s->snd_una;
    sent_frames.clear();
    // Selects which reply the regenerate event builds. The text is made from the current data_port
    // and not from a stored copy, which is why changing the port above shows in the result.
    ftp_server.outstanding_reply = FTP_REPLY_PASV;
    ftp_control_listener(c, TCP_EVENT_REGENERATE, nullptr, 0);
    std::vector<Segment> segs = collect(control);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(std::string(segs[0].data.begin(), segs[0].data.end()),
              "227 PASV MODE (192,168,0,3,4,1).\r\n");
    EXPECT_EQ(segs[0].flags, ACK | PSH);
}

// The order of a passive transfer here is typical of the tests below: open the data connection,
// send the command, read the 150, drain the data to its FIN, then read the 226 on the control
// connection.
TEST_F(FtpTest, a_passive_listing_of_an_empty_file_system_says_so)
{
    login();
    Peer data;
    passive(data);
    EXPECT_EQ(say("LIST\r\n"), "150 Data.\r\n");
    EXPECT_EQ(receive_data(data), "-r Empty\r\n");
    EXPECT_EQ(replies(), "226 OK.\r\n");
}

TEST_F(FtpTest, a_listing_line_has_41_bytes_and_the_digits_of_the_length)
{
    store_file('6', pattern(1234, 2), FILE_TYPE_HTM);
    store_file('7', pattern(5, 3), FILE_TYPE_JS);
    store_file('8', pattern(77, 4), 0xFF);
    login();
    Peer data;
    passive(data);
    EXPECT_EQ(say("LIST -la\r\n"), "150 Data.\r\n");
    std::string listing = receive_data(data);
    std::string six = "-rwxrwxrwx 1 502 502 1234 Jan 1 2007  6.HTM\r\n";
    EXPECT_EQ(six.size(), 45u);
    EXPECT_EQ(listing, six +
                       "-rwxrwxrwx 1 502 502 5 Jan 1 2007  7.JS\r\n"
                       "-rwxrwxrwx 1 502 502 77 Jan 1 2007  8.???\r\n");
    EXPECT_EQ(replies(), "226 OK.\r\n");
}

// Fills 40 consecutive small blocks, so that a listing needs more than one frame. The two tests
// built on it count the frames and rebuild lost ones.
class FtpListingTest : public FtpTest {
protected:
    // 40 small files '6' to 'Y' (the names of 40 blocks), lengths 1 to 6 digits.
    void SetUp() override
    {
        FtpTest::SetUp();
        for (uint8_t i = 0; i < 40; ++i) {
            // Lengths 1 to 5, then 105 to 119, then 3020 to 3039, so lines of 42, 44 and 45 octets
            // occur in one listing and a frame cannot be cut at a fixed line length.
            size_t n = i < 5 ? 1 + i : i < 20 ? 100 + i : 3000 + i;
            store_file(file_index_name(uint8_t(6 + i)), pattern(n, i), FILE_TYPE_BIN);
        }
    }
    // Expects text whose lines all end in \r\n. It is also used on single frames, which works
    // because a frame holds whole lines.
    static std::vector<std::string> lines_of(const std::string &text)
    {
        std::vector<std::string> lines;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find("\r\n", at);
            lines.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        return lines;
    }
};

// The first frame holds 5 lines of 42, 15 of 44 and 11 of 45 octets, 1365 in all; a 32nd line is
// not added although it would make just 1410. With six-digit lengths a line has 47 octets, and 31
// of those make 1457.
TEST_F(FtpListingTest, forty_files_come_in_frames_of_31_and_9_lines_none_twice)
{
    login();
    Peer data;
    passive(data);
    EXPECT_EQ(say("LIST\r\n"), "150 Data.\r\n");
    std::vector<size_t> frame_lines;
    for (int i = 0; i < 10 && !data.fin; ++i) {
        for (const Segment &s : collect(data)) {
            // Segments without data, such as a bare acknowledgement or FIN, are left out, so the
            // vector counts listing frames alone.
            if (!s.data.empty())
                frame_lines.push_back(lines_of(std::string(s.data.begin(), s.data.end())).size());
        }
        ack(data);
    }
    EXPECT_EQ(frame_lines, (std::vector<size_t>{31, 9}));
    std::vector<std::string> lines = lines_of(data.received);
    ASSERT_EQ(lines.size(), 40u);
    // The last five characters, such as 6.BIN, are compared in block order. This finds a line that
    // is repeated, left out or moved at the border between the frames.
    for (uint8_t i = 0; i < 40; ++i)
        EXPECT_EQ(lines[i].substr(lines[i].size() - 5), std::string(1, file_index_name(uint8_t(6 + i))) + ".BIN");
    EXPECT_TRUE(data.fin);
    // receive_data() was not used here, so the test answers the device's FIN itself before it
    // reads the 226.
    send(data, FIN | ACK);
    collect(data);
    EXPECT_EQ(replies(), "226 OK.\r\n");
}

// Round 0 loses the frame of 31 lines and round 1 the last one of 9. The server must find the
// place in the file list where the frame began and build the same octets from there.
TEST_F(FtpListingTest, a_lost_listing_frame_is_rebuilt_the_last_one_too)
{
    login();
    Peer data;
    passive(data);
    EXPECT_EQ(say("LIST\r\n"), "150 Data.\r\n");
    int8_t d = ftp_server.data_socket;
    TcpSocket *s = tcp_socket(d);
    std::vector<std::string> frames;
    for (int round = 0; round < 2; ++round) {
        std::vector<Segment> first = collect(data);
        ASSERT_EQ(first.size(), 1u);
        // Lost: TCP asks for the octets again.
        uint32_t n = s->snd_nxt - s->snd_una;
        // n had to be read first, since it is the distance that this line sets to zero. The
        // listener gets it as the number of octets to rebuild.
        s->snd_nxt = s->snd_una;
        // The peer's side is wound back too: its next expected sequence number and the text it has
        // collected. Otherwise the repeated frame would be taken for old data or stand twice in
        // the stream.
        data.device_next = s->snd_una;
        data.received.resize(data.received.size() - first[0].data.size());
        ftp_data_listener(d, TCP_EVENT_REGENERATE, nullptr, uint16_t(n));
        std::vector<Segment> again = collect(data);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].data, first[0].data) << "frame " << round;
        EXPECT_EQ(again[0].seq, first[0].seq);
        ack(data);
    }
    EXPECT_EQ(lines_of(receive_data(data)).size(), 40u);
    EXPECT_EQ(replies(), "226 OK.\r\n");
}

// 5000 bytes make three frames of 1457, together 4371, and a rest of 629. The second frame is lost
// once and counted again when it returns, hence four times 1457 in the expected sizes. The file
// uses a large name, as 5000 bytes pass the 4091 of a small one.
TEST_F(FtpTest, a_file_comes_in_frames_of_1457_bytes_and_a_lost_one_is_rebuilt)
{
    Bytes content = pattern(5000, 5);
    store_file('1', content, FILE_TYPE_BIN);
    login();
    Peer data;
    passive(data);
    EXPECT_EQ(say("RETR 1.bin\r\n"), "150 Data.\r\n");
    int8_t d = ftp_server.data_socket;
    TcpSocket *s = tcp_socket(d);
    std::vector<size_t> sizes;
    bool lost_once = false;
    for (int i = 0; i < 20 && !data.fin; ++i) {
        std::vector<Segment> segs = collect(data);
        for (const Segment &g : segs)
            if (!g.data.empty())
                sizes.push_back(g.data.size());
        // Two sizes mean that the first frame is acknowledged and the second is in flight, so a
        // frame from the middle of the file is rebuilt and not the start.
        if (!lost_once && sizes.size() == 2) {
            lost_once = true;
            uint32_t n = s->snd_nxt - s->snd_una;
            s->snd_nxt = s->snd_una;
            data.device_next = s->snd_una;
            data.received.resize(data.received.size() - segs.back().data.size());
            ftp_data_listener(d, TCP_EVENT_REGENERATE, nullptr, uint16_t(n));
            // Skips the acknowledgement, so that the next pass collects the rebuilt frame first.
            continue;
        }
        ack(data);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1457, 1457, 1457, 1457, 629}));
    EXPECT_EQ(bytes_of(data.received), content);
    EXPECT_TRUE(data.fin);
    send(data, FIN | ACK);
    collect(data);
    EXPECT_EQ(replies(), "226 OK.\r\n");
}

// PORT sets the peer's port, 156,64 for 40000 and 156,66 for 40002, and the device opens the
// connection from port 20. A second transfer on another port shows that the first leaves nothing
// behind that stops it.
TEST_F(FtpTest, active_mode_connects_from_port_20_to_the_port_address)
{
    Bytes content = pattern(3000, 6);
    store_file('k', content, FILE_TYPE_GIF);
    login();
    Peer data;
    data.port = 40000;
    data.device_port = FTP_DATA_PORT;
    EXPECT_EQ(say("PORT 192,168,0,10,156,64\r\n"), "200 OK.\r\n");
    // type() and not say(), because the 150 is sent after the data connection is up: the SYN has
    // to be answered before the reply is read.
    type(control, "RETR k.gif\r\n");
    ASSERT_TRUE(accept_active(data));
    EXPECT_EQ(replies(), "150 Data.\r\n");
    EXPECT_EQ(bytes_of(receive_data(data)), content);
    EXPECT_EQ(replies(), "226 OK.\r\n");

    // A listing the same way, on a new port.
    Peer list;
    list.port = 40002;
    list.device_port = FTP_DATA_PORT;
    EXPECT_EQ(say("PORT 192,168,0,10,156,66\r\n"), "200 OK.\r\n");
    type(control, "LIST\r\n");
    ASSERT_TRUE(accept_active(list));
    EXPECT_EQ(replies(), "150 Data.\r\n");
    EXPECT_EQ(receive_data(list), "-rwxrwxrwx 1 502 502 3000 Jan 1 2007  k.GIF\r\n");
    EXPECT_EQ(replies(), "226 OK.\r\n");
}

// The peer resets the device's SYN. The reply is a lone 550 with no 150 before it, and the session
// stays usable for a passive transfer.
TEST_F(FtpTest, a_data_connection_that_cannot_be_opened_is_denied)
{
    login();
    store_file('k', pattern(10, 1), FILE_TYPE_GIF);
    // Without ARP for the address the connection is still tried; a refused one is reset.
    EXPECT_EQ(say("PORT 192,168,0,10,156,64\r\n"), "200 OK.\r\n");
    Peer data;
    data.port = 40000;
    data.device_port = FTP_DATA_PORT;
    type(control, "LIST\r\n");
    auto segs = collect(data);
    ASSERT_FALSE(segs.empty());
    send(data, RST | ACK);
    EXPECT_EQ(replies(), "550 Denied.\r\n");
    EXPECT_EQ(ftp_server.data_state, FTP_DATA_NONE);
    // The next transfer works.
    Peer data2;
    passive(data2);
    EXPECT_EQ(say("LIST\r\n"), "150 Data.\r\n");
    EXPECT_EQ(receive_data(data2), "-rwxrwxrwx 1 502 502 10 Jan 1 2007  k.GIF\r\n");
}

// The passive round fills the small block to the last byte, 4096 less the 5-byte header. The
// active round then stores 3000 bytes over that file, which works because 'l' has a 4 KB sector of
// its own.
TEST_F(FtpTest, stor_writes_the_file_with_its_type_and_dele_erases_it)
{
    login();
    for (bool active : {false, true}) {
        SCOPED_TRACE(active);
        Bytes content = pattern(active ? 3000 : 4091, 7);
        Peer data;
        if (active) {
            data.port = 40010;
            data.device_port = FTP_DATA_PORT;
            EXPECT_EQ(say("PORT 192,168,0,10,156,74\r\n"), "200 OK.\r\n");
            type(control, "STOR l.gif\r\n");
            ASSERT_TRUE(accept_active(data));
            EXPECT_EQ(replies(), "150 Data.\r\n");
        } else {
            passive(data);
            EXPECT_EQ(say("STOR l.gif\r\n"), "150 Data.\r\n");
        }
        send_data(data, content);
        EXPECT_EQ(replies(), "226 OK.\r\n");
        EXPECT_EQ(file_content('l'), content);
        // The type is the fifth byte of the header, derived from the extension in the STOR line.
        EXPECT_EQ(flash_array[file_address("l") + 4], FILE_TYPE_GIF);
        EXPECT_EQ(say("SIZE l.gif\r\n"), "213 " + std::to_string(content.size()) + "\r\n");
    }
    EXPECT_EQ(say("DELE l.gif\r\n"), "250 Del OK.\r\n");
    EXPECT_EQ(file_length(file_address("l")), 0u);
    EXPECT_EQ(say("DELE l.gif\r\n"), "550 Denied.\r\n") << "no file";
    EXPECT_EQ(say("DELE :\r\n"), "550 Denied.\r\n") << "no file name";
    // A large file's data over many 4 KB blocks is its own, not other files.
    store_file('1', pattern(40000, 3), FILE_TYPE_BIN);
    // From 0x58000 the 40005 bytes with the header run past 0x60000, so the delete has to erase
    // two 32 KB sectors. Bytes of the file that lie at block starts must not be read as headers of
    // files in the way.
    EXPECT_EQ(say("DELE 1.bin\r\n"), "250 Del OK.\r\n");
    EXPECT_EQ(file_length(file_address("1")), 0u);
}

// Without ALLO the server cannot know the size, so it answers 150 first and refuses when the data
// has passed the room. Afterwards the name must have no file, the write state must be free and the
// flash must hold nothing of the data.
TEST_F(FtpTest, stores_that_do_not_fit_are_refused_and_leave_no_file_under_any_name)
{
    // 'k' has one 4 KB block, 'l' follows; 'n' ends at the end of the area. A large file
    // erases what lies in its way as its data arrives ('l' is in the way of '4').
    Bytes gif = pattern(1500, 9);
    store_file('l', gif, FILE_TYPE_GIF);
    login();
    // 4092 is one over the room of a small name; 49148 is one over that of '4', which is 0x7C000 -
    // 0x70000 - 5 = 49147. The case of '4' comes last because it erases 'l', which the earlier
    // cases still compare.
    struct Case {
        const char *line;
        size_t size;
        char name;
        const char *reply;
        bool l_stays;
    } cases[] = {
        {"STOR k.htm\r\n", 4092, 'k', "550 Denied: more than the 4091 bytes its name takes; the files in its way are erased as it arrives.\r\n", true},
        {"STOR k.htm\r\n", 8106, 'k', nullptr, true},
        {"STOR z.bin\r\n", 6000, 'z', nullptr, true},
        {"STOR 4.bin\r\n", 49148, '4', "550 Denied: more than the 49147 bytes its name takes; the files in its way are erased as it arrives.\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        Peer data;
        passive(data);
        EXPECT_EQ(say(c.line), "150 Data.\r\n");
        send_data(data, pattern(c.size, 1));
        std::string r = replies();
        // Cases without a full text are checked by the prefix below alone.
        if (c.reply != nullptr) {
            EXPECT_EQ(r, c.reply);
        }
        EXPECT_EQ(r.substr(0, 11), "550 Denied:");
        const char n[2] = {c.name, 0};
        EXPECT_EQ(file_length(file_address(n)), 0u);
        // A call with address 0 and no data writes nothing and returns 0 when no write is open.
        // The tests use it as a query.
        EXPECT_EQ(file_write(0, nullptr, 0, 0), 0u) << "the write state is free";
        if (c.l_stays) {
            EXPECT_EQ(file_content('l'), gif);
        }
    }
    uint32_t length = 0;
    uint8_t attribute = 0;
    EXPECT_EQ(file_next(0, &length, &attribute, 1), 0u) << "no file under any name";
    // Reads the raw flash from the start of '4' to the end of the image, since a leftover without
    // a valid header would not show up in file_next.
    EXPECT_TRUE([] {
        for (uint32_t a = 0x70000; a < FLASH_IMAGE_SIZE; ++a)
            if (flash_array[a] != 0xFF)
                return false;
        return true;
    }()) << "nothing of the refused data, nothing past the area";
    EXPECT_EQ(say("STOR :x\r\n"), "550 Denied.\r\n") << "no file name";
    // What the refused stores wrote is gone: the names take a file that fits.
    for (char name : {'k', 'z'}) {
        SCOPED_TRACE(name);
        Peer data;
        passive(data);
        EXPECT_EQ(say(std::string("STOR ") + name + ".htm\r\n"), "150 Data.\r\n");
        send_data(data, pattern(4000, 5));
        EXPECT_EQ(replies(), "226 OK.\r\n");
        EXPECT_EQ(file_content(name), pattern(4000, 5));
    }
}

// Flash is erased in whole sectors. 'k' at 0x78000 is alone in its 4 KB sector and can be
// replaced; '8' and '9' at 0x52000 and 0x53000 share a 32 KB sector, so an erase for one would
// take the other.
TEST_F(FtpTest, a_stor_over_an_existing_small_file_replaces_it_unless_that_erases_others)
{
    store_file('k', pattern(2000, 1), FILE_TYPE_HTM);  // 4 KB sector of its own
    store_file('8', pattern(500, 2), FILE_TYPE_HTM);   // 32 KB sector with '9'
    store_file('9', pattern(600, 3), FILE_TYPE_HTM);
    login();
    Bytes content = pattern(3000, 4);
    Peer data;
    passive(data);
    EXPECT_EQ(say("STOR k.htm\r\n"), "150 Data.\r\n");
    send_data(data, content);
    EXPECT_EQ(replies(), "226 OK.\r\n");
    EXPECT_EQ(file_content('k'), content);
    // Replacing or deleting '8' would erase '9' with it.
    Peer data2;
    passive(data2);
    // The refusal replaces the 150, so it comes before data is accepted and both files stay as
    // they were. DELE follows the same rule.
    EXPECT_EQ(say("STOR 8.htm\r\n"), "550 Denied: 9.HTM is in the way.\r\n");
    EXPECT_EQ(say("DELE 8\r\n"), "550 Denied: 9.HTM is in the way.\r\n");
    EXPECT_EQ(file_content('8'), pattern(500, 2));
    EXPECT_EQ(file_content('9'), pattern(600, 3));
}

TEST_F(FtpTest, a_store_is_complete_at_the_clients_fin_even_when_our_fin_is_never_acknowledged)
{
    login();
    Peer data;
    passive(data);
    EXPECT_EQ(say("STOR k.htm\r\n"), "150 Data.\r\n");
    Bytes content = pattern(3000, 8);
    for (size_t at = 0; at < content.size(); at += 1400) {
        size_t n = std::min<size_t>(1400, content.size() - at);
        send(data, ACK | PSH, Bytes(content.begin() + long(at), content.begin() + long(at + n)));
        collect(data);
    }
    // Unlike send_data(), no acknowledgement follows the collect, so the device's FIN stays
    // unanswered. The 226 and the stored file must not depend on it.
    send(data, FIN | ACK);
    collect(data);
    EXPECT_EQ(replies(), "226 OK.\r\n");
    EXPECT_EQ(file_content('k'), content);
    // The acknowledgement of the device's FIN is lost for good; the control connection
    // stays within its idle time.
    advance(20 * 30);
    collect(data);
    EXPECT_EQ(file_content('k'), content);
    EXPECT_EQ(ftp_server.data_state, FTP_DATA_NONE);
    EXPECT_EQ(say("NOOP\r\n"), "200 OK.\r\n");
}

// The file system keeps one write state for all writers. The test takes it from outside the server
// twice: before the STOR, which is then refused at once, and after the 150, where the store fails
// when its data arrives.
TEST_F(FtpTest, one_upload_at_a_time)
{
    // Another writer (an HTTP upload) holds the write state.
    Bytes other = pattern(100, 1);
    file_write(file_address("m"), other.data(), uint32_t(other.size()), 1);
    login();
    Peer data;
    passive(data);
    EXPECT_EQ(say("STOR k.htm\r\n"), "550 Denied.\r\n");
    uint8_t type = FILE_TYPE_HTM;
    // The other writer's file closes with its full 100 bytes, so the refused STOR neither ended
    // that write nor added to it.
    EXPECT_EQ(file_close(file_address("m"), &type), 100u);
    EXPECT_EQ(file_content('m'), other);
    // Taken between the command and the data: the FTP store gives way.
    collect(data);
    EXPECT_TRUE(data.reset) << "the refused store's passive connection ends";
    // A fresh Peer is needed because the old one has been reset; passive() also gives it a new
    // port.
    data = Peer{};
    passive(data);
    EXPECT_EQ(say("STOR k.htm\r\n"), "150 Data.\r\n");
    // The server has already promised the transfer, but has not opened a write of its own. The 300
    // bytes must go neither into 'n' nor into 'k'.
    file_write(file_address("n"), other.data(), uint32_t(other.size()), 1);
    send_data(data, pattern(300, 2));
    EXPECT_EQ(replies(), "550 Denied.\r\n");
    EXPECT_EQ(file_close(file_address("n"), &type), 100u);
    EXPECT_EQ(file_content('n'), other);
    EXPECT_EQ(file_length(file_address("k")), 0u);
}

// The client sends two segments and then falls silent, without FIN or RST. The idle time-out has
// to close the session, abandon the open write and put the control socket back to listening.
TEST_F(FtpTest, a_client_that_vanishes_in_a_stor_leaves_no_file_and_the_server_listens_again)
{
    login();
    Peer data;
    passive(data);
    EXPECT_EQ(say("STOR k.htm\r\n"), "150 Data.\r\n");
    send(data, ACK | PSH, pattern(1400, 3));
    send(data, ACK | PSH, pattern(1400, 4));
    collect(data);
    // Shows that a write really is open at this point; without it the later check for a free write
    // state would prove nothing.
    EXPECT_NE(file_write(0, nullptr, 0, 0), 0u);
    // The control connection's idle time-out (60 s) ends it; no FIN is ever answered.
    advance(20 * 90);
    EXPECT_EQ(ftp_server.control_state, FTP_CTRL_IDLE);
    EXPECT_EQ(file_write(0, nullptr, 0, 0), 0u) << "the write state is free";
    EXPECT_EQ(file_length(file_address("k")), 0u);
    EXPECT_EQ(tcp_socket(ftp_server.control_socket)->state, TCP_STATE_LISTEN);
    control = Peer{};
    control.device_port = 21;
    control.port = 42000;
    // The new connection starts a new stream, so the offset that replies() cuts from has to start
    // at 0 as well.
    seen = 0;
    login();
    // The half-written data went with it: the name takes a new file.
    Peer again;
    passive(again);
    EXPECT_EQ(say("STOR k.htm\r\n"), "150 Data.\r\n");
    send_data(again, pattern(2000, 6));
    EXPECT_EQ(replies(), "226 OK.\r\n");
    EXPECT_EQ(file_content('k'), pattern(2000, 6));
}

// The refusal is a reset at connect and not a reply, and it must leave the first session working.
// A further client gets in when the first has gone through QUIT and the closing handshake.
TEST_F(FtpTest, a_second_client_is_refused_while_one_is_connected)
{
    login();
    Peer second;
    second.device_port = 21;
    second.port = 43000;
    EXPECT_FALSE(connect(second));
    EXPECT_TRUE(second.reset);
    EXPECT_EQ(say("QUIT\r\n"), "221 Bye\r\n");
    send(control, FIN | ACK);
    collect(control);
    ack(control);
    collect(control);
    Peer third;
    third.device_port = 21;
    third.port = 43001;
    EXPECT_TRUE(connect(third));
}

TEST_F(FtpTest, a_retr_of_an_absent_file_is_denied_in_both_modes)
{
    login();
    Peer data;
    passive(data);
    EXPECT_EQ(say("RETR 8.htm\r\n"), "550 Denied.\r\n");
    collect(data);
    EXPECT_TRUE(data.reset) << "the passive data connection ends";
    EXPECT_EQ(say("PORT 192,168,0,10,156,64\r\n"), "200 OK.\r\n");
    // With PORT the 550 comes although the test never answers a SYN, so the file is looked up
    // before a data connection is tried.
    EXPECT_EQ(say("RETR 8.htm\r\n"), "550 Denied.\r\n");
}

// The port is open but unused when a host with another address tries it. Refusing that host must
// not use up the listening socket, so the real client can still connect.
TEST_F(FtpTest, a_passive_data_connection_opens_only_for_the_client)
{
    login();
    Peer data;
    passive(data, false);
    Peer stranger;
    stranger.ip = OTHER_IP;
    stranger.device_port = data.device_port;
    stranger.port = 44000;
    EXPECT_FALSE(connect(stranger));
    EXPECT_TRUE(connect(data));
}

// In passive mode the 150 is given before the data connection exists, and the transfer starts when
// the client connects. RETR and LIST are both held this way.
TEST_F(FtpTest, a_command_before_the_passive_connection_waits_for_it)
{
    Bytes content = pattern(2000, 8);
    store_file('k', content, FILE_TYPE_BIN);
    login();
    Peer data;
    passive(data, false);
    EXPECT_EQ(say("RETR k\r\n"), "150 Data.\r\n");
    ASSERT_TRUE(connect(data));
    EXPECT_EQ(bytes_of(receive_data(data)), content);
    EXPECT_EQ(replies(), "226 OK.\r\n");
    Peer list;
    passive(list, false);
    EXPECT_EQ(say("LIST\r\n"), "150 Data.\r\n");
    ASSERT_TRUE(connect(list));
    EXPECT_EQ(receive_data(list), "-rwxrwxrwx 1 502 502 2000 Jan 1 2007  k.BIN\r\n");
    EXPECT_EQ(replies(), "226 OK.\r\n");
}

TEST_F(FtpTest, a_lost_reply_is_sent_again_and_one_more_waits_for_its_ack)
{
    login();
    int8_t c = ftp_server.control_socket;
    TcpSocket *s = tcp_socket(c);
    // The reply is taken with collect() alone, because replies() would acknowledge it and nothing
    // would be left to lose.
    type(control, "PWD\r\n");
    std::vector<Segment> first = collect(control);
    ASSERT_EQ(first.size(), 1u);
    s->snd_nxt = s->snd_una;
    control.device_next = s->snd_una;
    control.received.resize(control.received.size() - first[0].data.size());
    // seen follows the shortened stream, so that the final replies() returns the rebuilt text
    // exactly once.
    seen = control.received.size();
    EXPECT_EQ(ftp_control_listener(c, TCP_EVENT_REGENERATE, nullptr, uint16_t(first[0].data.size())), 1);
    std::vector<Segment> again = collect(control);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].data, first[0].data);
    EXPECT_EQ(again[0].seq, first[0].seq);
    EXPECT_EQ(replies(), "257 \"/\"\r\n");
}

// The lines have 1452, 1447 and 1407 octets with their ends, so each fits in one segment. An
// overlong PORT still gets its own 425, and the NOOP shows that no rest of a line is taken for the
// next command.
TEST_F(FtpTest, a_1500_byte_line_gets_one_reply)
{
    login();
    EXPECT_EQ(say(std::string(1450, 'X') + "\r\n"), "500 What?.\r\n");
    EXPECT_EQ(say("USER " + std::string(1440, 'A') + "\r\n"), "500 What?.\r\n");
    EXPECT_EQ(say("PORT " + std::string(1400, '9') + "\r\n"), "425 Bad data port\r\n");
    EXPECT_EQ(say("NOOP\r\n"), "200 OK.\r\n");
}

// The server has to join pieces up to the line end, even when CR and LF are separated or the line
// reaches 1502 octets over two segments. With two commands in a row the second must wait, as one
// reply is outstanding at a time.
TEST_F(FtpTest, a_line_in_pieces_is_one_command_and_a_command_before_the_last_ack_waits_for_it)
{
    login();
    struct Case {
        std::vector<std::string> pieces;
        const char *replies;
    } cases[] = {
        {{"NO", "OP\r\n"}, "200 OK.\r\n"},
        {{"NOOP\r", "\n"}, "200 OK.\r\n"},
        {{std::string(1400, 'X'), std::string(100, 'X') + "\r\n"}, "500 What?.\r\n"},
        // The client does not wait for the first reply: both come, in order.
        {{"PWD\r\n", "NOOP\r\n"}, "257 \"/\"\r\n200 OK.\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pieces[0].substr(0, 8));
        for (const std::string &piece : c.pieces)
            type(control, piece);
        EXPECT_EQ(replies(), c.replies);
        // A further command must get exactly its own reply, which shows that neither a piece of
        // text nor a late answer is left over.
        EXPECT_EQ(say("SYST\r\n"), "215 UNIX Type: L8\r\n");
    }
}

// The data connection is not opened, so the first PASV is still pending when the second arrives.
// The device closes the control connection with a FIN and drops the passive flag.
TEST_F(FtpTest, a_second_pasv_while_passive_ends_the_session)
{
    login();
    Peer data;
    passive(data, false);
    type(control, "PASV\r\n");
    collect(control);
    EXPECT_TRUE(control.fin);
    EXPECT_EQ(ftp_server.passive_flags, 0);
}

}  // namespace

namespace {

using namespace tcp_peer;

// The demo image's pages, as the build packs them: '0' (listed as '6') and '7' to 'D', all
// in the first 32 KB sector.
class FtpDemoTest : public FtpTest {
protected:
    // '0' has to be stored first: it is a large name and clears the 32 KB sector it enters, which
    // would take the other pages with it. Its 1344 bytes end within the first block, so '7' to 'D'
    // fit in the seven blocks after it.
    void SetUp() override
    {
        FtpTest::SetUp();
        const std::pair<char, size_t> pages[] = {{'0', 1344}, {'7', 2934}, {'8', 2869}, {'9', 3994},
                                                 {'A', 1896}, {'B', 1793}, {'C', 2046}, {'D', 2260}};
        for (auto [name, size] : pages) {
            // The seed is the name's own character code, so a page found under the wrong name does
            // not match.
            store_file(name, pattern(size, uint8_t(name)), FILE_TYPE_HTM);
            demo.push_back({name, size});
        }
    }
    // A store through a passive data connection; the reply after the data.
    std::string stor(const std::string &name, const Bytes &content, long allo = -1)
    {
        // A negative size leaves ALLO out. A reply other than 200 comes back with a prefix, so the
        // failed comparison shows which command was refused.
        if (allo >= 0) {
            std::string r = say("ALLO " + std::to_string(allo) + "\r\n");
            if (r != "200 OK.\r\n")
                return "ALLO: " + r;
        }
        Peer data;
        passive(data);
        std::string r = say("STOR " + name + "\r\n");
        // On a refusal no data is sent and the refusal itself is the result.
        if (r != "150 Data.\r\n")
            return r;
        send_data(data, content);
        return replies();
    }
    std::string listing()
    {
        Peer data;
        passive(data);
        say("LIST\r\n");
        std::string l = receive_data(data);
        // Takes the 226 off the control stream; otherwise it would stand in front of the next
        // command's reply.
        replies();
        return l;
    }
    void expect_demo_pages()
    {
        for (auto [name, size] : demo) {
            SCOPED_TRACE(name);
            EXPECT_EQ(file_content(name), pattern(size, uint8_t(name)));
        }
    }
    std::vector<std::pair<char, size_t>> demo;
};

// '1' starts at 0x58000 and 100005 bytes with the header reach 0x706A5, so four sectors are
// cleared as the data enters them. The pages lie below 0x58000 and must stay.
TEST_F(FtpDemoTest, a_large_store_that_fits_succeeds_the_first_time_over_a_small_file_in_its_way)
{
    login();
    // 'X' lies at 0x6B000, inside the third 32 KB sector of '1', not at a block start.
    EXPECT_EQ(stor("X.htm", pattern(34, 1)), "226 OK.\r\n");
    Bytes content = pattern(100000, 2);
    EXPECT_EQ(stor("1.bin", content), "226 OK.\r\n");
    EXPECT_EQ(file_content('1'), content);
    EXPECT_EQ(file_length(file_address("X")), 0u) << "in its way";
    std::string l = listing();
    EXPECT_EQ(l.find(".???"), std::string::npos) << l;
    // A listing names a file by its block and not by the name it was stored under: 0x58000 is
    // eight blocks after '6', which is 'E'.
    EXPECT_NE(l.find(" 100000 Jan 1 2007  E.BIN\r\n"), std::string::npos) << l;
    expect_demo_pages();
}

// The small files lie across the area that both large stores run through. The refused data passes
// over block starts, where its bytes could look like headers, so each block from 0x58000 up must
// read as empty.
TEST_F(FtpDemoTest, a_refused_large_store_leaves_no_file_that_nobody_stored)
{
    login();
    for (char name : {'E', 'F', 'j', 'k', 'm'})
        EXPECT_EQ(stor(std::string(1, name) + ".htm", pattern(500, uint8_t(name))), "226 OK.\r\n");
    struct Case {
        const char *name;
        size_t size;  // one over the room
    } cases[] = {{"1.bin", 147452}, {"4.bin", 49148}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string r = stor(c.name, pattern(c.size, 3));
        EXPECT_EQ(r.substr(0, 12), "550 Denied: ") << r;
        std::string l = listing();
        EXPECT_EQ(l.find(".???"), std::string::npos) << l;
        for (uint32_t a = 0x58000; a < FS_END; a += FS_SMALL_BLOCK)
            EXPECT_EQ(file_length(a), 0u) << std::hex << a;
    }
    expect_demo_pages();
}

// The rooms follow from the addresses: 0x7C000 - 0x50000 - 5 = 180219 for '0' and 0x7C000 -
// 0x58000 - 5 = 147451 for '1'. Each announced size is too large, so STOR is refused instead of
// getting a 150, and its text does not speak of erased files.
TEST_F(FtpDemoTest, with_allo_a_store_that_cannot_fit_is_refused_before_anything_is_erased)
{
    login();
    Bytes old = pattern(3000, 4);
    EXPECT_EQ(stor("k.htm", old), "226 OK.\r\n");
    std::string before = listing();
    struct Case {
        const char *name;
        size_t size;
        const char *reply;
    } cases[] = {
        {"0.htm", 180220, "550 Denied: more than the 180219 bytes its name takes.\r\n"},
        {"1.bin", 147452, "550 Denied: more than the 147451 bytes its name takes.\r\n"},
        {"k.htm", 5000, "550 Denied: more than the 4091 bytes its name takes.\r\n"},
        {"7.htm", 4092, "550 Denied: more than the 4091 bytes its name takes.\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(say("ALLO " + std::to_string(c.size) + "\r\n"), "200 OK.\r\n");
        Peer data;
        passive(data);
        EXPECT_EQ(say(std::string("STOR ") + c.name + "\r\n"), c.reply);
        EXPECT_EQ(listing(), before);
        EXPECT_EQ(file_content('k'), old);
    }
    expect_demo_pages();
    // ALLO speaks for the next STOR only; one that fits changes nothing.
    EXPECT_EQ(stor("k.htm", pattern(2000, 5), 2000), "226 OK.\r\n");
    // The announced size equals the room and is accepted, but 30000 bytes arrive. The file gets
    // the length of the data, so ALLO serves as a check and not as a length.
    EXPECT_EQ(stor("1.bin", pattern(30000, 6), 147451), "226 OK.\r\n");
    EXPECT_EQ(file_content('1'), pattern(30000, 6));
    EXPECT_EQ(say("ALLO x\r\n"), "500 What?.\r\n");
}

TEST_F(FtpDemoTest, without_allo_a_refused_store_says_that_the_files_in_its_way_are_erased)
{
    login();
    // The data comes without its size: it goes to flash as it arrives, over what lies in
    // the way; the store to '0' takes every page with it.
    EXPECT_EQ(stor("0.htm", pattern(180220, 7)),
              "550 Denied: more than the 180219 bytes its name takes; the files in its way are "
              "erased as it arrives.\r\n");
    // '0' runs from 0x50000 to the end of the area, so its data enters each sector before the
    // limit is reached. The refused data is erased too, which leaves the listing empty.
    EXPECT_EQ(listing(), "-r Empty\r\n");
}

TEST_F(FtpDemoTest, a_small_names_old_file_stays_until_data_comes)
{
    login();
    Bytes old = pattern(3000, 4);
    EXPECT_EQ(stor("k.htm", old), "226 OK.\r\n");
    // The client goes away without data: the old file stays.
    Peer data;
    passive(data);
    EXPECT_EQ(say("STOR k.htm\r\n"), "150 Data.\r\n");
    // A FIN with no data before it. The old file is erased when the first data arrives and not at
    // the STOR, so here it is still whole although the store fails.
    send(data, FIN | ACK);
    collect(data);
    ack(data);
    collect(data);
    EXPECT_EQ(replies(), "550 Denied.\r\n");
    EXPECT_EQ(file_content('k'), old);
    // A store over it in a shared 32 KB sector is refused, naming the file in the way.
    EXPECT_EQ(stor("8.htm", pattern(100, 1)), "550 Denied: 6.HTM is in the way.\r\n");
    EXPECT_EQ(file_content('8'), pattern(2869, uint8_t('8')));
}

// The names from 'n' to 'z' have one address, 0x7B000. A store under 'o' to 'z' is refused while a
// file is there, even though that file is alone in its sector; 'n' may replace it.
TEST_F(FtpTest, the_names_o_to_z_share_the_block_of_n_and_do_not_replace_its_file)
{
    login();
    Peer data;
    passive(data);
    EXPECT_EQ(say("STOR n.gif\r\n"), "150 Data.\r\n");
    send_data(data, pattern(1000, 1));
    EXPECT_EQ(replies(), "226 OK.\r\n");
    for (const char *name : {"o.htm", "p.bin", "z.htm"}) {
        SCOPED_TRACE(name);
        Peer d;
        passive(d);
        EXPECT_EQ(say(std::string("STOR ") + name + "\r\n"), "550 Denied: n.GIF is in the way.\r\n");
        EXPECT_EQ(file_content('n'), pattern(1000, 1));
    }
    // 'n' itself replaces it; with the block free a store to 'z' goes there.
    Peer d2;
    passive(d2);
    EXPECT_EQ(say("STOR n.gif\r\n"), "150 Data.\r\n");
    send_data(d2, pattern(700, 2));
    EXPECT_EQ(replies(), "226 OK.\r\n");
    EXPECT_EQ(file_content('n'), pattern(700, 2));
    // DELE goes by the address, so deleting 'z' removes the file that was stored as 'n'.
    EXPECT_EQ(say("DELE z\r\n"), "250 Del OK.\r\n");
    Peer d3;
    passive(d3);
    EXPECT_EQ(say("STOR z.htm\r\n"), "150 Data.\r\n");
    send_data(d3, pattern(300, 3));
    EXPECT_EQ(replies(), "226 OK.\r\n");
    EXPECT_EQ(file_content('z'), pattern(300, 3));
}

TEST_F(FtpTest, nlst_sends_the_names_of_the_listing)
{
    login();
    Peer empty;
    passive(empty);
    // With no names to send, the 226 follows the 150 at once, before the test has drained the data
    // connection.
    EXPECT_EQ(say("NLST\r\n"), "150 Data.\r\n226 OK.\r\n");
    EXPECT_EQ(receive_data(empty), "") << "no names, no '-r Empty'";
    store_file('6', pattern(1234, 2), FILE_TYPE_HTM);
    store_file('7', pattern(5, 3), FILE_TYPE_JS);
    store_file('1', pattern(9000, 4), 0xFF);
    Peer data;
    passive(data);
    EXPECT_EQ(say("NLST\r\n"), "150 Data.\r\n");
    // The large file '1' appears as E, the name of its first block, just as in LIST.
    EXPECT_EQ(receive_data(data), "6.HTM\r\n7.JS\r\nE.???\r\n");
    EXPECT_EQ(replies(), "226 OK.\r\n");
    // Active, and LIST after it is whole again.
    Peer list;
    list.port = 40004;
    list.device_port = FTP_DATA_PORT;
    EXPECT_EQ(say("PORT 192,168,0,10,156,68\r\n"), "200 OK.\r\n");
    type(control, "LIST\r\n");
    ASSERT_TRUE(accept_active(list));
    EXPECT_EQ(replies(), "150 Data.\r\n");
    EXPECT_EQ(receive_data(list).substr(0, 45), "-rwxrwxrwx 1 502 502 1234 Jan 1 2007  6.HTM\r\n");
}

// 'k' is stored so that a 425 for RETR cannot come from an absent file. The 425 has to be given
// before the server tries to open a connection.
TEST_F(FtpTest, without_a_valid_port_or_pasv_a_transfer_gets_425_and_nothing_goes_out)
{
    store_file('k', pattern(100, 1), FILE_TYPE_HTM);
    login();
    // Never a PORT; a refused one; a refused one after a good one; a passive transfer
    // that ended.
    struct Case {
        const char *port;
    } cases[] = {{nullptr}, {"PORT 0,0,0,0,156,64\r\n"}, {"PORT 192,168,0,10,0,21\r\n"}};
    for (int round = 0; round < 2; ++round) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.port != nullptr ? c.port : "no PORT");
            if (c.port != nullptr) {
                // In round 1 a good PORT comes first, and the bad one after it must cancel that
                // address instead of leaving it in use.
                if (round == 1) {
                    EXPECT_EQ(say("PORT 192,168,0,10,156,64\r\n"), "200 OK.\r\n");
                }
                EXPECT_EQ(say(c.port), "425 Bad data port\r\n");
            }
            for (const char *line : {"LIST\r\n", "NLST\r\n", "RETR k.htm\r\n", "STOR l.htm\r\n"}) {
                SCOPED_TRACE(line);
                // Emptied before each command. say() collects the reply, so whatever remains
                // afterwards would be a frame sent towards a data address.
                sent_frames.clear();
                EXPECT_EQ(say(line), "425 Bad data port\r\n");
                EXPECT_TRUE(sent_frames.empty()) << "no SYN, no ARP request: nothing but the reply";
                EXPECT_EQ(ftp_server.data_state, FTP_DATA_NONE);
            }
        }
        // A complete passive transfer ends each round, so the first case of round 1, which sends
        // no PORT, shows that a used PASV does not serve a second transfer.
        Peer data;
        passive(data);
        EXPECT_EQ(say("LIST\r\n"), "150 Data.\r\n");
        receive_data(data);
        EXPECT_EQ(replies(), "226 OK.\r\n");
    }
}

}  // namespace
