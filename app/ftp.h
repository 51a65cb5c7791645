// FTP server (RFC 959) for the flash file system: one client at a time on port 21, one data
// connection, in active mode (the server connects from port 20 to the last PORT address) or
// passive mode (PASV). There are no directories: a path names the file of its first
// character, as on the web server. Replies are short fixed texts, each sent in one frame;
// one more waits while the last is unacknowledged. Lost replies and data frames are rebuilt
// when TCP asks for them again.
//
// The server has no task: everything runs inside TCP's listener calls.
#pragma once

#include <cstdint>

constexpr uint16_t FTP_CONTROL_PORT = 21;
constexpr uint16_t FTP_DATA_PORT = 20;
constexpr uint16_t FTP_DATA_FRAME = 1457;  // file and listing bytes per data frame
constexpr uint8_t FTP_LIST_LINES = 31;     // listing lines per frame
constexpr uint16_t FTP_DATA_IDLE_TIMEOUT = 120;

// Control states.
constexpr uint8_t FTP_CTRL_IDLE = 0;
constexpr uint8_t FTP_CTRL_WAIT_USER = 1;
constexpr uint8_t FTP_CTRL_WAIT_PASS = 2;
constexpr uint8_t FTP_CTRL_LOGGED_IN = 3;

// Data states.
constexpr uint8_t FTP_DATA_NONE = 0;
constexpr uint8_t FTP_DATA_LIST = 1;
constexpr uint8_t FTP_DATA_STOR_CONNECTING = 2;
constexpr uint8_t FTP_DATA_STOR_RECEIVING = 3;
constexpr uint8_t FTP_DATA_RETR_CONNECTING = 6;
constexpr uint8_t FTP_DATA_RETR_SENDING = 7;

// Passive flags.
constexpr uint8_t FTP_PASSIVE = 0x01;         // PASV given
constexpr uint8_t FTP_DATA_CONNECTED = 0x02;  // the client has connected to the passive port

// Replies and transfers by number. 1 repeats the last data transfer, 2 the outstanding
// control reply; 3 to 39 are control replies, 40 and 41 data transfers.
constexpr uint8_t FTP_REPEAT_DATA = 1;
constexpr uint8_t FTP_REPEAT_REPLY = 2;
constexpr uint8_t FTP_REPLY_WELCOME = 10;   // "220 Welcome LPC23XX FTP."
constexpr uint8_t FTP_REPLY_OK = 11;        // "226 OK."
constexpr uint8_t FTP_REPLY_PASS = 12;      // "331 Enter pass."
constexpr uint8_t FTP_REPLY_LOGGED_IN = 13;
constexpr uint8_t FTP_REPLY_LOGIN_BAD = 14;
constexpr uint8_t FTP_REPLY_DATA = 15;      // "150 Data."
constexpr uint8_t FTP_REPLY_SYSTEM = 16;
constexpr uint8_t FTP_REPLY_DENIED = 17;    // "550 Denied."
constexpr uint8_t FTP_REPLY_PWD = 18;
constexpr uint8_t FTP_REPLY_COMMAND_OK = 19;  // "200 OK."
constexpr uint8_t FTP_REPLY_CWD = 20;
constexpr uint8_t FTP_REPLY_WHAT = 21;      // "500 What?."
constexpr uint8_t FTP_REPLY_DELETED = 22;
constexpr uint8_t FTP_REPLY_SIZE = 23;      // "213 <length>"
constexpr uint8_t FTP_REPLY_PASV = 24;      // "227 PASV MODE (h1,h2,h3,h4,p1,p2)."
constexpr uint8_t FTP_REPLY_BAD_PORT = 25;  // "425 Bad data port"
constexpr uint8_t FTP_REPLY_BYE = 27;
constexpr uint8_t FTP_REPLY_TOO_LARGE = 28;         // "550 Denied: more than the <room> bytes ..."
constexpr uint8_t FTP_REPLY_IN_THE_WAY = 29;        // "550 Denied: <name> is in the way."
constexpr uint8_t FTP_REPLY_TOO_LARGE_ERASED = 30;  // 28, and what its data erased
constexpr uint8_t FTP_TRANSFER_LIST = 40;
constexpr uint8_t FTP_TRANSFER_FILE = 41;

constexpr uint8_t FTP_USER_SIZE = 9;   // one more than a login name can match
constexpr uint8_t FTP_LINE_SIZE = 64;  // of a command line, what any command looks at

struct FtpServer {
    int8_t control_socket;     // -1 while the server is stopped
    int8_t data_socket;
    uint8_t control_state;     // FTP_CTRL_
    uint8_t data_state;        // FTP_DATA_
    uint8_t passive_flags;     // FTP_PASSIVE, FTP_DATA_CONNECTED
    uint8_t data_address[4];   // from the last PORT command
    uint16_t data_port;        // from the last PORT command, or the passive port
    uint8_t outstanding_reply; // last control reply sent and not yet acknowledged; 0 none
    uint8_t queued_reply;      // waits for the outstanding one to be acknowledged; 0 none
    uint8_t data_transfer;     // 40 or 41, for regeneration
    uint32_t file;             // header address of the file stored or retrieved
    uint8_t file_type;         // FileType of the file being stored
    uint8_t small_file;        // the stored file has a small name
    uint32_t offset;           // retrieve: bytes acknowledged; store: bytes received; SIZE: the length
    uint16_t last_frame;       // file bytes in the last data frame
    uint8_t listing_position;  // listing entries already sent
    // Beyond the device's own record.
    uint8_t client_ip[4];      // the control connection's peer: the only one data may come from
    char user[FTP_USER_SIZE];  // the name of the last USER command
    uint8_t user_length;
    char line[FTP_LINE_SIZE];  // the command line so far, when it comes in pieces
    uint16_t line_received;    // its bytes so far, the ones not kept too
    uint8_t store_failed;      // the reply for a store that failed (does not fit, refused write)
    uint32_t room;             // data bytes the stored file's name takes
    char name;                 // the stored file's name character
    uint32_t announced;        // ALLO's size + 1 for the next STOR; 0 for none
    char in_way_name;          // the file a refused store or delete would have taken
    uint8_t in_way_type;       // and its type
    uint8_t port_valid;        // the last PORT was taken (and no PASV came since)
    uint8_t list_names;        // the listing is NLST's: names only
    uint8_t *tx_buffer;        // 20 bytes of TCP header room and one frame; from the heap
};

extern FtpServer ftp_server;

// Takes both sockets and listens on port 21 when the server is stopped; nothing when it
// runs. The option flag has no effect.
void ftp_start(uint16_t idle_timeout, uint8_t option);
// Releases both sockets; a file being stored is dropped.
void ftp_stop();

int ftp_control_listener(int8_t socket, uint8_t event, uint8_t *pointer, uint16_t value);
int ftp_data_listener(int8_t socket, uint8_t event, uint8_t *pointer, uint16_t value);

// The next listing frame into `out` (FTP_DATA_FRAME bytes) from the listing position, which
// it advances; 0 when the listing has ended.
uint16_t ftp_list_frame(uint8_t *out);
// "h1,h2,h3,h4,p1,p2" into the data address and port; false when it cannot be read.
bool ftp_parse_port(char *text);

void ftp_reset_state();
