// The DNS client on the kernel with ARP and the task "dNS": queries as they leave the
// device, answers built by hand and handed to the stack as the Ethernet task would.
#include "net/net_fixture.cpp"  // the network tests' fixture, driver and frame builders

#include <string>
#include <utility>

#include "app/params.h"
#include "kernel/heap.h"
#include "kernel/task.h"
#include "net/arp.h"
#include "net/dns.h"
#include "net/eth.h"

namespace {

const Ip SERVER_IP = PEER_IP;
// A second server with a hardware address of its own. SetUp puts both servers into the ARP table,
// so a query redirected here leaves at once, with no ARP exchange in between.
const Ip OTHER_SERVER = {192, 168, 0, 20};
const Mac OTHER_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x20};

// One call of the callback, kept by value so that a test can compare it after the callback has
// returned. has_address tells a null pointer from a real address; without it, an error would look
// like the address 0.0.0.0.
struct Outcome {
    uint8_t event;
    bool has_address;
    Ip address;
};
// The callback takes no context argument, so its calls are gathered in a global. SetUp empties it,
// and tests that run a table of cases empty it again before each case.
std::vector<Outcome> outcomes;

void record(uint8_t event, const uint8_t *address)
{
    Outcome o{event, address != nullptr, {}};
    if (address != nullptr)
        o.address = {address[0], address[1], address[2], address[3]};
    outcomes.push_back(o);
}

const TaskConfig dns_tasks[] = {
    {"ARP", arp_task, 69, 1, 0, 0},
    {"dNS", dns_task, 37, 1, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0},
};
// 'A' and 'd' are the first letters of the two task names in the table above.
const uint8_t dns_start_list[] = {CONFIG_NUMBER, 'A', 'd', 0, 0};

void be16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// Splits the name at its dots and writes a length octet before each label, then the root's 0:
// "a.b" becomes 1 'a' 1 'b' 0. It checks nothing, so a 64-letter label or an empty one is encoded
// as it stands. When no dot is left, start becomes size + 1 and the loop ends.
Bytes encoded(const std::string &name)
{
    Bytes b;
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        b.push_back(uint8_t(dot - start));
        b.insert(b.end(), name.begin() + long(start), name.begin() + long(dot));
        start = dot + 1;
    }
    b.push_back(0);
    return b;
}

// The question's name follows directly on the 12-octet header, so offset 12 holds in each message
// that bytes() builds.
const Bytes TO_QUESTION = {0xC0, 12};  // a pointer to the question's name

// The fixed part after the owner takes 10 octets: type 2, class 2, TTL 4, length 2. With a pointer
// as owner, an A record is 2 + 10 + 4 = 16 octets, a sum the offsets in later tests rely on. The
// length field always matches the data here; a test that wants a false length patches it
// afterwards.
Bytes record_bytes(const Bytes &owner, uint16_t type, uint16_t rclass, const Bytes &data)
{
    Bytes r = owner;
    be16(r, type);
    be16(r, rclass);
    r.insert(r.end(), {0, 0, 0x0E, 0x10});  // TTL 3600
    be16(r, uint16_t(data.size()));
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

Bytes a_record(const Bytes &owner, const Ip &address)
{
    return record_bytes(owner, 1, 1, Bytes(address.begin(), address.end()));
}

// A response to our query for `name`: header, question, then the records as given.
struct Response {
    explicit Response(std::string n) : name(std::move(n)) {}
    std::string name;
    uint16_t id = DNS_QUERY_ID;
    uint8_t flags2 = 0x81;  // response, recursion desired
    uint8_t flags3 = 0x80;  // recursion available, no error
    // The counts are plain fields and are not derived from the records, so a test that adds
    // records must set them too, and a malformed message can claim more than it holds.
    uint16_t questions = 1;
    uint16_t answers = 0;
    uint16_t authority = 0;
    uint16_t qtype = 1;
    Bytes records;

    // The header is 12 octets, with the count of additional records fixed at 0. For
    // "mail.example.com" the name encodes to 18 octets and type and class add 4, so the first
    // record starts at 12 + 18 + 4 = 34.
    Bytes bytes() const
    {
        Bytes m;
        be16(m, id);
        m.push_back(flags2);
        m.push_back(flags3);
        be16(m, questions);
        be16(m, answers);
        be16(m, authority);
        be16(m, 0);
        Bytes q = encoded(name);
        m.insert(m.end(), q.begin(), q.end());
        be16(m, qtype);
        be16(m, 1);
        m.insert(m.end(), records.begin(), records.end());
        return m;
    }
};

class Dns : public NetTest {
protected:
    // Order matters: the stack must be started before the server address and the ARP entries are
    // set, and the client needs its first run before it accepts a query. Tests may therefore call
    // dns_query straight away and expect the query on the wire without advancing the clock.
    void SetUp() override
    {
        outcomes.clear();
        FirmwareTest::SetUp();
        start_stack(dns_tasks, dns_start_list);
        for (int i = 0; i < 4; ++i)
            network_params.dns_server[i] = SERVER_IP[i];
        advance(1);  // the DNS client's first run
        ASSERT_EQ(dns_state(), DNS_STATE_IDLE);
        arp_learn(SERVER_IP.data(), PEER_MAC.data(), ARP_FLAG_TEMPORARY);
        arp_learn(OTHER_SERVER.data(), OTHER_MAC.data(), ARP_FLAG_TEMPORARY);
    }

    // The DNS messages the device sent since the last call, with where they went.
    struct Query {
        Ip to;
        uint16_t source_port, destination_port;
        Bytes message;
        uint32_t tick;
    };
    // Empties the driver's list of sent frames, so each call shows just what is new; tests also
    // call it merely to discard earlier queries. ARP requests and other frames that are not UDP
    // are thrown away with the rest.
    static std::vector<Query> queries()
    {
        std::vector<Query> out;
        for (const SentFrame &s : nic.sent) {
            const Bytes &f = s.bytes;
            // Octet 23 is the IP protocol: 14 of Ethernet header plus 9. The offsets below take an
            // IP header of 20 octets, so UDP starts at 34 and its data at 42.
            if (ethertype(f) != 0x0800 || f[23] != 17)
                continue;
            uint16_t udp_length = be16_at(f, 38);
            // The UDP length counts its own 8-octet header: the query for "a.b" has length 29 and
            // a message of 21.
            out.push_back({ip_at(f, 30), be16_at(f, 34), be16_at(f, 36),
                           slice(f, 42, udp_length - 8u), s.tick});
        }
        nic.sent.clear();
        return out;
    }

    // Hands the message to the stack as a datagram to the client's port. Tests look at the
    // outcomes right after this call, without a tick in between. The defaults are what the client
    // expects; changing either one makes an answer from a stranger.
    static void answer(const Bytes &message, const Ip &from = SERVER_IP, uint16_t port = 53)
    {
        Ipv4 d;
        d.protocol = 17;
        d.source = from;
        d.payload = udp_datagram(from, DEVICE_IP, port, DNS_PORT, message);
        dispatch(ipv4_frame(d));
    }

    static Response resolved(const std::string &name, const Ip &address)
    {
        Response r{name};
        r.answers = 1;
        r.records = a_record(TO_QUESTION, address);
        return r;
    }
};

const Ip ADDRESS = {10, 1, 2, 3};

TEST_F(Dns, the_query_for_a_b_is_21_octets_from_port_53_to_the_server)
{
    static const char name[] = "a.b";
    ASSERT_EQ(dns_query(name, record), 0);
    std::vector<Query> q = queries();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].to, SERVER_IP);
    EXPECT_EQ(q[0].source_port, 53);
    EXPECT_EQ(q[0].destination_port, 53);
    // In order: identifier, flags with only recursion desired, one question and three zero counts,
    // the name, type 1 and class 1. That is 12 + 5 + 4 = 21 octets.
    EXPECT_EQ(q[0].message, (Bytes{0xAA, 0xAA, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 1,
                                   'b', 0, 0, 1, 0, 1}));
    EXPECT_EQ(dns_state(), DNS_STATE_QUERYING);
}

TEST_F(Dns, names_are_checked_as_their_labels_are_built)
{
    const std::string l63(63, 'x');
    const std::string l61(61, 'y');
    // Both sides of each limit: labels of 63 and 64 letters, and names that encode to 255 and 256
    // octets. One more letter in the last label gives 3 * 64 + 63 + 1 = 256. An empty label is
    // refused wherever it stands, so a trailing dot is refused too.
    struct Case {
        std::string name;
        uint16_t result;
    } cases[] = {
        {l63, 0},
        {std::string(64, 'x'), DNS_BAD_LABEL},
        {"", DNS_BAD_LABEL},
        {"a..b", DNS_BAD_LABEL},
        {".a", DNS_BAD_LABEL},
        {"a.", DNS_BAD_LABEL},
        {"a." + std::string(64, 'x') + ".b", DNS_BAD_LABEL},
        // 3 * 64 + 62 octets of labels and the root's 0: the most a name may encode to.
        {l63 + "." + l63 + "." + l63 + "." + l61, 0},
        {l63 + "." + l63 + "." + l63 + "." + l61 + "z", DNS_NAME_TOO_LONG},
        {l63 + "." + l63 + "." + l63 + "." + l63 + "." + l63, DNS_NAME_TOO_LONG},
    };
    // The cases share one client, so each accepted query has to be answered before the next case;
    // otherwise the next dns_query would return DNS_BUSY.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20) + "... of " + std::to_string(c.name.size()));
        EXPECT_EQ(dns_query(c.name.c_str(), record), c.result);
        std::vector<Query> q = queries();
        if (c.result == 0) {
            ASSERT_EQ(q.size(), 1u);
            EXPECT_EQ(q[0].message.size(), 12 + encoded(c.name).size() + 4);
            EXPECT_EQ(slice(q[0].message, 12, encoded(c.name).size()), encoded(c.name));
            answer(resolved(c.name, ADDRESS).bytes());  // ends the query
        } else {
            EXPECT_TRUE(q.empty());
        }
        EXPECT_EQ(dns_state(), DNS_STATE_IDLE);  // an error leaves the client free
    }
}

TEST_F(Dns, a_second_query_while_one_runs_is_busy_and_leaves_the_first_alone)
{
    static const char first[] = "mail.example.com";
    static const char second[] = "other.example.com";
    ASSERT_EQ(dns_query(first, record), 0);
    // Discards the first query, so that the check below sees only what the refused call might have
    // sent.
    queries();
    EXPECT_EQ(dns_query(second, record), DNS_BUSY);
    EXPECT_TRUE(queries().empty());
    answer(resolved(first, ADDRESS).bytes());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].event, DNS_EVENT_RESOLVED);
    EXPECT_EQ(outcomes[0].address, ADDRESS);
}

TEST_F(Dns, a_cancelled_query_stays_silent_and_the_next_starts_at_once)
{
    static const char first[] = "mail.example.com";
    static const char second[] = "other.example.com";
    ASSERT_EQ(dns_query(first, record), 0);
    advance(DNS_RETRY_TICKS + 1);  // one repeat gone out: the cancel meets a retrying query
    ASSERT_EQ(dns_state(), DNS_STATE_RETRYING);
    queries();
    dns_cancel();
    EXPECT_EQ(dns_state(), DNS_STATE_IDLE);
    // This answer has the right server, port, identifier and name, so only the cancel can keep it
    // from being reported.
    answer(resolved(first, {6, 6, 6, 6}).bytes());  // late
    // The same span in which an unanswered query sends all its repeats and times out, so a timer
    // left running by the cancel would show as a query or a report.
    advance(13 * 20);
    EXPECT_TRUE(queries().empty());
    EXPECT_TRUE(outcomes.empty());

    ASSERT_EQ(dns_query(second, record), 0);
    EXPECT_EQ(queries().size(), 1u);
    dns_cancel();
    ASSERT_EQ(dns_query(first, record), 0);  // at once, before any tick
    answer(resolved(first, ADDRESS).bytes());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].address, ADDRESS);
}

TEST_F(Dns, before_the_task_has_run_every_query_is_busy)
{
    // Undoes the start made in SetUp. The client has then not run yet and turns the query away as
    // busy instead of sending it.
    firmware_reset_state();
    EXPECT_EQ(dns_query("a.b", record), DNS_BUSY);
}

TEST_F(Dns, a_cname_then_an_a_record_delivers_the_a_records_address)
{
    static const char name[] = "mail.example.com";
    ASSERT_EQ(dns_query(name, record), 0);
    Response r{name};
    r.answers = 2;
    Bytes target = encoded("smtp.example.net");
    r.records = record_bytes(TO_QUESTION, 5, 1, target);
    // The A record's owner points at the CNAME's data: 12 + question + CNAME's fixed part.
    uint16_t target_at = uint16_t(12 + encoded(name).size() + 4 + 2 + 10);
    // target_at is 12 + 18 + 4 + 2 + 10 = 46, so the owner is the pointer C0 2E. The address must
    // be delivered although its owner is the alias's target and not the name that was asked for.
    Bytes a = a_record({uint8_t(0xC0 | (target_at >> 8)), uint8_t(target_at)}, ADDRESS);
    r.records.insert(r.records.end(), a.begin(), a.end());
    answer(r.bytes());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].event, DNS_EVENT_RESOLVED);
    EXPECT_EQ(outcomes[0].address, ADDRESS);
    EXPECT_EQ(dns_state(), DNS_STATE_IDLE);
    // The timer is stopped: no more queries and no more reports.
    advance(20 * 20);
    EXPECT_EQ(queries().size(), 1u);  // the one query sent at the start
    EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(Dns, answers_from_another_address_or_port_or_to_another_name_are_ignored)
{
    static const char name[] = "mail.example.com";
    ASSERT_EQ(dns_query(name, record), 0);
    // Each of these answers differs from a good one in a single point: address, port or name. The
    // names cover another ending, another case of letters, a shorter name and a longer one, so the
    // comparison has to be exact in both length and case. The good answer at the end proves that
    // the query was still open.
    answer(resolved(name, {6, 6, 6, 6}).bytes(), OTHER_SERVER);
    answer(resolved(name, {6, 6, 6, 6}).bytes(), SERVER_IP, 5353);  // not the server's port
    answer(resolved("mail.example.org", {6, 6, 6, 6}).bytes());
    answer(resolved("MAIL.example.com", {6, 6, 6, 6}).bytes());
    answer(resolved("mail.example", {6, 6, 6, 6}).bytes());
    answer(resolved("mail.example.com.x", {6, 6, 6, 6}).bytes());
    EXPECT_TRUE(outcomes.empty());
    answer(resolved(name, ADDRESS).bytes());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].address, ADDRESS);
}

TEST_F(Dns, with_no_answer_six_queries_go_out_two_seconds_apart_then_a_timeout)
{
    static const char name[] = "mail.example.com";
    ASSERT_EQ(dns_query(name, record), 0);
    // Long enough for the first query, five repeats and one more wait of DNS_RETRY_TICKS, after
    // which the timeout is reported.
    advance(13 * 20);
    std::vector<Query> q = queries();
    ASSERT_EQ(q.size(), 6u);
    for (size_t i = 1; i < q.size(); ++i) {
        EXPECT_EQ(q[i].message, q[0].message);  // the same identifier every time
        EXPECT_EQ(q[i].tick - q[i - 1].tick, DNS_RETRY_TICKS);
    }
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].event, DNS_ERROR_TIMEOUT);
    EXPECT_FALSE(outcomes[0].has_address);
    EXPECT_EQ(dns_state(), DNS_STATE_IDLE);
    ASSERT_EQ(dns_query(name, record), 0);  // free for the next one
}

TEST_F(Dns, a_server_not_yet_in_arp_gets_the_query_once_arp_has_found_it)
{
    static const char name[] = "mail.example.com";
    const Ip far_server = {192, 168, 1, 77};
    const Mac far_mac = {0x02, 0, 0, 0, 0, 0x77};
    for (int i = 0; i < 4; ++i)
        network_params.dns_server[i] = far_server[i];
    ASSERT_EQ(dns_query(name, record), 0);
    EXPECT_TRUE(queries().empty());  // only the ARP request went out
    // Operation 2 is an ARP reply. It supplies the missing hardware address, and the held query
    // goes out within the next tick.
    dispatch(arp_frame(2, far_mac, far_server, DEVICE_IP, DEVICE_MAC, DEVICE_MAC));
    advance(1);
    std::vector<Query> q = queries();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].to, far_server);
    answer(resolved(name, ADDRESS).bytes(), far_server);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].event, DNS_EVENT_RESOLVED);
}

TEST_F(Dns, a_server_that_never_answers_arp_ends_with_no_arp)
{
    static const char name[] = "mail.example.com";
    for (int i = 0; i < 4; ++i)
        network_params.dns_server[i] = uint8_t(i == 3 ? 99 : DEVICE_IP[i]);
    ASSERT_EQ(dns_query(name, record), 0);
    advance(60 * 20);
    EXPECT_TRUE(queries().empty());
    ASSERT_EQ(outcomes.size(), 1u);  // the client gives up once
    EXPECT_EQ(outcomes[0].event, DNS_ERROR_NO_ARP);
    EXPECT_EQ(dns_state(), DNS_STATE_IDLE);
}

TEST_F(Dns, every_error_result_and_the_query_goes_on_after_it)
{
    static const char name[] = "mail.example.com";
    struct Case {
        const char *what;
        Response response;
        int event;  // -1: dropped without a report
    };
    auto with = [&](auto change) {
        Response r = resolved(name, {6, 6, 6, 6});
        change(r);
        return r;
    };
    // In flags2, 0x10 makes the opcode 2 and 0x83 adds the truncation bit 0x02; 0x01 lacks the
    // response bit. The low four bits of flags3 are the response code, 3 or 2 here. Messages with
    // the wrong identifier or without the response bit are not taken as answers at all, so they
    // bring no report.
    Case cases[] = {
        {"another opcode", with([](Response &r) { r.flags2 = 0x81 | 0x10; }), DNS_ERROR_GENERAL},
        {"truncated", with([](Response &r) { r.flags2 = 0x83; }), DNS_ERROR_GENERAL},
        {"name error", with([](Response &r) { r.flags3 = 0x83; }), DNS_ERROR_SERVER},
        {"server failure", with([](Response &r) { r.flags3 = 0x82; }), DNS_ERROR_SERVER},
        {"two questions", with([](Response &r) { r.questions = 2; }), DNS_ERROR_GENERAL},
        {"a question for MX", with([](Response &r) { r.qtype = 15; }), DNS_ERROR_GENERAL},
        {"a query, not a response", with([](Response &r) { r.flags2 = 0x01; }), -1},
        {"another identifier", with([](Response &r) { r.id = 0x1234; }), -1},
    };
    // One query serves all cases: an error is reported, but the client keeps asking and must not
    // be idle after any of them.
    ASSERT_EQ(dns_query(name, record), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        outcomes.clear();
        answer(c.response.bytes());
        if (c.event < 0) {
            EXPECT_TRUE(outcomes.empty());
        } else {
            ASSERT_EQ(outcomes.size(), 1u);
            EXPECT_EQ(outcomes[0].event, c.event);
            EXPECT_FALSE(outcomes[0].has_address);
        }
        EXPECT_NE(dns_state(), DNS_STATE_IDLE);
    }
    outcomes.clear();
    // Shorter than the header: dropped.
    for (size_t n : {size_t(0), size_t(3), size_t(8), size_t(11)})
        answer(slice(resolved(name, ADDRESS).bytes(), 0, n));
    EXPECT_TRUE(outcomes.empty());
    // The repeats went on meanwhile, and an answer still ends the query.
    queries();
    // The clock has stood still since the query was sent, so exactly one repeat falls into this
    // span.
    advance(DNS_RETRY_TICKS);
    EXPECT_EQ(queries().size(), 1u);
    answer(resolved(name, ADDRESS).bytes());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].event, DNS_EVENT_RESOLVED);
}

TEST_F(Dns, records_of_other_types_or_classes_are_stepped_over)
{
    static const char name[] = "mail.example.com";
    ASSERT_EQ(dns_query(name, record), 0);
    Response r{name};
    r.answers = 4;
    // Three records to step over, put before the good one so that a client taking the first record
    // would fail: another type, another class, and an A record with 6 octets of data instead of 4.
    Bytes aaaa = record_bytes(TO_QUESTION, 28, 1, Bytes(16, 0x20));
    Bytes chaos = record_bytes(TO_QUESTION, 1, 3, {7, 7, 7, 7});
    Bytes long_a = record_bytes(encoded("x.example.com"), 1, 1, {7, 7, 7, 7, 7, 7});
    Bytes a = a_record(TO_QUESTION, ADDRESS);
    for (const Bytes *b : {&aaaa, &chaos, &long_a, &a})
        r.records.insert(r.records.end(), b->begin(), b->end());
    answer(r.bytes());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].address, ADDRESS);
}

TEST_F(Dns, an_a_record_among_the_authority_records_is_the_server_to_ask_next)
{
    static const char name[] = "mail.example.com";
    ASSERT_EQ(dns_query(name, record), 0);
    queries();
    Response r{name};
    // Both records count as authority records and the answer count stays 0. The NS record only
    // names the server; its address comes from the A record behind it.
    r.authority = 2;
    r.records = record_bytes(encoded("example.com"), 2, 1, encoded("ns.example.com"));
    Bytes glue = a_record(encoded("ns.example.com"), OTHER_SERVER);
    r.records.insert(r.records.end(), glue.begin(), glue.end());
    answer(r.bytes());
    EXPECT_TRUE(outcomes.empty());
    std::vector<Query> q = queries();
    // The redirected query leaves at once, without waiting for the retry timer.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].to, OTHER_SERVER);
    // Now only the new server is listened to.
    answer(resolved(name, {6, 6, 6, 6}).bytes(), SERVER_IP);
    EXPECT_TRUE(outcomes.empty());
    answer(resolved(name, ADDRESS).bytes(), OTHER_SERVER);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].address, ADDRESS);
    // A new query starts from the configured server again.
    ASSERT_EQ(dns_query(name, record), 0);
    q = queries();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].to, SERVER_IP);
}

TEST_F(Dns, malformed_names_and_records_end_in_a_general_error_and_nothing_is_read_past_the_end)
{
    static const char name[] = "mail.example.com";
    // 34 for this name, and the offset at which the first record begins; the pointers and cuts
    // below are measured from it.
    const uint16_t question_end = uint16_t(12 + encoded(name).size() + 4);
    auto one_answer = [&](const Bytes &records, uint16_t answers = 1) {
        Response r{name};
        r.answers = answers;
        r.records = records;
        return r.bytes();
    };
    // A compression pointer: the two top bits set, then 14 bits of offset. at(34) gives C0 22.
    auto at = [](uint16_t offset) { return Bytes{uint8_t(0xC0 | (offset >> 8)), uint8_t(offset)}; };
    struct Case {
        const char *what;
        Bytes message;
    } cases[] = {
        {"a pointer to itself", one_answer(a_record(at(question_end), ADDRESS))},
        {"a pointer forward", one_answer(a_record(at(question_end + 40), ADDRESS))},
        {"a pointer past the end", one_answer(a_record(at(0x3FFF), ADDRESS))},
        {"two pointers at each other",
         [&] {
             // The second record's owner points at the first's, which points forward at it.
             uint16_t second = uint16_t(question_end + 2 + 14);
             // second is 34 + 16 = 50, where the next record starts. Its owner points back to 34,
             // so following the two names never comes to an end by itself.
             Bytes r = a_record(at(second), ADDRESS);
             Bytes s = a_record(at(question_end), ADDRESS);
             r.insert(r.end(), s.begin(), s.end());
             return one_answer(r, 2);
         }()},
        {"a label into a pointer back to the label",
         one_answer(a_record(Bytes{1, 'x', uint8_t(0xC0 | (question_end >> 8)), uint8_t(question_end)}, ADDRESS))},
        {"a pointer cut in half", slice(one_answer(a_record(TO_QUESTION, ADDRESS)), 0, question_end + 1)},
        {"a label past the end", one_answer(Bytes{40, 'a', 'b'})},
        {"an extended label type", one_answer(a_record(Bytes{0x41, 0}, ADDRESS))},
        {"a record cut short", slice(one_answer(a_record(TO_QUESTION, ADDRESS)), 0, question_end + 8)},
        {"data longer than the message", one_answer(record_bytes(TO_QUESTION, 1, 1, {1, 2}))},
        {"more answers than records", one_answer(record_bytes(TO_QUESTION, 1, 1, {1, 2, 3}), 0xFFFF)},
        {"a question cut short", slice(resolved(name, ADDRESS).bytes(), 0, 20)},
        {"a question without its type", slice(resolved(name, ADDRESS).bytes(), 0, question_end - 2)},
        {"a pointer in the question",
         [&] {
             Bytes m = resolved(name, ADDRESS).bytes();
             // The question's name becomes a pointer to offset 12, which is the pointer itself.
             m[12] = 0xC0;
             m[13] = 12;
             return m;
         }()},
    };
    // The record of "data longer" holds 2 octets of data: its length field claims 9.
    Bytes &longer = cases[9].message;
    // The length field lies 2 octets of pointer plus 8 of type, class and TTL into the record. The
    // index 9 follows the order of the table, so a case inserted ahead of "data longer" must move
    // it.
    longer[question_end + 10] = 0;
    longer[question_end + 11] = 9;
    ASSERT_EQ(dns_query(name, record), 0);
    // A general error leaves the query running, so a single dns_query is enough for the whole
    // table, and each message must bring exactly one report.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        outcomes.clear();
        answer(c.message);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].event, DNS_ERROR_GENERAL);
        EXPECT_NE(dns_state(), DNS_STATE_IDLE);
    }
}

TEST_F(Dns, random_bytes_after_a_good_question_never_read_past_the_datagram)
{
    static const char name[] = "mail.example.com";
    ASSERT_EQ(dns_query(name, record), 0);
    // A fixed seed gives the same messages on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&] {
        // Takes bits 16 to 23, because the low bits of such a generator repeat after a short
        // period.
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    for (int round = 0; round < 3000; ++round) {
        Response r{name};
        // The count, 0 to 3, is drawn apart from the 0 to 89 octets of records, so it seldom
        // agrees with them.
        r.answers = uint16_t(next() % 4);
        size_t n = next() % 90;
        for (size_t i = 0; i < n; ++i) {
            uint8_t b = next();
            // Bias towards pointers and small labels, where the walks are.
            if (i % 7 == 0)
                r.records.push_back(uint8_t(0xC0 | (b & 1)));
            else
                r.records.push_back(b % 3 == 0 ? uint8_t(b % 12) : b);
        }
        answer(r.bytes());
        // A random record may happen to resolve the name, which ends the query. A new one is
        // started then, or the remaining rounds would meet an idle client.
        if (dns_state() == DNS_STATE_IDLE) {
            ASSERT_EQ(dns_query(name, record), 0);
        }
    }
}

}  // namespace
