// HTTP/1.0 server on TCP port 80 (RFC 1945): four connections, one request each, files of
// the flash file system sent as raw content without header lines, the connection closed
// once the browser has acknowledged the last byte.
//
// Pages are sent frame by frame straight from flash; markers in HTML content (0xA3, a
// letter, two argument characters) are replaced while each frame is built, by texts that
// the web interface supplies through three hooks. Lost frames are rebuilt from the content
// when TCP asks for them again. Files are uploaded by multipart POST (RFC 7578) into the
// file system, and pages can be protected with Basic authentication (RFC 7617).
//
// The server has no task: everything runs inside TCP's listener calls.
#pragma once

#include <cstdint>

#include "app/file_type.h"

constexpr uint8_t HTTP_CONNECTIONS = 4;
constexpr uint16_t HTTP_PORT = 80;
constexpr uint16_t HTTP_MAX_FRAME = 1400;
constexpr uint16_t HTTP_TX_HEADER_ROOM = 20;  // TCP header room before the payload
constexpr uint8_t HTTP_AUTH_BUFFER_SIZE = 24;
// Seconds from the connection's start in which the request line must have arrived, and
// in which the whole request header must have (the authorization scan of a GET, the header
// of an upload).
constexpr uint16_t HTTP_REQUEST_SECONDS = 5;
constexpr uint16_t HTTP_HEADER_SECONDS = 20;
// Ticks after its start in which a connection without its request is not given up for a
// new client: time enough for a client on the LAN to send the request.
constexpr uint32_t HTTP_RECLAIM_GRACE_TICKS = 5;
// Longest request target kept while an authenticated GET waits for its Authorization line
// in a later segment; one such request at a time.
constexpr uint16_t HTTP_PENDING_TARGET_SIZE = 256;

// Server flags.
constexpr uint8_t HTTP_INSERT_VALUES = 0x01;    // replace markers in HTML content
constexpr uint8_t HTTP_FORM_PARAMETERS = 0x02;  // GET parameters go to the form handler
constexpr uint8_t HTTP_AUTHENTICATE = 0x04;     // require Basic authentication
constexpr uint8_t HTTP_CHECK_CLIENT = 0x08;     // the check handler admits each client

// Connection states. 4 to 8 are the authorization scan, 5 to 10 the upload parse; a
// connection is in one scan or the other (HttpConnection::upload tells which).
constexpr uint8_t HTTP_STATE_FREE = 0;
constexpr uint8_t HTTP_STATE_ACCEPTED = 1;
constexpr uint8_t HTTP_STATE_CONNECTED = 2;
constexpr uint8_t HTTP_STATE_UNAUTHORIZED = 3;
constexpr uint8_t HTTP_STATE_AUTH_LINE = 4;
constexpr uint8_t HTTP_STATE_AUTH_CR = 5;
constexpr uint8_t HTTP_STATE_AUTH_LINE_START = 6;
constexpr uint8_t HTTP_STATE_AUTH_END_CR = 7;
constexpr uint8_t HTTP_STATE_AUTH_VALUE = 8;
constexpr uint8_t HTTP_STATE_POST_HEADER = 5;     // boundary and Content-Length, any order
constexpr uint8_t HTTP_STATE_POST_PART_TYPE = 8;  // the part's header lines
constexpr uint8_t HTTP_STATE_POST_DATA = 9;
constexpr uint8_t HTTP_STATE_POST_DISCARD = 10;
// A method the server does not serve: the 501 reply is out, its acknowledgement closes.
constexpr uint8_t HTTP_STATE_NOT_IMPLEMENTED = 11;

// The marker byte that starts an insertion in HTML content (the pound sign in Latin-1).
constexpr uint8_t WEB_MARKER = 0xA3;

// Check results.
constexpr uint8_t WEB_SELECTED = 1;
constexpr uint8_t WEB_CHECKED = 2;
constexpr uint8_t WEB_DISABLED = 3;

// Form handler codes besides the parameter letters, and its result for prepared content.
constexpr uint8_t WEB_REQUEST_START = 0;
constexpr uint8_t WEB_UPLOAD_FAILED = 253;
constexpr uint8_t WEB_UPLOAD_DONE = 254;
constexpr uint8_t WEB_UPLOAD_START = 255;
constexpr int WEB_SEND_PREPARED = -2;

struct HttpConnection {
    uint32_t file_start;  // upload: header address of the file being written
    uintptr_t data;       // content start (flash or host address); upload: write position;
                          // 0 when nothing is being sent or received
    uint32_t length;      // content length; upload: file bytes still expected
    uint32_t sent;        // content bytes acknowledged by the browser
    uint16_t in_flight;   // content bytes in the frames sent and not yet acknowledged
    int8_t socket;        // -1 after http_stop
    uint8_t state;        // HTTP_STATE_
    uint8_t file_type;    // FileType of the content being sent or uploaded
    uint8_t auth_buffer[HTTP_AUTH_BUFFER_SIZE];  // base64 credentials, decoded in place
    uint8_t auth_index;   // position in the keyword while matching, then in auth_buffer
    int16_t second_frame_length;  // after insertion; 0 when the last first frame had none
    uint16_t second_frame_raw;    // content bytes the second frame covers
    uint8_t frames_out;   // first frames since the last full acknowledgement
    uint8_t trailer_length;  // upload: boundary length + 6
    char reply_file;      // upload: name of the page sent as the reply
    uint8_t small_file;   // upload: the file has a small name
    // Beyond the device's own record: what the resumable scans need.
    uint8_t direct;       // the content lies in program memory, not in flash
    uint8_t upload;       // a POST is being parsed (states 5 to 10 are the upload's)
    char name;            // authenticated GET: the requested name while the header is scanned
    uint8_t auth_state;   // POST: the authorization scan beside the upload parse
    uint8_t auth_passed;  // POST: the Authorization line has passed
    uint8_t scan;         // upload header: what the current bytes are (see http.cpp)
    uint8_t match_end;    // upload: bytes of "\r\n\r\n" matched
    uint8_t match_line;   // upload header: bytes of a header name matched at a line start
    uint8_t match_boundary;  // upload header: bytes of "boundary=" matched
    uint8_t found;        // upload header: which of boundary and length were seen
    uint32_t header_deadline;  // kernel_ticks by which the request header must be in
    uint32_t connected_at;     // kernel_ticks when the connection was established
    // The frames in flight as they were built: content bytes read, the room the texts had,
    // and what came out. A regeneration builds them again alike, and they must come out the
    // same.
    uint16_t first_frame_read;
    uint16_t first_frame_capacity;
    uint16_t first_frame_length;
    uint16_t first_frame_raw;
    uint16_t second_frame_read;
    uint16_t second_frame_capacity;
    uint8_t probe_out;    // the frame in flight is a window probe
};

using WebFormHandler = int (*)(uint8_t code, char *text, HttpConnection *connection);
using WebCheckHandler = uint8_t (*)(const char *text);
using WebInsertHandler = const char *(*)(const char *arguments, uint16_t count, uint16_t *length);

// First call: takes the records and the transmit buffer from the heap and puts four
// sockets into listening on port 80. Later calls do that for records without a socket.
// Every call replaces the handlers and the flags.
void http_start(WebFormHandler form, WebCheckHandler check, WebInsertHandler insert, uint8_t flags);
// Releases every socket; the records stay.
void http_stop();
// The listener of all four sockets.
int http_listener(int8_t socket, uint8_t event, uint8_t *data, uint16_t value);

// The connection record of a socket, or null (for tests and the web interface).
HttpConnection *http_connection(int8_t socket);

void http_reset_state();
