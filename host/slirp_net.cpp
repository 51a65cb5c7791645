#include "host/slirp_net.h"

#include <slirp/libslirp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "host/nic.h"

namespace {
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_ARP = 0x0806;
constexpr uint8_t PROTOCOL_TCP = 6;
constexpr int PUMP_ROUNDS = 64;  // frame exchanges between two polls
constexpr size_t SLIRP_MAX_QUEUED_FRAMES = 4096;  // each way; TCP sends lost ones again
// Compared byte for byte with the start of the device's reply. The array's size counts the
// terminating zero, hence the "- 1" where it is used.
constexpr const char PASV_PREFIX[] = "227 PASV MODE (";

// Reads single bytes, so the pointer needs no alignment; header fields inside a frame often have
// none.
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Addresses are kept in host byte order here and turned to network order only on their way to
// libslirp or the socket functions.
in_addr to_in_addr(uint32_t address)
{
    in_addr a{};
    a.s_addr = htonl(address);
    return a;
}

// True for a usable host address: the network address itself and the broadcast address, with all
// host bits set, are refused.
bool in_network(uint32_t address)
{
    return (address & SLIRP_NETMASK) == SLIRP_NETWORK && address != SLIRP_NETWORK &&
           address != (SLIRP_NETWORK | ~SLIRP_NETMASK);
}

// Accepts 1 to 65535 in decimal digits only. The five-character limit keeps the value below
// 100000, so the sum cannot overflow; "70000" passes the loop and is refused by the range check.
// `port` is written only on success.
bool parse_port(const std::string &text, uint16_t &port)
{
    if (text.empty() || text.size() > 5)
        return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint32_t(c - '0');
    }
    if (v == 0 || v > 0xFFFF)
        return false;
    port = uint16_t(v);
    return true;
}

bool parse_address(const std::string &text, uint32_t &address)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    address = ntohl(a.s_addr);
    return true;
}

// The forward's line in the start-up block, for the services a user looks for.
// The address the forward's socket is bound to, as it is bound (0.0.0.0 is every interface).
std::string reach_line(const SlirpForward &f)
{
    std::string host = slirp_address_text(f.host_address);
    std::string port = std::to_string(f.host_port);
    std::string where = f.host_address == 0 ? " (every interface of this host)" : "";
    if (f.udp)
        return "udp " + host + ":" + port + " -> device port " + std::to_string(f.guest_port) +
               where;
    switch (f.guest_port) {
    case SLIRP_HTTP_PORT:
        return "web: http://" + host + ":" + port + "/" + where;
    case SLIRP_TELNET_PORT:
        return "telnet: telnet " + host + " " + port + where;
    case SLIRP_FTP_PORT:
        return "ftp: ftp://" + host + ":" + port + "/" + where;
    default:
        return "tcp " + host + ":" + port + " -> device port " + std::to_string(f.guest_port) +
               where;
    }
}

bool beyond_loopback(uint32_t address) { return (address >> 24) != 127; }

void say(const std::string &line) { std::fprintf(stderr, "qalmore-sim: %s\n", line.c_str()); }

// libslirp holds a plain pointer to this as its timer handle, so an object must not move while its
// timer exists.
struct SlirpTimer {
    SlirpTimerId id;
    void *cb_opaque;
    int64_t expire_ms;  // -1: not armed
};

// An address libslirp asks for by ARP, since when, and whether a stand-in answered for it.
struct ArpWait {
    uint32_t address;
    int64_t since_ms;
    bool stood_in;
};

// A connection libslirp opens to the device for a forwarded client, until the device
// answers it.
struct SynWait {
    uint32_t client;  // libslirp's side
    uint16_t client_port;
    uint32_t device;
    uint16_t device_port;
    uint32_t seq;
    int64_t deadline_ms;
    int64_t since_ms;
};

// One run of the network, from open() to close(): owned by the back end and its thread
// together, so that a thread left to end by itself (a close from inside a delivery) still
// has everything it needs.
struct Session {
    // Set up by open() before the thread starts; from then on only the network thread uses it.
    Slirp *slirp = nullptr;
    int wake_fd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;

    // Frames from the device, taken by the network thread.
    std::mutex out_lock;
    // Guarded by out_lock, as both the sending side and the network thread touch it.
    std::deque<std::vector<uint8_t>> out_frames;

    // The network thread's own.
    std::vector<std::vector<uint8_t>> in_frames;  // from libslirp, for the device
    std::vector<pollfd> fds;
    std::vector<std::unique_ptr<SlirpTimer>> timers;
    uint32_t device_address = SLIRP_FACTORY_DEVICE;
    std::atomic<uint32_t> announced{0};  // from the main thread: the firmware's own word
    bool outside_said = false;
    // Forwards made for 227 replies, oldest first: the device's data port and the host
    // port that serves it (another when the device's own is taken on that address).
    std::deque<std::pair<uint16_t, uint16_t>> passive_ports;
    // A device that does not answer: libslirp would hold a forwarded client's connection
    // for its 75 s connection time-out (an unanswered ARP request drops every SYN).
    uint8_t host_mac[6] = {};    // libslirp's side of the link, from its frames
    uint8_t device_mac[6] = {};  // the device's, from its frames
    bool device_mac_known = false;
    std::vector<ArpWait> arp_waits;
    std::vector<SynWait> syn_waits;
    uint32_t heard_address = 0;  // the source of the device's latest frame, and when
    int64_t heard_ms = 0;
    bool no_answer_said = false;
    // Ports whose refusal has been reported, so that a repeated offer of the same port does not
    // repeat the message.
    std::vector<uint16_t> passive_refused;
    uint32_t passive_host_address = 0x7F000001;

    // The forwards that listen now, read by the main thread for the start-up block.
    mutable std::mutex forwards_lock;
    std::vector<SlirpForward> forwards;  // as given; guest_address 0 follows the device
    // Parallel to forwards: entry i tells whether forwards[i] was accepted by libslirp.
    std::vector<bool> listening;

    // Members are destroyed only after this body, so a callback made during slirp_cleanup still
    // finds the timers, the queues and wake_fd.
    ~Session()
    {
        if (slirp != nullptr)
            slirp_cleanup(slirp);
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    void wake()
    {
        // An eventfd takes eight-byte writes and adds them up, so several wakes before the next
        // read end in one readable event.
        uint64_t one = 1;
        ssize_t n = ::write(wake_fd, &one, sizeof one);
        (void)n;  // the counter only saturates; a wake is never lost
    }
};

// A steady clock, so a change of the system time neither fires nor delays timers. libslirp
// computes its expiry times from this clock, so clock_ms must stay derived from it.
int64_t clock_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
int64_t clock_ms() { return clock_ns() / 1000000; }

// libslirp's callbacks; opaque is the Session.
ssize_t cb_send_packet(const void *buf, size_t len, void *opaque)
{
    auto *s = static_cast<Session *>(opaque);
    // Longer frames than the controller takes would be refused on delivery anyway; a
    // device that does not keep up loses frames as a full receive ring would.
    if (len <= NIC_MAX_CAPTURED_FRAME && s->in_frames.size() < SLIRP_MAX_QUEUED_FRAMES) {
        auto *p = static_cast<const uint8_t *>(buf);
        // The frame is copied because the buffer is libslirp's and need not outlive this call.
        s->in_frames.emplace_back(p, p + len);
    }
    // A dropped frame is also reported as sent in full: to libslirp it looks like loss on the
    // wire.
    return ssize_t(len);
}

void cb_guest_error(const char *msg, void *) { say(std::string("user-mode network: ") + msg); }

int64_t cb_clock_get_ns(void *) { return clock_ns(); }

// The timer starts unarmed; cb_timer_mod gives it a time. The returned pointer is the handle that
// libslirp passes back to the other timer callbacks.
void *cb_timer_new_opaque(SlirpTimerId id, void *cb_opaque, void *opaque)
{
    auto *s = static_cast<Session *>(opaque);
    s->timers.push_back(std::make_unique<SlirpTimer>(SlirpTimer{id, cb_opaque, -1}));
    return s->timers.back().get();
}

void cb_timer_free(void *timer, void *opaque)
{
    auto *s = static_cast<Session *>(opaque);
    std::erase_if(s->timers, [timer](const std::unique_ptr<SlirpTimer> &t) {
        return t.get() == timer;
    });
}

void cb_timer_mod(void *timer, int64_t expire_time, void *)
{
    // An absolute time in milliseconds on the clock of cb_clock_get_ns, not a delay.
    static_cast<SlirpTimer *>(timer)->expire_ms = expire_time;
}

// Nothing to do on registration, since the poll set is built anew from slirp_pollfds_fill in each
// round of the thread.
void cb_register_poll_fd(int, void *) {}
void cb_unregister_poll_fd(int, void *) {}
void cb_notify(void *opaque) { static_cast<Session *>(opaque)->wake(); }
void cb_init_completed(Slirp *, void *) {}

int cb_add_poll(int fd, int events, void *opaque)
{
    auto *s = static_cast<Session *>(opaque);
    short e = 0;
    if (events & SLIRP_POLL_IN)
        e |= POLLIN;
    if (events & SLIRP_POLL_OUT)
        e |= POLLOUT;
    if (events & SLIRP_POLL_PRI)
        e |= POLLPRI;
    s->fds.push_back(pollfd{fd, e, 0});
    // libslirp keeps this index and hands it to cb_get_revents after the poll, so fds must not be
    // reordered or cleared in between.
    return int(s->fds.size() - 1);
}

int cb_get_revents(int idx, void *opaque)
{
    auto *s = static_cast<Session *>(opaque);
    // A negative or unknown index counts as a descriptor without events.
    if (idx < 0 || size_t(idx) >= s->fds.size())
        return 0;
    short r = s->fds[size_t(idx)].revents;
    int out = 0;
    if (r & POLLIN)
        out |= SLIRP_POLL_IN;
    if (r & POLLOUT)
        out |= SLIRP_POLL_OUT;
    if (r & POLLPRI)
        out |= SLIRP_POLL_PRI;
    if (r & POLLERR)
        out |= SLIRP_POLL_ERR;
    if (r & POLLHUP)
        out |= SLIRP_POLL_HUP;
    return out;
}

// Filled by position, so the order must follow SlirpCb. The null entry is the older timer_new,
// which libslirp does not use when timer_new_opaque is there and the configuration version is at
// least 4.
const SlirpCb SLIRP_CALLBACKS = {
    cb_send_packet,       cb_guest_error,        cb_clock_get_ns, nullptr, cb_timer_free,
    cb_timer_mod,         cb_register_poll_fd,   cb_unregister_poll_fd,    cb_notify,
    cb_init_completed,    cb_timer_new_opaque,
};

uint32_t forward_target(const Session &s, const SlirpForward &f)
{
    return f.guest_address != 0 ? f.guest_address : s.device_address;
}

bool add_forward(Session &s, const SlirpForward &f, bool report)
{
    errno = 0;
    int r = slirp_add_hostfwd(s.slirp, f.udp ? 1 : 0, to_in_addr(f.host_address), f.host_port,
                              to_in_addr(forward_target(s, f)), f.guest_port);
    if (r != 0 && report) {
        int error = errno;
        std::string why = error != 0 ? std::strerror(error) : "refused";
        std::string line = "host port " + slirp_address_text(f.host_address) + ":" +
                           std::to_string(f.host_port) + " cannot be forwarded to the device's port " +
                           std::to_string(f.guest_port) + " (" + why + "); the device runs on without it";
        // A port another program holds: the option that picks another one.
        if (error == EADDRINUSE && f.host_port < 65535)
            line += "; pick another port with --net user,hostfwd=" + std::string(f.udp ? "udp" : "tcp") +
                    ":" + (f.host_address == 0x7F000001 ? "" : slirp_address_text(f.host_address)) +
                    ":" + std::to_string(f.host_port + 1) + "-:" + std::to_string(f.guest_port);
        say(line);
    }
    return r == 0;
}

// The device moved (DHCP, a new static address): every forward that follows it is made
// again for the new address. Connections already open keep going.
void retarget_forwards(Session &s)
{
    // Held for the whole pass, so reach_lines on another thread does not see a half-updated list.
    std::lock_guard<std::mutex> hold(s.forwards_lock);
    for (size_t i = 0; i < s.forwards.size(); ++i) {
        const SlirpForward &f = s.forwards[i];
        if (f.guest_address != 0)
            continue;
        // The old forward has to release the host port first, or the new one could not bind the
        // same address and port.
        if (s.listening[i])
            slirp_remove_hostfwd(s.slirp, f.udp ? 1 : 0, to_in_addr(f.host_address),
                                 f.host_port);
        // The old state serves as the report flag: a forward that was listening and now fails is
        // reported, while one that had failed before is tried again without a second message.
        s.listening[i] = add_forward(s, f, s.listening[i]);
    }
}

// As NAT routers' FTP helpers do: the data port the device has just offered gets a forward
// on the control connection's host address, before the reply reaches the client, so that a
// client that connects to the control address (the 227 reply names the device's own,
// which the host cannot reach) finds it. Every simulator's firmware offers the same
// ports, so on an address another run shares the port may be taken: the forward then
// takes a free host port whose text is as long, and the reply names that one (an edit of
// the same length keeps every sequence number of the control connection). Returns the
// host port, or 0 when none could be had.
uint16_t forward_passive_port(Session &s, uint16_t port)
{
    for (const auto &[device_port, host_port] : s.passive_ports)
        if (device_port == port)
            return host_port;
    if (s.passive_ports.size() >= SLIRP_MAX_PASSIVE_FORWARDS) {
        slirp_remove_hostfwd(s.slirp, 0, to_in_addr(s.passive_host_address),
                             s.passive_ports.front().second);
        s.passive_ports.pop_front();
    }
    SlirpForward f;
    f.host_address = s.passive_host_address;
    f.guest_port = port;
    for (uint32_t i = 0; i < SLIRP_PASSIVE_PORT_TRIES; ++i) {
        uint32_t candidate = port + i;
        if (candidate > 65535)
            candidate = 1024 + (candidate - 65536);
        if (!slirp_port_text_alike(port, uint16_t(candidate)))
            continue;
        bool ours = false;
        for (const auto &held : s.passive_ports)
            ours = ours || held.second == candidate;
        if (ours)
            continue;
        f.host_port = uint16_t(candidate);
        if (add_forward(s, f, false)) {
            s.passive_ports.emplace_back(port, f.host_port);
            return f.host_port;
        }
    }
    if (std::find(s.passive_refused.begin(), s.passive_refused.end(), port) ==
        s.passive_refused.end()) {
        s.passive_refused.push_back(port);
        say("no host port on " + slirp_address_text(s.passive_host_address) +
            " can be forwarded to the device's passive FTP port " + std::to_string(port) +
            "; that data connection fails");
    }
    return 0;
}

void device_moved(Session &s, uint32_t address)
{
    // Set before retarget_forwards, which reads it through forward_target. Clearing outside_said
    // lets the warning come again if the device later leaves the network.
    s.device_address = address;
    s.outside_said = false;
    retarget_forwards(s);
}

void say_outside(Session &s, uint32_t source)
{
    if (s.outside_said)
        return;
    s.outside_said = true;
    say("the device sends from " + slirp_address_text(source) +
        ", outside the user-mode network " + SLIRP_NETWORK_TEXT +
        "; give it an address there (192.168.0.3 is the factory one) or turn its "
        "DHCP on");
}

// The firmware says where it is from its first tick (a static address from its image may
// send nothing until asked), so the forwards aim there at once.
void take_announcement(Session &s)
{
    uint32_t address = s.announced.exchange(0);
    if (address == 0 || address == s.device_address)
        return;
    if (in_network(address))
        device_moved(s, address);
    else
        say_outside(s, address);
}

// What a frame of the device tells the network before libslirp sees it.
void inspect_sent(Session &s, std::vector<uint8_t> &frame)
{
    uint32_t source = 0;
    if (slirp_frame_source(frame.data(), uint32_t(frame.size()), source) &&
        source != s.device_address && source != SLIRP_HOST) {
        if (in_network(source))
            device_moved(s, source);
        else
            say_outside(s, source);
    }
    uint16_t port = 0;
    if (slirp_passive_reply_port(frame.data(), uint32_t(frame.size()), port)) {
        uint16_t host_port = forward_passive_port(s, port);
        if (host_port != 0 && host_port != port)
            slirp_rewrite_passive_port(frame.data(), uint32_t(frame.size()), host_port);
    }
}

uint32_t sum_be16(const uint8_t *p, size_t n, uint32_t sum)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0)
        sum += uint32_t(p[n - 1]) << 8;
    return sum;
}

uint16_t checksum_of(uint32_t sum)
{
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put32(uint8_t *p, uint32_t v)
{
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}

// Into libslirp as if from the device: "`address` is at `mac`".
void inject_arp_reply(Session &s, uint32_t address, const uint8_t *mac)
{
    uint8_t f[60] = {};
    std::memcpy(f, s.host_mac, 6);
    std::memcpy(f + 6, mac, 6);
    put16(f + 12, ETHERTYPE_ARP);
    const uint8_t head[] = {0, 1, 8, 0, 6, 4, 0, 2};
    std::memcpy(f + 14, head, sizeof head);
    std::memcpy(f + 22, mac, 6);
    put32(f + 28, address);
    std::memcpy(f + 32, s.host_mac, 6);
    put32(f + 38, SLIRP_HOST);
    slirp_input(s.slirp, f, int(sizeof f));
}

// Into libslirp as if from the device: the connection is refused (RST, ACK of the SYN).
void inject_refusal(Session &s, const SynWait &w, const uint8_t *mac)
{
    uint8_t f[14 + 20 + 20] = {};
    std::memcpy(f, s.host_mac, 6);
    std::memcpy(f + 6, mac, 6);
    put16(f + 12, ETHERTYPE_IPV4);
    uint8_t *ip = f + 14;
    ip[0] = 0x45;
    put16(ip + 2, 40);
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;
    ip[9] = PROTOCOL_TCP;
    put32(ip + 12, w.device);
    put32(ip + 16, w.client);
    put16(ip + 10, checksum_of(sum_be16(ip, 20, 0)));
    uint8_t *tcp = ip + 20;
    put16(tcp, w.device_port);
    put16(tcp + 2, w.client_port);
    put32(tcp + 8, w.seq + 1);
    tcp[12] = 5 << 4;
    tcp[13] = 0x14;  // RST, ACK
    uint32_t pseudo = sum_be16(ip + 12, 8, 0) + PROTOCOL_TCP + 20;
    put16(tcp + 16, checksum_of(sum_be16(tcp, 20, pseudo)));
    slirp_input(s.slirp, f, int(sizeof f));
}

// A TCP segment's addresses, ports, sequence number and flags; false for anything else.
bool tcp_of(const std::vector<uint8_t> &frame, SynWait &out, uint8_t &flags)
{
    if (frame.size() < 14 + 20 + 20 || be16(frame.data() + 12) != ETHERTYPE_IPV4)
        return false;
    const uint8_t *ip = frame.data() + 14;
    uint32_t header = uint32_t(ip[0] & 0x0F) * 4;
    if ((ip[0] >> 4) != 4 || header < 20 || ip[9] != PROTOCOL_TCP ||
        14 + header + 20 > frame.size())
        return false;
    const uint8_t *tcp = ip + header;
    out = SynWait{be32(ip + 12), be16(tcp), be32(ip + 16), be16(tcp + 2), be32(tcp + 4), 0, 0};
    flags = tcp[13];
    return true;
}

// Stands for a device that has not answered: libslirp's SYNs to it come here and are
// refused at once, so its client is told instead of held.
constexpr uint8_t STAND_IN_MAC[6] = {0x02, 0x51, 0x4D, 0x00, 0x00, 0x00};
constexpr size_t SLIRP_MAX_ARP_WAITS = 16;
constexpr size_t SLIRP_MAX_SYN_WAITS = 64;

void say_no_answer(Session &s, uint32_t address)
{
    if (s.no_answer_said)
        return;
    s.no_answer_said = true;
    say("the device does not answer at " + slirp_address_text(address) +
        "; the clients of the forwards are refused until it does");
}

// A frame libslirp sends towards the device; false when it must not reach the device.
bool watch_received(Session &s, const std::vector<uint8_t> &frame, int64_t now)
{
    if (frame.size() < 14)
        return true;
    std::memcpy(s.host_mac, frame.data() + 6, 6);
    bool to_stand_in = std::memcmp(frame.data(), STAND_IN_MAC, 6) == 0;
    if (be16(frame.data() + 12) == ETHERTYPE_ARP && frame.size() >= 14 + 28 &&
        be16(frame.data() + 14 + 6) == 1) {
        uint32_t asked = be32(frame.data() + 14 + 24);
        bool known = std::any_of(s.arp_waits.begin(), s.arp_waits.end(),
                                 [&](const ArpWait &w) { return w.address == asked; });
        if (!known) {
            if (s.arp_waits.size() >= SLIRP_MAX_ARP_WAITS)
                s.arp_waits.erase(s.arp_waits.begin());
            s.arp_waits.push_back({asked, now, false});
        }
        return true;
    }
    SynWait syn{};
    uint8_t flags = 0;
    if (tcp_of(frame, syn, flags) && (flags & 0x12) == 0x02) {  // SYN without ACK
        if (to_stand_in) {
            inject_refusal(s, syn, STAND_IN_MAC);
            return false;
        }
        bool known = std::any_of(s.syn_waits.begin(), s.syn_waits.end(), [&](const SynWait &w) {
            return w.client == syn.client && w.client_port == syn.client_port &&
                   w.device == syn.device && w.device_port == syn.device_port;
        });
        if (!known && s.syn_waits.size() < SLIRP_MAX_SYN_WAITS) {
            syn.since_ms = now;
            syn.deadline_ms = now + SLIRP_NO_ANSWER_MS;
            s.syn_waits.push_back(syn);
        }
    }
    return !to_stand_in;
}

// A frame the device sends: whatever it answers is no longer waited for.
void watch_sent(Session &s, const std::vector<uint8_t> &frame, int64_t now)
{
    if (frame.size() < 14)
        return;
    std::memcpy(s.device_mac, frame.data() + 6, 6);
    s.device_mac_known = true;
    uint32_t source = 0;
    if (slirp_frame_source(frame.data(), uint32_t(frame.size()), source)) {
        s.heard_address = source;
        s.heard_ms = now;
        for (auto w = s.arp_waits.begin(); w != s.arp_waits.end();) {
            if (w->address != source) {
                ++w;
                continue;
            }
            // The device speaks again: libslirp learns where it really is.
            if (w->stood_in)
                inject_arp_reply(s, source, s.device_mac);
            w = s.arp_waits.erase(w);
            s.no_answer_said = false;
        }
    }
    SynWait seg{};
    uint8_t flags = 0;
    if (tcp_of(frame, seg, flags)) {
        s.syn_waits.erase(std::remove_if(s.syn_waits.begin(), s.syn_waits.end(),
                                         [&](const SynWait &w) {
                                             return w.device == seg.client &&
                                                    w.device_port == seg.client_port &&
                                                    w.client == seg.device &&
                                                    w.client_port == seg.device_port;
                                         }),
                          s.syn_waits.end());
    }
}

// What has waited too long: an ARP request gets the stand-in's answer, a SYN its refusal.
void refuse_unanswered(Session &s, int64_t now)
{
    for (ArpWait &w : s.arp_waits) {
        if (!w.stood_in && now - w.since_ms >= SLIRP_NO_ANSWER_MS) {
            w.stood_in = true;
            say_no_answer(s, w.address);
            inject_arp_reply(s, w.address, STAND_IN_MAC);
        }
    }
    for (auto w = s.syn_waits.begin(); w != s.syn_waits.end();) {
        if (w->deadline_ms > now) {
            ++w;
            continue;
        }
        // A device that speaks but has not taken this connection (every socket busy) is
        // left to libslirp's own retries, as before; only a silent one refuses.
        bool heard = s.heard_address == w->device && s.heard_ms >= w->since_ms;
        if (!heard) {
            say_no_answer(s, w->device);
            inject_refusal(s, *w, s.device_mac_known ? s.device_mac : STAND_IN_MAC);
        }
        w = s.syn_waits.erase(w);
    }
}

// The next moment refuse_unanswered has work, or -1.
int64_t next_refusal(const Session &s)
{
    int64_t next = -1;
    auto take = [&](int64_t at) { next = next < 0 || at < next ? at : next; };
    for (const ArpWait &w : s.arp_waits)
        if (!w.stood_in)
            take(w.since_ms + SLIRP_NO_ANSWER_MS);
    for (const SynWait &w : s.syn_waits)
        take(w.deadline_ms);
    return next;
}

// Frames from the device into libslirp, and libslirp's frames into the device, until
// neither side has more (or the rounds are used up: the poll then comes first).
void pump(Session &s)
{
    for (int round = 0; round < PUMP_ROUNDS && !s.stop.load(); ++round) {
        std::deque<std::vector<uint8_t>> sent;
        {
            std::lock_guard<std::mutex> hold(s.out_lock);
            sent.swap(s.out_frames);
        }
        for (std::vector<uint8_t> &f : sent) {
            inspect_sent(s, f);
            watch_sent(s, f, clock_ms());
            slirp_input(s.slirp, f.data(), int(f.size()));
        }
        if (s.in_frames.empty() && sent.empty())
            return;
        std::vector<std::vector<uint8_t>> received;
        received.swap(s.in_frames);
        NetDelivery delivery(s.stop);
        int64_t now = clock_ms();
        for (const std::vector<uint8_t> &f : received) {
            if (!watch_received(s, f, now))
                continue;
            uint32_t leased = 0;
            if (slirp_dhcp_ack_address(f.data(), uint32_t(f.size()), leased) &&
                leased != s.device_address && in_network(leased))
                device_moved(s, leased);
            if (delivery.deliver(f.data(), uint16_t(f.size()), NIC_MAX_CAPTURED_FRAME) ==
                NetDelivery::Result::stopped)
                return;
        }
    }
}

void fire_timers(Session &s)
{
    // Taken once, so a timer that its handler re-arms for a later moment waits for the next call
    // and cannot hold this loop.
    int64_t now = clock_ms();
    // A timer's handler may re-arm or free timers, so each due one is looked up afresh.
    for (;;) {
        SlirpTimer *due = nullptr;
        for (const std::unique_ptr<SlirpTimer> &t : s.timers) {
            if (t->expire_ms >= 0 && t->expire_ms <= now) {
                due = t.get();
                break;
            }
        }
        if (due == nullptr)
            return;
        // Disarmed before the handler runs; done afterwards, it would wipe out a new time set by
        // the handler. `due` is not used again, as the handler may have freed it.
        due->expire_ms = -1;
        slirp_handle_timer(s.slirp, due->id, due->cb_opaque);
    }
}

void network_thread(std::shared_ptr<Session> session)
{
    // Stop signals belong to the main loop.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    Session &s = *session;
    while (!s.stop.load()) {
        s.fds.clear();
        s.fds.push_back(pollfd{s.wake_fd, POLLIN, 0});
        // libslirp shortens the wait for its own TCP timers; idle it asks for a wake a
        // second at most.
        uint32_t timeout = UINT32_MAX;
        slirp_pollfds_fill(s.slirp, &timeout, cb_add_poll, &s);
        int64_t now = clock_ms();
        for (const std::unique_ptr<SlirpTimer> &t : s.timers) {
            if (t->expire_ms >= 0)
                timeout = uint32_t(std::min<int64_t>(timeout, std::max<int64_t>(0, t->expire_ms - now)));
        }
        int64_t refusal = next_refusal(s);
        if (refusal >= 0)
            timeout = uint32_t(std::min<int64_t>(timeout, std::max<int64_t>(0, refusal - now)));
        if (!s.in_frames.empty())
            timeout = 0;
        int wait = timeout == UINT32_MAX ? -1 : int(timeout);
        int n = ::poll(s.fds.data(), nfds_t(s.fds.size()), wait);
        if (s.stop.load())
            break;
        if (n > 0 && (s.fds[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            ssize_t r = ::read(s.wake_fd, &count, sizeof count);
            (void)r;
        }
        slirp_pollfds_poll(s.slirp, n < 0 ? 1 : 0, cb_get_revents, &s);
        take_announcement(s);
        fire_timers(s);
        refuse_unanswered(s, clock_ms());
        pump(s);
    }
}

class SlirpBackend final : public NetBackend {
public:
    explicit SlirpBackend(const SlirpSettings &settings) : settings_(settings) {}
    ~SlirpBackend() override { close(); }

    const char *kind() const override { return "user"; }
    std::string description() const override
    {
        return std::string("user-mode network ") + SLIRP_NETWORK_TEXT + " (host side " +
               slirp_address_text(SLIRP_HOST) + ")";
    }
    std::vector<std::string> reach_lines() const override
    {
        std::vector<std::string> lines;
        if (!session_)
            return lines;
        std::lock_guard<std::mutex> hold(session_->forwards_lock);
        std::string open_wide;
        for (size_t i = 0; i < session_->forwards.size(); ++i) {
            if (!session_->listening[i])
                continue;
            const SlirpForward &f = session_->forwards[i];
            lines.push_back(reach_line(f));
            if (beyond_loopback(f.host_address))
                open_wide += (open_wide.empty() ? "" : ", ") + slirp_address_text(f.host_address) +
                             ":" + std::to_string(f.host_port);
        }
        // The menu's and FTP's logins and the web pages are then open to whoever reaches
        // this host, not to its own users alone.
        if (!open_wide.empty())
            lines.push_back("note: " + open_wide + " listen" +
                            (open_wide.find(',') == std::string::npos ? "s" : "") +
                            " beyond loopback: the device's logins are then reachable from "
                            "the network");
        return lines;
    }
    bool is_open() const override { return session_ != nullptr; }

    // A controller that is enabled again keeps the network it has: connections and
    // forwards go on.
    void open() override
    {
        if (session_)
            return;
        auto s = std::make_shared<Session>();
        s->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (s->wake_fd < 0) {
            say(std::string("cannot start the user-mode network: ") + std::strerror(errno) +
                "; the device runs without a network");
            return;
        }
        SlirpConfig cfg{};
        cfg.version = 4;
        cfg.restricted = 0;
        cfg.in_enabled = true;
        cfg.vnetwork = to_in_addr(SLIRP_NETWORK);
        cfg.vnetmask = to_in_addr(SLIRP_NETMASK);
        cfg.vhost = to_in_addr(SLIRP_HOST);
        cfg.in6_enabled = false;
        cfg.vhostname = "qalmore-host";
        cfg.vdhcp_start = to_in_addr(SLIRP_DHCP_START);
        cfg.vnameserver = to_in_addr(SLIRP_HOST);
        cfg.if_mtu = 1500;
        cfg.if_mru = 1500;
        cfg.enable_emu = false;
        s->slirp = slirp_new(&cfg, &SLIRP_CALLBACKS, s.get());
        if (s->slirp == nullptr) {
            say("cannot start the user-mode network; the device runs without a network");
            return;
        }
        for (const SlirpForward &f : settings_.forwards) {
            if (!f.udp && f.guest_port == SLIRP_FTP_PORT)
                s->passive_host_address = f.host_address;
        }
        if (announced_ != 0 && in_network(announced_))
            s->device_address = announced_;
        {
            std::lock_guard<std::mutex> hold(s->forwards_lock);
            s->forwards = settings_.forwards;
            s->listening.assign(s->forwards.size(), false);
            for (size_t i = 0; i < s->forwards.size(); ++i)
                s->listening[i] = add_forward(*s, s->forwards[i], true);
        }
        s->thread = std::thread(network_thread, s);
        session_ = std::move(s);
    }

    // On the main thread: the network thread takes it at its next wake.
    void device_announced(uint32_t address) override
    {
        announced_ = address;
        if (!session_)
            return;
        session_->announced.store(address);
        session_->wake();
    }

    void close() override
    {
        if (!session_)
            return;
        // The session stays attached until the thread has ended: a frame it is delivering
        // may still make the device send.
        Session &s = *session_;
        // Set before the wake, so that the woken thread finds it.
        s.stop.store(true);
        s.wake();
        // A thread cannot join itself. Detached, it returns from the delivery, sees the stop flag
        // and drops the last reference, which cleans up the session.
        if (s.thread.get_id() == std::this_thread::get_id())
            s.thread.detach();  // a close from inside a delivery: the thread ends by itself
        else
            s.thread.join();
        session_.reset();
    }

    // Called with the simulator lock held, possibly on the network thread itself (a reply
    // to a frame it is delivering): the frame only joins the queue.
    void send(const uint8_t *frame, uint32_t length) override
    {
        if (!session_ || frame == nullptr || length == 0)
            return;
        bool was_empty;
        {
            std::lock_guard<std::mutex> hold(session_->out_lock);
            // A network that cannot keep up loses frames, as a full transmit queue would.
            if (session_->out_frames.size() >= SLIRP_MAX_QUEUED_FRAMES)
                return;
            // One wake is enough for a whole batch: the thread takes the complete queue, so only
            // the step from empty to filled has to be signalled.
            was_empty = session_->out_frames.empty();
            session_->out_frames.emplace_back(frame, frame + length);
        }
        if (was_empty)
            session_->wake();
    }

private:
    uint32_t announced_ = 0;  // the firmware's latest word on its address
    SlirpSettings settings_;
    std::shared_ptr<Session> session_;
};
}  // namespace

std::string slirp_address_text(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a = to_in_addr(address);
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

SlirpSettings slirp_default_settings()
{
    SlirpSettings s;
    // The host ports lie above 1023, which an ordinary user may bind on Linux without special
    // rights.
    auto tcp = [](uint16_t host, uint16_t guest) {
        SlirpForward f;
        f.host_port = host;
        f.guest_port = guest;
        return f;
    };
    s.forwards = {tcp(8080, SLIRP_HTTP_PORT), tcp(2323, SLIRP_TELNET_PORT),
                  tcp(2121, SLIRP_FTP_PORT)};
    return s;
}

// Reads one forward; `out` is written only on success. "tcp::8080-:80" loses "tcp:", splits at the
// dash into ":8080" and ":80", and each half splits at its last colon into an empty address and a
// port. With the protocol left empty, "::8080-:80" gives the same TCP forward.
bool slirp_parse_forward(const std::string &text, SlirpForward &out, std::string &error)
{
    // Set in advance for the many malformed cases below, and cleared at the end.
    error = "hostfwd '" + text + "' is not [tcp|udp]:[HOSTADDR]:PORT-[DEVICEADDR]:PORT";
    SlirpForward f;
    std::string rest = text;
    if (rest.rfind("tcp:", 0) == 0) {
        rest = rest.substr(4);
    } else if (rest.rfind("udp:", 0) == 0) {
        f.udp = true;
        rest = rest.substr(4);
    } else if (!rest.empty() && rest[0] == ':') {
        rest = rest.substr(1);
    }
    size_t dash = rest.find('-');
    if (dash == std::string::npos)
        return false;
    std::string host = rest.substr(0, dash), guest = rest.substr(dash + 1);
    size_t hc = host.rfind(':'), gc = guest.rfind(':');
    if (hc == std::string::npos || gc == std::string::npos)
        return false;
    std::string host_addr = host.substr(0, hc), guest_addr = guest.substr(0, gc);
    if (!parse_port(host.substr(hc + 1), f.host_port) ||
        !parse_port(guest.substr(gc + 1), f.guest_port))
        return false;
    if (!host_addr.empty() && !parse_address(host_addr, f.host_address))
        return false;
    if (!guest_addr.empty()) {
        if (!parse_address(guest_addr, f.guest_address))
            return false;
        // An address outside the network could never be reached through libslirp, so it gets a
        // message of its own.
        if (!in_network(f.guest_address)) {
            error = "hostfwd '" + text + "': the device's address must lie in " +
                    SLIRP_NETWORK_TEXT;
            return false;
        }
    }
    out = f;
    error.clear();
    return true;
}

// The text is empty or a run of ",hostfwd=..." items. Empty text yields the defaults, and `out`
// stays untouched on an error.
bool slirp_parse_settings(const std::string &text, SlirpSettings &out, std::string &error)
{
    SlirpSettings s = slirp_default_settings();
    std::vector<SlirpForward> own;
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] != ',') {
            error = "--net user takes ',hostfwd=...' settings, not '" + text.substr(at) + "'";
            return false;
        }
        size_t next = text.find(',', at + 1);
        std::string item = text.substr(at + 1, next == std::string::npos ? std::string::npos
                                                                         : next - at - 1);
        // Stops on the next comma and not behind it, because each round expects to begin at one.
        at = next == std::string::npos ? text.size() : next;
        if (item.rfind("hostfwd=", 0) != 0) {
            error = "--net user knows only hostfwd=..., not '" + item + "'";
            return false;
        }
        SlirpForward f;
        if (!slirp_parse_forward(item.substr(8), f, error))
            return false;
        for (const SlirpForward &o : own) {
            // The same port on two different host addresses passes here, as does the same port for
            // TCP and UDP.
            if (o.udp == f.udp && o.host_port == f.host_port &&
                o.host_address == f.host_address) {
                error = "hostfwd '" + item.substr(8) + "' uses a host port given before";
                return false;
            }
        }
        own.push_back(f);
    }
    // A replacement takes the place of the first default it replaces, so that the
    // start-up block keeps its order; the defaults it replaces all go.
    std::vector<SlirpForward> defaults = s.forwards;
    std::vector<bool> placed(own.size(), false);
    s.forwards.clear();
    // A setting replaces defaults of its protocol that share its host port or its device port. One
    // from host port 8080 to the telnet port matches the web default by the first and the telnet
    // default by the second: it takes the web place, both defaults go, and ftp stays.
    for (const SlirpForward &d : defaults) {
        bool replaced = false;
        for (size_t i = 0; i < own.size(); ++i) {
            const SlirpForward &f = own[i];
            if (d.udp != f.udp || (d.host_port != f.host_port && d.guest_port != f.guest_port))
                continue;
            replaced = true;
            // One setting may match several defaults but is listed once.
            if (!placed[i])
                s.forwards.push_back(f);
            placed[i] = true;
        }
        if (!replaced)
            s.forwards.push_back(d);
    }
    // Settings that match no default follow in the order given.
    for (size_t i = 0; i < own.size(); ++i) {
        if (!placed[i])
            s.forwards.push_back(own[i]);
    }
    out = s;
    return true;
}

// Finds the sender's IPv4 address in an Ethernet frame, from ARP as well as IPv4, so a device that
// has only sent ARP is noticed too. `address` is written only on success.
bool slirp_frame_source(const uint8_t *frame, uint32_t length, uint32_t &address)
{
    if (frame == nullptr || length < 14)
        return false;
    uint16_t type = be16(frame + 12);
    uint32_t a = 0;
    if (type == ETHERTYPE_ARP) {
        if (length < 14 + 28)
            return false;
        a = be32(frame + 14 + 14);  // sender protocol address
    } else if (type == ETHERTYPE_IPV4) {
        if (length < 14 + 20 || (frame[14] >> 4) != 4)
            return false;
        a = be32(frame + 14 + 12);
    } else {
        return false;
    }
    if (a == 0)
        return false;
    address = a;
    return true;
}

namespace {
// Where the port's two numbers of a 227 reply lie: the TCP segment, and the text from the
// fifth number up to the ')'. False for any other frame.
struct PassiveReply {
    const uint8_t *ip;
    uint8_t *tcp_checksum_at;
    uint32_t port_at, port_end;  // offsets into the frame
    uint16_t port;
};

bool find_passive_reply(const uint8_t *frame, uint32_t length, PassiveReply &out)
{
    if (frame == nullptr || length < 14 + 20 || be16(frame + 12) != ETHERTYPE_IPV4)
        return false;
    const uint8_t *ip = frame + 14;
    uint32_t ip_header = uint32_t(ip[0] & 0x0F) * 4;
    uint32_t ip_total = be16(ip + 2);
    if ((ip[0] >> 4) != 4 || ip_header < 20 || ip[9] != PROTOCOL_TCP ||
        (be16(ip + 6) & 0x3FFF) != 0 || ip_total < ip_header + 20 || 14 + ip_total > length)
        return false;
    const uint8_t *tcp = ip + ip_header;
    uint32_t tcp_header = uint32_t(tcp[12] >> 4) * 4;
    if (be16(tcp) != SLIRP_FTP_PORT || tcp_header < 20 || ip_header + tcp_header > ip_total)
        return false;
    const char *text = reinterpret_cast<const char *>(tcp + tcp_header);
    uint32_t size = ip_total - ip_header - tcp_header;
    uint32_t prefix = sizeof PASV_PREFIX - 1;
    if (size <= prefix || std::memcmp(text, PASV_PREFIX, prefix) != 0)
        return false;
    // Six numbers of at most three digits, comma-separated, then ')'.
    uint32_t numbers[6] = {};
    uint32_t at = prefix, port_at = 0;
    for (int i = 0; i < 6; ++i) {
        if (i == 4)
            port_at = at;
        uint32_t digits = 0, v = 0;
        while (at < size && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            v = v * 10 + uint32_t(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || v > 255 || at >= size)
            return false;
        if (text[at] != (i < 5 ? ',' : ')'))
            return false;
        ++at;
        numbers[i] = v;
    }
    uint32_t p = numbers[4] * 256 + numbers[5];
    if (p == 0)
        return false;
    uint32_t text_at = uint32_t(reinterpret_cast<const uint8_t *>(text) - frame);
    out.ip = ip;
    out.tcp_checksum_at = const_cast<uint8_t *>(tcp + 16);
    out.port_at = text_at + port_at;
    out.port_end = text_at + at - 1;
    out.port = uint16_t(p);
    return true;
}

std::string port_numbers_text(uint16_t port)
{
    return std::to_string(port >> 8) + "," + std::to_string(port & 0xFF);
}
}  // namespace

bool slirp_passive_reply_port(const uint8_t *frame, uint32_t length, uint16_t &port)
{
    PassiveReply r{};
    if (!find_passive_reply(frame, length, r))
        return false;
    port = r.port;
    return true;
}

bool slirp_port_text_alike(uint16_t a, uint16_t b)
{
    return port_numbers_text(a).size() == port_numbers_text(b).size();
}

bool slirp_rewrite_passive_port(uint8_t *frame, uint32_t length, uint16_t port)
{
    PassiveReply r{};
    if (!find_passive_reply(frame, length, r) || port == 0)
        return false;
    std::string text = port_numbers_text(port);
    if (text.size() != r.port_end - r.port_at)
        return false;
    std::memcpy(frame + r.port_at, text.data(), text.size());
    // The segment's checksum again, over the pseudo-header and the whole segment.
    uint32_t ip_header = uint32_t(r.ip[0] & 0x0F) * 4;
    uint32_t segment = be16(r.ip + 2) - ip_header;
    uint8_t *tcp = frame + 14 + ip_header;
    put16(r.tcp_checksum_at, 0);
    uint32_t pseudo = sum_be16(r.ip + 12, 8, 0) + PROTOCOL_TCP + segment;
    put16(r.tcp_checksum_at, checksum_of(sum_be16(tcp, segment, pseudo)));
    return true;
}

// Reads the address granted by a DHCP ACK. Offers and refusals give false, so the forwards move
// only when the lease is final.
bool slirp_dhcp_ack_address(const uint8_t *frame, uint32_t length, uint32_t &address)
{
    constexpr uint32_t BOOTP_FIXED = 236;  // up to the options
    constexpr uint32_t MAGIC = 0x63825363;
    if (frame == nullptr || length < 14 + 20 || be16(frame + 12) != ETHERTYPE_IPV4)
        return false;
    const uint8_t *ip = frame + 14;
    uint32_t ip_header = uint32_t(ip[0] & 0x0F) * 4;
    uint32_t ip_total = be16(ip + 2);
    // Protocol 17 is UDP. Only an unfragmented packet is read, and it has to fit in the frame.
    if ((ip[0] >> 4) != 4 || ip_header < 20 || ip[9] != 17 || (be16(ip + 6) & 0x3FFF) != 0 ||
        ip_total < ip_header + 8 || 14 + ip_total > length)
        return false;
    const uint8_t *udp = ip + ip_header;
    // From the server port to the client port, which leaves out the device's own requests.
    if (be16(udp) != 67 || be16(udp + 2) != 68)
        return false;
    const uint8_t *bootp = udp + 8;
    uint32_t size = ip_total - ip_header - 8;
    // Operation 2 marks a reply; the magic value behind the fixed part says that DHCP options
    // follow.
    if (size < BOOTP_FIXED + 4 || bootp[0] != 2 || be32(bootp + BOOTP_FIXED) != MAGIC)
        return false;
    // Option 53, the message type, must say ACK (5).
    uint32_t at = BOOTP_FIXED + 4;
    while (at < size && bootp[at] != 255) {
        // Option 0 is padding and has no length byte, so it is stepped over singly; 255 ends the
        // list.
        if (bootp[at] == 0) {
            ++at;
            continue;
        }
        // Both the length byte and the data it announces must lie within the packet before either
        // is used.
        if (at + 1 >= size || at + 2 + bootp[at + 1] > size)
            return false;
        if (bootp[at] == 53 && bootp[at + 1] == 1) {
            if (bootp[at + 2] != 5)
                return false;
            // Offset 16 holds the address assigned to the client.
            uint32_t a = be32(bootp + 16);
            if (a == 0)
                return false;
            address = a;
            return true;
        }
        at += 2 + bootp[at + 1];
    }
    return false;
}

std::unique_ptr<NetBackend> slirp_backend(const SlirpSettings &settings)
{
    // Only stores the settings; no thread or socket exists before open().
    return std::make_unique<SlirpBackend>(settings);
}
