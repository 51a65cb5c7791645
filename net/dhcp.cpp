// DHCP client (RFC 2131). One instance, run by the task "DHCP" on its single timer: the
// retransmissions of DISCOVER and REQUEST and the lease timers share it, which works because
// each state uses only one of them.
#include "net/dhcp.h"

#include "app/params.h"
#include "kernel/bytes.h"
#include "kernel/drv.h"
#include "kernel/task.h"
#include "kernel/text.h"
#include "net/arp.h"
#include "net/ip.h"
#include "net/udp.h"
#include "sim/sim_control.h"

// Runs the address negotiation as a state machine held in dhcp_client. dhcp_start picks the first
// state and arms the timer; dhcp_task turns timer messages and ARP results into events for
// dhcp_event, while dhcp_listener filters replies, stores what they carry, then raises an event or
// moves the state itself. The state has to be set before dhcp_send is called, since it decides the
// options, the client address field and the destination. An acknowledged address is probed before
// start_lease, except on a renewal in RENEWING. From then on countdown, t2 and lease drive the
// renewals until an ACK refreshes them or the address is given up.
DhcpClient dhcp_client{DHCP_STATE_STOPPED, -1};  // as dhcp_reset_state leaves it

namespace {
constexpr uint8_t DHCP_LETTER = 'D';
constexpr uint8_t PROBE_PARAM = 0xFF;  // ARP param of the probe; a resend carries the socket

constexpr uint8_t DHCPDISCOVER = 1;
constexpr uint8_t DHCPOFFER = 2;
constexpr uint8_t DHCPREQUEST = 3;
constexpr uint8_t DHCPDECLINE = 4;
constexpr uint8_t DHCPACK = 5;
constexpr uint8_t DHCPNAK = 6;

constexpr uint8_t OPT_PAD = 0;
constexpr uint8_t OPT_SUBNET_MASK = 1;
constexpr uint8_t OPT_ROUTER = 3;
constexpr uint8_t OPT_DNS = 6;
constexpr uint8_t OPT_REQUESTED_IP = 50;
constexpr uint8_t OPT_LEASE_TIME = 51;
constexpr uint8_t OPT_OVERLOAD = 52;
constexpr uint8_t OPT_MESSAGE_TYPE = 53;
constexpr uint8_t OPT_SERVER_ID = 54;
constexpr uint8_t OPT_PARAMETER_LIST = 55;
constexpr uint8_t OPT_T1 = 58;
constexpr uint8_t OPT_T2 = 59;
constexpr uint8_t OPT_END = 255;

// Byte offsets from the start of the message. OPTIONS lies just past the four cookie bytes and is
// also the shortest length dhcp_listener accepts.
constexpr uint16_t XID = 4;
constexpr uint16_t FLAGS = 10;
constexpr uint16_t CIADDR = 12;
constexpr uint16_t YIADDR = 16;
constexpr uint16_t CHADDR = 28;
constexpr uint16_t COOKIE = 236;
constexpr uint16_t OPTIONS = 240;

const uint8_t MAGIC_COOKIE[4] = {0x63, 0x82, 0x53, 0x63};
const uint8_t PARAMETER_LIST[7] = {OPT_SUBNET_MASK, OPT_ROUTER, OPT_DNS, 12,
                                   OPT_LEASE_TIME, OPT_T1, OPT_T2};
const uint8_t LIMITED_BROADCAST[4] = {0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t ZERO_IP[4] = {0, 0, 0, 0};
// Once a halved wait drops below this, RENEWING gives way to REBINDING, and REBINDING gives the
// address up.
constexpr uint32_t MIN_RETRY_SECONDS = 60;

// What one reply carries, read in full before any of it is used.
struct DhcpReply {
    // Stays 0 when the reply has no message type option, which matches none of the DHCP types and
    // so gets the reply ignored.
    uint8_t type;
    // Tell an option that was absent from one that carried zeros; a value counts only when its
    // flag is set.
    bool has_server, has_mask, has_router, has_dns, has_lease, has_t1, has_t2;
    uint8_t server[4], mask[4], router[4], dns[4];
    uint32_t lease, t1, t2;
};
}  // namespace

void dhcp_reset_state()
{
    dhcp_client = DhcpClient{};
    // Value initialisation leaves 0 here, which dhcp_start would take for a socket it already has,
    // so it would never request one.
    dhcp_client.socket = -1;
}

uint8_t dhcp_state() { return dhcp_client.state; }

static bool is_zero(const uint8_t *ip) { return mem_differs(ip, ZERO_IP, 4) == 0; }

static bool holds_address(uint8_t state)
{
    // The states are single bits, so one mask tests several at once.
    return (state & (DHCP_STATE_BOUND | DHCP_STATE_RENEWING | DHCP_STATE_REBINDING)) != 0;
}

static void dhcp_retry_timer(uint16_t base, uint8_t event)
{
    // A little jitter keeps devices that started together from retrying together.
    uint16_t c = uint16_t(kernel_random() / 327);
    // With base 80, c = 15 gives 95 ticks and c = 30 gives 70.
    uint16_t delay = c <= 20 ? uint16_t(base + c) : uint16_t(base + c - 40);
    timer_start(DHCP_LETTER, delay, event);
}

static void dhcp_send(uint8_t type)
{
    DhcpClient &d = dhcp_client;
    // Zero-filled, so fields not set below go out as 0 and the bytes after the end option read as
    // padding. The front is left free for the UDP header. The longest option set ends at offset
    // 264, well inside the 300 bytes.
    uint8_t buffer[UDP_HEADER_LENGTH + DHCP_MESSAGE_LENGTH] = {};
    uint8_t *m = buffer + UDP_HEADER_LENGTH;
    m[0] = 1;  // BOOTREQUEST
    m[1] = 1;  // Ethernet
    m[2] = 6;
    // Each message gets a new id, resends included, so a late reply to an earlier message no
    // longer matches in dhcp_listener.
    for (uint8_t &x : d.xid)
        x = uint8_t(kernel_random());
    mem_copy(m + XID, d.xid, 4);
    m[FLAGS] = 0x80;  // broadcast: the device cannot take unicast before it has an address
    // The client address field is filled just in the states where the lease is in force; before
    // that the wanted address travels as an option instead.
    if (holds_address(d.state))
        mem_copy(m + CIADDR, network_params.ip_address, 4);
    mem_copy(m + CHADDR, network_params.mac_address, 6);
    mem_copy(m + COOKIE, MAGIC_COOKIE, 4);

    uint16_t o = OPTIONS;
    m[o++] = OPT_MESSAGE_TYPE;
    m[o++] = 1;
    m[o++] = type;
    if (type == DHCPREQUEST || type == DHCPDECLINE) {
        // When renewing or rebinding, the address is already in the client address field, so the
        // option is left out.
        if ((d.state & (DHCP_STATE_RENEWING | DHCP_STATE_REBINDING)) == 0) {
            m[o++] = OPT_REQUESTED_IP;
            m[o++] = 4;
            mem_copy(m + o, d.offered, 4);
            o += 4;
        }
        // Names the chosen server to all who hear the broadcast. REBOOTING leaves it out because
        // no offer was selected there, and REBINDING because any server may answer.
        if ((d.state & (DHCP_STATE_INIT | DHCP_STATE_SELECTING | DHCP_STATE_REQUESTING |
                        DHCP_STATE_BOUND)) != 0) {
            m[o++] = OPT_SERVER_ID;
            m[o++] = 4;
            mem_copy(m + o, d.server, 4);
            o += 4;
        }
    }
    if (type == DHCPDISCOVER || type == DHCPREQUEST) {
        m[o++] = OPT_PARAMETER_LIST;
        m[o++] = sizeof PARAMETER_LIST;
        mem_copy(m + o, PARAMETER_LIST, sizeof PARAMETER_LIST);
        o += sizeof PARAMETER_LIST;
    }
    m[o] = OPT_END;

    // Renewal goes to the server itself (RFC 2131 4.4.5); everything else is broadcast.
    bool unicast = (d.state & (DHCP_STATE_BOUND | DHCP_STATE_RENEWING)) != 0;
    const uint8_t *to = unicast ? d.server : LIMITED_BROADCAST;
    uint16_t sent = udp_send(d.socket, to, DHCP_SERVER_PORT, buffer, DHCP_MESSAGE_LENGTH,
                             DHCP_LETTER);
    // The server's MAC is not known yet. The type is remembered, and dhcp_task builds the message
    // anew when ARP reports success.
    if (unicast && sent == IP_NOT_RESOLVED)
        d.waiting_type = type;
}

// Sends and arms the retransmission; a cycle that reached the longest delay starts again
// and the application hears that nobody answered.
static void send_with_retries(uint8_t type, uint8_t event)
{
    DhcpClient &d = dhcp_client;
    dhcp_send(type);
    dhcp_retry_timer(d.delay, event);
    d.delay = uint16_t(d.delay * 2);
    // The waits are about 80, 160, 320, 640 and 1280 ticks. The fifth send doubles 1280 to 2560,
    // so the application is told at that send, while its own wait is still running.
    if (d.delay > DHCP_RETRY_LIMIT) {
        d.delay = DHCP_RETRY_START;
        task_send_event(uint8_t(d.task), DHCP_EVENT_NO_SERVER);
    }
}

uint8_t dhcp_lease_timer(uint8_t arg)
{
    DhcpClient &d = dhcp_client;
    // An arm code is mapped to the timer event it leads to; a timer event stands for itself and
    // means that a run has just ended.
    uint8_t event = arg == DHCP_ARM_RENEW    ? DHCP_EV_RENEW_TIMER
                    : arg == DHCP_ARM_REBIND ? DHCP_EV_REBIND_TIMER
                                             : arg;
    // An infinite lease arms no timer, so the client stays BOUND without renewing.
    if (arg == DHCP_ARM_RENEW && d.countdown == DHCP_INFINITE)
        return 0;
    if (d.countdown == 0) {
        if (arg != DHCP_ARM_RENEW && arg != DHCP_ARM_REBIND)
            return event;
        // A period that is already over when it is armed still has to end, or the client
        // would keep an address whose lease has run out.
        timer_start(DHCP_LETTER, 1, event);
        return 0;
    }
    // A long period is cut into runs whose tick count fits 16 bits: 1310 s is 26200 ticks. A
    // countdown of 3000 s runs as 1310, 1310 and 380 s; the next timer event finds 0 left and
    // returns the event to the caller.
    if (d.countdown < DHCP_TIMER_CHUNK) {
        timer_start(DHCP_LETTER, uint16_t(d.countdown * 20), event);
        d.countdown = 0;
    } else {
        timer_start(DHCP_LETTER, uint16_t(DHCP_TIMER_CHUNK * 20), event);
        d.countdown -= DHCP_TIMER_CHUNK;
    }
    return 0;
}

static void dhcp_probe_address()
{
    // A request timeout or lease timer firing during the probe would send another request, so the
    // client now waits for ARP alone.
    timer_stop(DHCP_LETTER);
    mem_copy(network_params.ip_address, dhcp_client.offered, 4);
    // A cached entry for this address would make arp_resolve return it at once and send no
    // message, leaving the client waiting with its timer stopped.
    arp_flush();
    // Asks the network for the device's own new address. ARP_RESOLVED means another host answered,
    // so it is in use; ARP_RESOLUTION_FAILED means it is free. dhcp_task turns these into events.
    arp_resolve(network_params.ip_address, DHCP_LETTER, PROBE_PARAM);
}

// Back to discovery without an address.
static void restart_discovery()
{
    dhcp_client.state = DHCP_STATE_INIT;
    mem_fill(network_params.ip_address, 0, 4);
    // The pause keeps a server that refuses every time from being asked in a tight loop; the event
    // then finds INIT and sends a DISCOVER.
    dhcp_retry_timer(DHCP_RESTART_DELAY, DHCP_EV_START);
    sim_display_address_changed();
}

// The lease times of a new binding: from then on `lease` counts from T2 to the lease end
// and `t2` from T1 to T2.
static void start_lease()
{
    DhcpClient &d = dhcp_client;
    d.state = DHCP_STATE_BOUND;
    timer_stop(DHCP_LETTER);
    // The order matters: lease needs T2 as received, before the next line shortens it. For 3600 s
    // with T1 1800 and T2 3150, lease becomes 450, t2 becomes 1350 and countdown stays 1800.
    // take_lease_times has ensured T1 <= T2 <= lease, so neither subtraction wraps.
    d.lease -= d.t2;
    d.t2 -= d.countdown;
    dhcp_lease_timer(DHCP_ARM_RENEW);
}

// Shared by REBOOTING and REQUESTING, which differ in how they get their ACK but not in what
// follows it. An event that is neither a refusal nor a probe result means it is time to send the
// request again.
static void event_requesting(uint8_t event)
{
    DhcpClient &d = dhcp_client;
    if (event == DHCP_EV_NAK || event == DHCP_EV_ADDRESS_IN_USE) {
        if (event == DHCP_EV_ADDRESS_IN_USE) {
            // Not from the address another host holds (RFC 2131 4.1).
            mem_fill(network_params.ip_address, 0, 4);
            // Sent before restart_discovery, while the state is still the one the address was
            // requested in; d.offered still names the refused address.
            dhcp_send(DHCPDECLINE);
            task_send_event(uint8_t(d.task), DHCP_EVENT_COLLISION);
        }
        restart_discovery();
    } else if (event == DHCP_EV_ADDRESS_FREE) {
        start_lease();
        task_send_event(uint8_t(d.task), DHCP_EVENT_BOUND);
        sim_display_address_changed();
    } else {
        send_with_retries(DHCPREQUEST, DHCP_EV_REQUEST_TIMEOUT);
    }
}

static void lose_lease()
{
    restart_discovery();
    task_send_event(uint8_t(dhcp_client.task), DHCP_EVENT_LEASE_LOST);
}

void dhcp_event(uint8_t event)
{
    DhcpClient &d = dhcp_client;
    switch (d.state) {
    case DHCP_STATE_INIT_REBOOT:
        d.state = DHCP_STATE_REBOOTING;
        d.delay = DHCP_RETRY_START;
        // The start event matches no special case in event_requesting, so it sends the first
        // request.
        event_requesting(event);
        break;
    case DHCP_STATE_REBOOTING:
        if (event == DHCP_EV_ACK)
            dhcp_probe_address();
        else
            event_requesting(event);
        break;
    case DHCP_STATE_REQUESTING:
        event_requesting(event);
        break;
    case DHCP_STATE_INIT:
        d.state = DHCP_STATE_SELECTING;
        d.delay = DHCP_RETRY_START;
        send_with_retries(DHCPDISCOVER, DHCP_EV_DISCOVER_TIMEOUT);
        break;
    case DHCP_STATE_SELECTING:
        send_with_retries(DHCPDISCOVER, DHCP_EV_DISCOVER_TIMEOUT);
        break;
    case DHCP_STATE_BOUND:
        // Only the renewal timer runs here; any other event must not re-arm it.
        if (event != DHCP_EV_RENEW_TIMER || dhcp_lease_timer(event) == 0)
            break;
        // Set before sending, so the request carries the address in the client field and not as an
        // option.
        d.state = DHCP_STATE_RENEWING;
        dhcp_send(DHCPREQUEST);
        // The first wait is half the time from T1 to T2. With 1350 s in t2 the waits are 675, 337,
        // 168 and 84 s; the next half, 42 s, is below the minimum and leads to REBINDING.
        d.t2 /= 2;
        d.countdown = d.t2;
        dhcp_lease_timer(DHCP_ARM_RENEW);
        sim_display_address_changed();
        break;
    case DHCP_STATE_RENEWING:
        if (event == DHCP_EV_RENEW_TIMER) {
            if (dhcp_lease_timer(event) == 0)
                break;
            // Half the time left before each retransmission (RFC 2131 4.4.5).
            d.t2 /= 2;
            d.countdown = d.t2;
            if (d.countdown < MIN_RETRY_SECONDS) {
                d.state = DHCP_STATE_REBINDING;
                // From here the time between T2 and the lease end is halved the same way: 450 s
                // gives waits of 225 and 112 s, then 56 s ends the lease. Rounding down and
                // stopping early mean the address is dropped before the lease expires.
                d.lease /= 2;
                d.countdown = d.lease;
                dhcp_lease_timer(DHCP_ARM_REBIND);
            } else {
                dhcp_lease_timer(DHCP_ARM_RENEW);
            }
            // Serves both branches: still RENEWING it goes to the server, just switched to
            // REBINDING it is broadcast.
            dhcp_send(DHCPREQUEST);
            sim_display_address_changed();
        } else if (event == DHCP_EV_ACK) {
            // No probe here, as the device has been using this address all along.
            start_lease();
            sim_display_address_changed();
        } else if (event == DHCP_EV_NAK) {
            lose_lease();
        }
        break;
    case DHCP_STATE_REBINDING:
        if (event == DHCP_EV_REBIND_TIMER) {
            if (dhcp_lease_timer(event) == 0)
                break;
            d.lease /= 2;
            d.countdown = d.lease;
            if (d.countdown < MIN_RETRY_SECONDS) {
                lose_lease();
            } else {
                dhcp_lease_timer(DHCP_ARM_REBIND);
                dhcp_send(DHCPREQUEST);
            }
        } else if (event == DHCP_EV_ACK) {
            // The probe's result is handled in REQUESTING. REBINDING ignores those events, and
            // with the timer stopped by the probe the client would hang.
            d.state = DHCP_STATE_REQUESTING;
            dhcp_probe_address();
        } else if (event == DHCP_EV_NAK) {
            lose_lease();
        }
        break;
    default:
        break;
    }
}

// Walks the options of a reply. False when one runs past the end or the reply sends more
// options in its sname and file fields (overload), which are not read.
static bool parse_options(const uint8_t *p, uint16_t length, DhcpReply *r)
{
    uint16_t i = 0;
    while (i < length) {
        uint8_t code = p[i];
        // Padding is a lone byte without a length, so it must be skipped before a length is read.
        if (code == OPT_PAD) {
            ++i;
            continue;
        }
        if (code == OPT_END)
            break;
        // The first half keeps the length byte itself inside the reply before the second half
        // reads it. A value may end exactly at the end, and a missing end option is accepted.
        if (i + 2u > length || i + 2u + p[i + 1] > length)
            return false;
        uint8_t n = p[i + 1];
        const uint8_t *v = p + i + 2;
        // Of an address list the last address counts.
        const uint8_t *address = n >= 4 ? v + n - 4 : nullptr;
        switch (code) {
        case OPT_SUBNET_MASK:
        case OPT_ROUTER:
        case OPT_DNS:
        case OPT_SERVER_ID:
            if (address != nullptr) {
                uint8_t *to = code == OPT_SUBNET_MASK ? r->mask
                              : code == OPT_ROUTER    ? r->router
                              : code == OPT_DNS       ? r->dns
                                                      : r->server;
                mem_copy(to, address, 4);
                bool &has = code == OPT_SUBNET_MASK ? r->has_mask
                            : code == OPT_ROUTER    ? r->has_router
                            : code == OPT_DNS       ? r->has_dns
                                                    : r->has_server;
                has = true;
            }
            break;
        case OPT_LEASE_TIME:
        case OPT_T1:
        case OPT_T2:
            if (n >= 4) {
                uint32_t value = get_be32(v);
                if (code == OPT_LEASE_TIME) {
                    r->lease = value;
                    r->has_lease = true;
                } else if (code == OPT_T1) {
                    r->t1 = value;
                    r->has_t1 = true;
                } else {
                    r->t2 = value;
                    r->has_t2 = true;
                }
            }
            break;
        case OPT_OVERLOAD:
            return false;
        case OPT_MESSAGE_TYPE:
            if (n >= 1)
                r->type = v[0];
            break;
        default:
            break;
        }
        i = uint16_t(i + 2 + n);
    }
    return true;
}

// The lease times of an ACK. Without T1 and T2 the defaults of RFC 2131 4.4.5 hold, and
// neither may lie past the lease's end: the address must not outlive its lease.
static void take_lease_times(const DhcpReply &r)
{
    DhcpClient &d = dhcp_client;
    // An ACK without a lease time leaves d.lease as it is, which in REQUESTING can be the value
    // taken from the offer.
    if (r.has_lease)
        d.lease = r.lease;
    uint32_t lease = d.lease;
    bool infinite = lease == DHCP_INFINITE;
    uint32_t t1 = r.has_t1 ? r.t1 : infinite ? DHCP_INFINITE : lease / 2;
    // Seven eighths, written as a subtraction because multiplying by 7 first could overflow 32
    // bits. 3600 s gives T1 1800 and T2 3150.
    uint32_t t2 = r.has_t2 ? r.t2 : infinite ? DHCP_INFINITE : lease - lease / 8;
    // T2 is capped before T1 is capped to it, giving T1 <= T2 <= lease. A lease of 100 s with a
    // received T1 of 200 gives T2 88 and then T1 88.
    if (!infinite && t2 > lease)
        t2 = lease;
    if (t1 > t2)
        t1 = t2;
    // Parked here as absolute times until start_lease turns them into differences.
    d.countdown = t1;
    d.t2 = t2;
}

static void take_addresses(const DhcpReply &r)
{
    // An option the server left out keeps the setting in force. These are written at the offer
    // already and again at the ACK.
    if (r.has_mask)
        mem_copy(network_params.subnet_mask, r.mask, 4);
    if (r.has_router)
        mem_copy(network_params.default_gateway, r.router, 4);
    if (r.has_dns)
        mem_copy(network_params.dns_server, r.dns, 4);
}

// Returns 1 when the reply moved the client on and 0 when it was ignored. Nothing is stored until
// the checks for the current state have passed.
int dhcp_listener(int8_t socket, uint8_t event, const uint8_t *remote_ip, uint16_t,
                  uint8_t *data, uint16_t length)
{
    DhcpClient &d = dhcp_client;
    if (socket != d.socket || event != UDP_EVENT_RXDATA || data == nullptr)
        return 0;
    // The length test comes first because the fixed fields and the cookie are read without further
    // checks. 2 marks a server's reply.
    if (length < OPTIONS || data[0] != 2 || mem_differs(data + COOKIE, MAGIC_COOKIE, 4) != 0)
        return 0;
    // On a shared link the server broadcasts replies for every client: only the answer to
    // our own last message is ours.
    if (mem_differs(data + XID, d.xid, 4) != 0 ||
        mem_differs(data + CHADDR, network_params.mac_address, 6) != 0)
        return 0;
    const uint8_t *yiaddr = data + YIADDR;
    // Once an offer is chosen, just that server may confirm or refuse it. The other states take an
    // answer from any server.
    if (d.state == DHCP_STATE_REQUESTING && mem_differs(remote_ip, d.server, 4) != 0)
        return 0;
    DhcpReply r{};
    if (!parse_options(data + OPTIONS, uint16_t(length - OPTIONS), &r))
        return 0;

    switch (d.state) {
    case DHCP_STATE_SELECTING:
        if (!r.has_server || r.type != DHCPOFFER || is_zero(yiaddr) ||
            mem_differs(yiaddr, LIMITED_BROADCAST, 4) == 0)
            return 0;
        take_addresses(r);
        if (r.has_lease)
            d.lease = r.lease;
        // Must precede dhcp_send, which copies the server and the offered address into the
        // request's options.
        mem_copy(d.server, r.server, 4);
        mem_copy(d.offered, yiaddr, 4);
        // The first acceptable offer wins: later ones arrive in REQUESTING, where an OFFER is
        // ignored.
        d.state = DHCP_STATE_REQUESTING;
        dhcp_send(DHCPREQUEST);
        d.delay = DHCP_RETRY_START;
        // Replaces the discovery timeout on the shared timer.
        dhcp_retry_timer(DHCP_RETRY_START, DHCP_EV_REQUEST_TIMEOUT);
        return 1;
    case DHCP_STATE_REQUESTING:
        // The server took its offer back (RFC 2131 3.1): discovery starts over rather
        // than asking for the address until the application gives up on DHCP.
        if (r.type == DHCPNAK) {
            dhcp_event(DHCP_EV_NAK);
            return 1;
        }
        // An ACK for an address other than the requested one is not accepted.
        if (r.type != DHCPACK || mem_differs(yiaddr, d.offered, 4) != 0)
            return 0;
        take_addresses(r);
        if (r.has_server)
            mem_copy(d.server, r.server, 4);
        take_lease_times(r);
        dhcp_probe_address();
        return 1;
    case DHCP_STATE_REBOOTING:
    case DHCP_STATE_RENEWING:
    case DHCP_STATE_REBINDING:
        if (r.type == DHCPNAK) {
            dhcp_event(DHCP_EV_NAK);
            return 1;
        }
        if (r.type != DHCPACK)
            return 0;
        // Must come before the event, since in RENEWING the ACK starts the lease at once from
        // these values.
        take_lease_times(r);
        dhcp_event(DHCP_EV_ACK);
        return 1;
    default:
        return 0;
    }
}

int dhcp_start(uint8_t task_and_flag)
{
    DhcpClient &d = dhcp_client;
    // The socket survives dhcp_stop, so a later start uses it again.
    if (d.socket < 0) {
        int8_t s = udp_get_socket(0x10, dhcp_listener,
                                  UDP_OPT_SEND_CHECKSUM | UDP_OPT_CHECK_CHECKSUM);
        if (s < 0)
            return -2;
        d.socket = s;
    }
    udp_bind(d.socket, DHCP_CLIENT_PORT);
    // Saved before the address is cleared below, or dhcp_stop would put back zeros.
    mem_copy(d.fallback_ip, network_params.ip_address, 4);
    mem_copy(d.fallback_mask, network_params.subnet_mask, 4);
    mem_copy(d.fallback_gateway, network_params.default_gateway, 4);
    if ((task_and_flag & DHCP_START_FRESH) == 0 && !is_zero(network_params.ip_address)) {
        mem_copy(d.offered, network_params.ip_address, 4);
        // The old address is out of use until a server confirms it and the probe finds it free;
        // meanwhile d.offered keeps it for the request.
        mem_fill(network_params.ip_address, 0, 4);
        d.state = DHCP_STATE_INIT_REBOOT;
    } else {
        d.state = DHCP_STATE_INIT;
    }
    d.task = char(task_and_flag & 0x7F);
    d.waiting_type = 0;
    // Nothing is sent from here. The first message leaves about 80 ticks later, when the task
    // handles this event.
    dhcp_retry_timer(DHCP_RETRY_START, DHCP_EV_START);
    return 0;
}

void dhcp_stop()
{
    DhcpClient &d = dhcp_client;
    timer_stop(DHCP_LETTER);
    // A timer message still queued, a late reply or a probe result finds STOPPED and does nothing.
    d.state = DHCP_STATE_STOPPED;
    d.waiting_type = 0;
    // The address the device had before DHCP, not one whose lease may have run out.
    mem_copy(network_params.ip_address, d.fallback_ip, 4);
    mem_copy(network_params.subnet_mask, d.fallback_mask, 4);
    mem_copy(network_params.default_gateway, d.fallback_gateway, 4);
    sim_display_address_changed();
}

void dhcp_task(TaskEntry *self)
{
    if (self->queue_handle == 0 || self->queue_handle == 0xFF)
        return;
    DhcpClient &d = dhcp_client;
    uint8_t header[MESSAGE_HEADER_LENGTH];
    while (drv_read(self->queue_handle, header, sizeof header) == sizeof header) {
        uint8_t source = header[MSG_SOURCE];
        // These messages have no content; the length field holds the event instead.
        if (source == TASK_SOURCE_TIMER || source == TASK_SOURCE_INTERRUPT) {
            if (d.state != DHCP_STATE_STOPPED)
                dhcp_event(header[MSG_LENGTH_OR_EVENT]);
            continue;
        }
        uint8_t content[255];
        // The content is read for every source, wanted or not, or the next pass would take it for
        // a header. 255 bytes hold the longest length the field can give.
        uint16_t n = drv_read(self->queue_handle, content, header[MSG_LENGTH_OR_EVENT]);
        if (source != 'A' || n < 2)
            continue;
        uint8_t code = content[0];
        bool probe = content[1] == PROBE_PARAM;
        uint8_t waiting = d.waiting_type;
        // Cleared before the resend, because dhcp_send may set it again when the server is still
        // unresolved.
        d.waiting_type = 0;
        if (code == ARP_RESOLVED) {
            if (!probe) {
                if (waiting != 0 && d.state != DHCP_STATE_STOPPED)
                    dhcp_send(waiting);
            } else {
                dhcp_event(DHCP_EV_ADDRESS_IN_USE);
            }
        } else if (code == ARP_RESOLUTION_FAILED && probe) {
            dhcp_event(DHCP_EV_ADDRESS_FREE);
        }
    }
}
