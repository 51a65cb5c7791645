// The HTTP server on the real TCP socket table, driven through its listener the way TCP
// input calls it, with every segment it sends taken from a recording Ethernet driver.
#pragma once

#include "firmware_fixture.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/http.h"
#include "http_files.h"
#include "net/tcp.h"

// One TCP segment the device sent.
struct Segment {
    uint16_t port;  // the browser's
    uint32_t seq;
    uint8_t flags;
    Bytes payload;
};

struct FormCall {
    uint8_t code;
    std::string text;  // the handler's text up to its end or 64 characters; "" for null
};

// What the test handlers answer and what they were asked.
struct Handlers {
    std::vector<FormCall> form_calls;
    std::map<uint8_t, int> form_results;      // by code; absent: 0
    const char *prepared = nullptr;           // content for WEB_SEND_PREPARED
    uint32_t prepared_length = 0;
    std::vector<std::string> check_calls;     // texts, 'a' calls with their 4 address bytes
    std::map<std::string, uint8_t> check_results;  // by the first 3 characters of the text
    std::vector<std::pair<std::string, uint16_t>> insert_calls;  // arguments and count
    std::map<std::string, std::string> insert_results;  // by the two arguments
};
extern Handlers handlers;

int test_form_handler(uint8_t code, char *text, HttpConnection *c);
uint8_t test_check_handler(const char *text);
const char *test_insert_handler(const char *arguments, uint16_t count, uint16_t *length);

constexpr uint8_t PEER_IP[4] = {192, 168, 0, 10};
constexpr uint16_t PEER_PORT = 40000;
constexpr uint32_t FIRST_SEQ = 1000;

class HttpTest : public FirmwareTest {
protected:
    void SetUp() override;

    // Starts the server with the test handlers.
    static void start(uint8_t flags = HTTP_INSERT_VALUES | HTTP_FORM_PARAMETERS);
    // The k-th socket of the server, connected as TCP input would leave it.
    static int8_t connect(int k = 0, uint16_t window = 8192);
    static TcpSocket *sock(int8_t n) { return tcp_socket(n); }

    static int data(int8_t n, const std::string &text);
    static int data(int8_t n, const Bytes &bytes);
    // The peer acknowledges everything sent.
    static int ack_all(int8_t n);
    // The peer acknowledges `bytes` past snd_una, and not the rest.
    static int ack_partial(int8_t n, uint32_t bytes);
    static int event(int8_t n, uint8_t ev, uint16_t value = PEER_PORT);
    // The connection ends as TCP reports it: closed (from time-wait) or aborted.
    static int closed(int8_t n, uint8_t ev = TCP_EVENT_CLOSED);

    // Segments sent since the last call. Their payloads also go into the connection's
    // stream, each at its sequence number.
    static std::vector<Segment> take();
    // What the browser of connection n has received so far, in sequence order.
    static Bytes stream(int8_t n);
    // Acknowledges everything, again and again, until the server closes; returns the
    // connection's whole stream.
    static Bytes receive_all(int8_t n, size_t limit = 1000);

    // A file of the flash file system written as an upload would write it.
    static void store(char name, const Bytes &content, uint8_t type);
    static Bytes file_content(char name);

    // The content as it should reach the browser: every marker replaced as the handlers say.
    static Bytes render(const Bytes &content);
};

// Page bytes with markers written as "#xyz" (0xA3 followed by three characters).
Bytes page(const std::string &text);
