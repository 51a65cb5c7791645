#include "app/login_delay.h"

#include "kernel/task.h"
#include "kernel/text.h"
#include "net/addr_text.h"
#include "net/tcp.h"

namespace {

struct Offender {
    uint8_t ip[4];
    uint8_t failures;    // within the last minute; 0: the slot is free
    uint32_t last;       // kernel_ticks of the last failure
};

// A waiting answer, with what tells its connection from a later one on the same socket.
struct Pending {
    LoginDelayAnswer answer;  // null: the slot is free
    int8_t socket;
    uint32_t due;
    uint8_t remote_ip[4];
    uint16_t remote_port;
};

struct LoginDelay {
    Offender offenders[LOGIN_DELAY_ADDRESSES];
    Pending pending[LOGIN_DELAY_PENDING];
    uint32_t failures;
};

LoginDelay state;

bool same_ip(const uint8_t *a, const uint8_t *b) { return mem_differs(a, b, 4) == 0; }

bool still_connected(const Pending &p)
{
    const TcpSocket *s = tcp_socket(p.socket);
    return s != nullptr && s->state == TCP_STATE_ESTABLISHED && s->remote_port == p.remote_port &&
           same_ip(s->remote_ip, p.remote_ip);
}

// The offender record of `ip`: its own, a free or forgotten one, or else the one that
// failed longest ago.
Offender &offender_of(const uint8_t *ip)
{
    Offender *found = nullptr;
    Offender *oldest = &state.offenders[0];
    for (Offender &o : state.offenders) {
        if (o.failures != 0 && kernel_ticks - o.last >= LOGIN_DELAY_MEMORY_TICKS)
            o.failures = 0;
        if (o.failures != 0 && same_ip(o.ip, ip))
            return o;
        if (found == nullptr && o.failures == 0)
            found = &o;
        if (int32_t(o.last - oldest->last) < 0)
            oldest = &o;
    }
    Offender &o = found != nullptr ? *found : *oldest;
    mem_copy(o.ip, ip, 4);
    o.failures = 0;
    return o;
}

void restart_timer()
{
    bool any = false;
    uint32_t next = 0;
    for (const Pending &p : state.pending) {
        if (p.answer == nullptr)
            continue;
        if (!any || int32_t(p.due - next) < 0)
            next = p.due;
        any = true;
    }
    if (!any) {
        timer_stop(LOGIN_DELAY_TASK);
        return;
    }
    int32_t left = int32_t(next - kernel_ticks);
    timer_start(LOGIN_DELAY_TASK, uint16_t(left > 0 ? left : 1), LOGIN_DELAY_EVENT);
}

}  // namespace

uint16_t login_delay_failure(const uint8_t *ip, const char *service)
{
    ++state.failures;
    Offender &o = offender_of(ip);
    if (o.failures < 0xFF)
        ++o.failures;
    o.last = kernel_ticks;
    uint32_t ticks = LOGIN_DELAY_FIRST_TICKS;
    for (uint8_t k = 1; k < o.failures && ticks < LOGIN_DELAY_LONGEST_TICKS; ++k)
        ticks *= 2;
    if (ticks > LOGIN_DELAY_LONGEST_TICKS)
        ticks = LOGIN_DELAY_LONGEST_TICKS;
    char address[16];
    debug_print("\n\r");
    debug_print(service);
    debug_print(" login failed from ");
    ip_bin_to_text(ip, address);
    debug_print(address);
    debug_print("\n\r");
    return uint16_t(ticks);
}

bool login_delay_defer(int8_t socket, uint16_t ticks, LoginDelayAnswer answer)
{
    const TcpSocket *s = tcp_socket(socket);
    if (s == nullptr || answer == nullptr)
        return false;
    for (Pending &p : state.pending) {
        if (p.answer != nullptr && still_connected(p))
            continue;
        p.answer = answer;
        p.socket = socket;
        p.due = kernel_ticks + ticks;
        mem_copy(p.remote_ip, s->remote_ip, 4);
        p.remote_port = s->remote_port;
        restart_timer();
        return true;
    }
    return false;
}

bool login_delay_pending(int8_t socket)
{
    for (Pending &p : state.pending) {
        if (p.answer == nullptr || p.socket != socket)
            continue;
        if (still_connected(p))
            return true;
        p.answer = nullptr;  // that connection has ended
    }
    return false;
}

void login_delay_timer()
{
    for (Pending &p : state.pending) {
        if (p.answer == nullptr || int32_t(kernel_ticks - p.due) < 0)
            continue;
        LoginDelayAnswer answer = p.answer;
        p.answer = nullptr;
        if (still_connected(p))
            answer(p.socket);
    }
    restart_timer();
}

uint32_t login_delay_failures() { return state.failures; }

void login_delay_reset_state() { state = LoginDelay{}; }
