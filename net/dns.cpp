// The DNS client: the query (RFC 1035 section 4.1), its repeats on the task timer and on
// ARP results, and the answer: the question checked against the name asked for, then the
// first A record among the answers, or an A record among the authority records, which names
// the server to ask next.
#include "net/dns.h"

#include "app/params.h"
#include "kernel/bytes.h"
#include "kernel/drv.h"
#include "kernel/task.h"
#include "kernel/text.h"
#include "net/arp.h"
#include "net/udp.h"

namespace {
constexpr uint8_t DNS_LETTER = 'd';
constexpr uint8_t DNS_TIMER_EVENT = 1;
constexpr uint8_t SOCKET_TOS = 0x10;
constexpr uint16_t HEADER_LENGTH = 12;
constexpr uint16_t QUESTION_TAIL = 4;  // QTYPE, QCLASS
constexpr uint16_t RECORD_FIXED = 10;  // TYPE, CLASS, TTL, RDLENGTH
constexpr uint16_t TYPE_A = 1;
constexpr uint16_t CLASS_IN = 1;
constexpr uint16_t QUERY_BUFFER = UDP_HEADER_LENGTH + HEADER_LENGTH + DNS_NAME_MAX + QUESTION_TAIL;

struct DnsClient {
    uint8_t state;         // DNS_STATE_*
    int8_t socket = -1;    // until the task's first run got one
    const char *name;      // the caller's text
    DnsCallback callback;
    uint8_t server[4];     // asked and listened to; then the address found
    uint8_t retries;       // repeats still allowed
    uint32_t sent_at;      // kernel_ticks of the last query, against stale timer messages
};
DnsClient dns;

bool running() { return dns.state == DNS_STATE_QUERYING || dns.state == DNS_STATE_RETRYING; }

void report(uint8_t event, const uint8_t *address)
{
    if (dns.callback != nullptr)
        dns.callback(event, address);
}

uint16_t refuse(uint16_t result)
{
    dns.state = DNS_STATE_IDLE;
    return result;
}

// A repeat: true when a query went out; false when there are none left (the client is
// idle then).
bool dns_retry()
{
    if (dns.retries == 0) {
        dns.state = DNS_STATE_IDLE;
        timer_stop(DNS_LETTER);
        return false;
    }
    dns.state = DNS_STATE_RETRYING;
    --dns.retries;
    if (dns_query(dns.name, dns.callback) != 0) {
        timer_stop(DNS_LETTER);
        return false;
    }
    return true;
}

// Walks the name at `at`, following compression pointers. Each pointer must point before
// where the walk last started (RFC 1035 section 4.1.4: to a prior occurrence), so that the
// walk ends whatever the message holds. Result: the offset just past the name where it
// sits, or 0 when it is malformed or runs past the end.
uint16_t skip_name(const uint8_t *m, uint16_t length, uint16_t at)
{
    uint16_t end = 0;     // past the first pointer, once one was taken
    uint16_t limit = at;  // every pointer must point below this
    for (;;) {
        if (at >= length)
            return 0;
        uint8_t b = m[at];
        if (b == 0)
            return end != 0 ? end : uint16_t(at + 1);
        if (b >= 0xC0) {
            if (at + 1 >= length)
                return 0;
            uint16_t target = uint16_t(((b & 0x3F) << 8) | m[at + 1]);
            if (target >= limit)
                return 0;
            if (end == 0)
                end = uint16_t(at + 2);
            at = limit = target;
            continue;
        }
        if (b > DNS_LABEL_MAX)
            return 0;  // the extended label types (0x40, 0x80) are not in use
        at = uint16_t(at + 1 + b);
    }
}

// The question must be the name we asked for, label by label as we sent it. Result: the
// offset past QCLASS; 0 when the name differs (not our answer); 0xFFFF when the question
// is malformed or not for an A record of class IN.
constexpr uint16_t QUESTION_BAD = 0xFFFF;
uint16_t check_question(const uint8_t *m, uint16_t length)
{
    uint16_t at = HEADER_LENGTH;
    const char *p = dns.name;
    for (;;) {
        if (at >= length)
            return QUESTION_BAD;
        uint8_t label = m[at];
        if (label == 0)
            break;
        if (label > DNS_LABEL_MAX || length - at - 1 < label)
            return QUESTION_BAD;  // a pointer in the question, or a label past the end
        uint16_t ours = 0;
        while (p[ours] != 0 && p[ours] != '.')
            ++ours;
        if (ours != label || mem_differs(p, m + at + 1, label))
            return 0;
        p += label;
        if (*p == '.')
            ++p;
        at = uint16_t(at + 1 + label);
    }
    if (*p != 0)
        return 0;  // our name goes on
    ++at;
    if (length - at < QUESTION_TAIL)
        return QUESTION_BAD;
    if (get_be16(m + at) != TYPE_A || get_be16(m + at + 2) != CLASS_IN)
        return QUESTION_BAD;
    return uint16_t(at + QUESTION_TAIL);
}

// The answer records, then the authority records; additional records are not looked at.
void dns_parse_answers(const uint8_t *m, uint16_t length, uint16_t at)
{
    uint16_t answers = get_be16(m + 6);
    uint16_t authority = get_be16(m + 8);
    while (answers != 0 || authority != 0) {
        bool answer = answers != 0;
        if (answer)
            --answers;
        else
            --authority;
        at = skip_name(m, length, at);
        if (at == 0 || length - at < RECORD_FIXED) {
            report(DNS_ERROR_GENERAL, nullptr);
            return;
        }
        uint16_t type = get_be16(m + at);
        uint16_t rclass = get_be16(m + at + 2);
        uint16_t data_length = get_be16(m + at + 8);
        at = uint16_t(at + RECORD_FIXED);
        if (length - at < data_length) {
            report(DNS_ERROR_GENERAL, nullptr);
            return;
        }
        if (type == TYPE_A && rclass == CLASS_IN && data_length == 4) {
            mem_copy(dns.server, m + at, 4);
            if (answer) {
                timer_stop(DNS_LETTER);
                // Idle before the callback, so that it may start the next query.
                dns.state = DNS_STATE_IDLE;
                report(DNS_EVENT_RESOLVED, dns.server);
            } else {
                // A server to ask instead: the repeats start again for it.
                dns.retries = DNS_RETRIES + 1;
                dns_retry();
            }
            return;
        }
        at = uint16_t(at + data_length);
    }
}
}  // namespace

void dns_reset_state()
{
    dns = DnsClient{};
}

uint8_t dns_state() { return dns.state; }

const char *dns_query_name() { return running() ? dns.name : nullptr; }

const uint8_t *dns_query_server() { return dns.server; }

uint8_t dns_retries_left() { return dns.retries; }

void dns_cancel()
{
    if (!running())
        return;
    timer_stop(DNS_LETTER);
    // Idle: a timer message still queued, an ARP result and a late answer find nothing to do.
    dns.state = DNS_STATE_IDLE;
}

uint16_t dns_query(const char *name, DnsCallback callback)
{
    switch (dns.state) {
    case DNS_STATE_IDLE:
        dns.state = DNS_STATE_QUERYING;
        dns.name = name;
        dns.callback = callback;
        mem_copy(dns.server, network_params.dns_server, 4);
        dns.retries = DNS_RETRIES;
        break;
    case DNS_STATE_RETRYING:
        if (name != dns.name)
            return DNS_BUSY;
        break;
    default:
        return DNS_BUSY;
    }
    if (name == nullptr || *name == 0)
        return refuse(DNS_BAD_LABEL);

    uint8_t buffer[QUERY_BUFFER] = {};
    uint8_t *m = buffer + UDP_HEADER_LENGTH;
    put_be16(m, DNS_QUERY_ID);
    m[2] = 0x01;  // recursion desired
    put_be16(m + 4, 1);
    uint16_t at = HEADER_LENGTH;
    const char *p = name;
    for (;;) {
        const char *start = p;
        while (*p != 0 && *p != '.' && p - start <= DNS_LABEL_MAX)
            ++p;
        uint16_t label = uint16_t(p - start);
        if (label == 0 || label > DNS_LABEL_MAX)
            return refuse(DNS_BAD_LABEL);
        // The labels so far, this one and the root's 0 octet.
        if (at - HEADER_LENGTH + 1 + label + 1 > DNS_NAME_MAX)
            return refuse(DNS_NAME_TOO_LONG);
        m[at] = uint8_t(label);
        mem_copy(m + at + 1, start, label);
        at = uint16_t(at + 1 + label);
        if (*p == 0)
            break;
        ++p;  // the dot; a trailing one leaves an empty label
    }
    m[at++] = 0;
    put_be16(m + at, TYPE_A);
    put_be16(m + at + 2, CLASS_IN);
    at = uint16_t(at + QUESTION_TAIL);

    timer_start(DNS_LETTER, DNS_RETRY_TICKS, DNS_TIMER_EVENT);
    dns.sent_at = kernel_ticks;
    // Without the server's MAC nothing goes out yet; ARP's message to the task repeats it.
    udp_send(dns.socket, dns.server, DNS_PORT, buffer, at, DNS_LETTER);
    return 0;
}

int dns_listener(int8_t socket, uint8_t event, const uint8_t *remote_ip, uint16_t remote_port,
                 uint8_t *data, uint16_t length)
{
    // The identifier never changes, so the server's address and port are what tell its
    // answer from anyone else's datagram.
    if (socket != dns.socket || !running() || event != UDP_EVENT_RXDATA || data == nullptr ||
        remote_ip == nullptr || mem_differs(remote_ip, dns.server, 4) || remote_port != DNS_PORT)
        return 0;
    // The whole header before any count is read.
    if (length < HEADER_LENGTH || get_be16(data) != DNS_QUERY_ID || (data[2] & 0x80) == 0)
        return 0;
    if ((data[2] & 0x7A) != 0) {  // another opcode, or truncated
        report(DNS_ERROR_GENERAL, nullptr);
        return 0;
    }
    if ((data[3] & 0x80) != 0 && (data[3] & 0x7F) != 0) {
        report(DNS_ERROR_SERVER, nullptr);
        return 0;
    }
    if (get_be16(data + 4) != 1) {
        report(DNS_ERROR_GENERAL, nullptr);
        return 0;
    }
    uint16_t at = check_question(data, length);
    if (at == 0)
        return 0;  // an answer to another name
    if (at == QUESTION_BAD) {
        report(DNS_ERROR_GENERAL, nullptr);
        return 0;
    }
    dns_parse_answers(data, length, at);
    return 0;
}

void dns_task(TaskEntry *self)
{
    if (dns.state == DNS_STATE_UNINITIALISED) {
        int8_t s = udp_get_socket(SOCKET_TOS, dns_listener,
                                  UDP_OPT_SEND_CHECKSUM | UDP_OPT_CHECK_CHECKSUM);
        if (s < 0)
            return;  // no socket: the client stays unusable (dns_query says busy)
        udp_bind(s, DNS_PORT);
        dns.socket = s;
        dns.state = DNS_STATE_IDLE;
        return;
    }
    if (self->queue_handle == 0 || self->queue_handle == 0xFF)
        return;
    uint8_t header[MESSAGE_HEADER_LENGTH];
    while (drv_read(self->queue_handle, header, sizeof header) == sizeof header) {
        uint8_t source = header[MSG_SOURCE];
        if (source == TASK_SOURCE_TIMER) {
            // A timer that ran out just before a newer query re-armed it is stale.
            if (running() && kernel_ticks - dns.sent_at >= DNS_RETRY_TICKS && !dns_retry())
                report(DNS_ERROR_TIMEOUT, nullptr);
            continue;
        }
        if (source == TASK_SOURCE_INTERRUPT)
            continue;
        uint8_t content[2] = {0, 0};
        uint8_t taken = drv_read_content(self->queue_handle, header[MSG_LENGTH_OR_EVENT], content,
                                         sizeof content);
        if (source != 'A' || taken < 2 || !running())
            continue;
        if (content[0] == ARP_RESOLUTION_FAILED) {
            if (!dns_retry())
                report(DNS_ERROR_NO_ARP, nullptr);
        } else if (content[0] == ARP_RESOLVED) {
            dns.retries = DNS_RETRIES + 1;
            dns_retry();
        }
    }
}
