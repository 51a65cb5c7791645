// The delay before a failed login is answered, shared by the Telnet menu and the FTP
// server: 1 s, doubling with every further failure from the same address within a minute,
// so that guessing passwords over a fresh connection each time gets slower and slower.
//
// The answer waits on the maintenance task's timer ('m', otherwise unused), never in a
// blocking wait: the servers, and every other session, go on meanwhile. The failed logins
// are counted for the statistics and told to the debug output.
#pragma once

#include <cstdint>

constexpr uint16_t LOGIN_DELAY_FIRST_TICKS = 20;    // 1 s
constexpr uint16_t LOGIN_DELAY_LONGEST_TICKS = 640; // 32 s
constexpr uint32_t LOGIN_DELAY_MEMORY_TICKS = 1200; // a minute without failure forgets them
constexpr uint8_t LOGIN_DELAY_ADDRESSES = 8;        // addresses remembered at once
constexpr uint8_t LOGIN_DELAY_PENDING = 4;          // answers waiting at once
constexpr uint8_t LOGIN_DELAY_TASK = 'm';
constexpr uint8_t LOGIN_DELAY_EVENT = 1;

// Sends the refusal of a login once its delay is over; the socket's connection is still the
// one that failed.
using LoginDelayAnswer = void (*)(int8_t socket);

// Counts a failed login from `ip` (`service` names it in the debug output) and returns the
// ticks to wait before answering it.
uint16_t login_delay_failure(const uint8_t *ip, const char *service);
// Holds the answer of `socket`'s connection for `ticks`; false when no room is left (then
// the caller answers at once). A connection that ends meanwhile gets no answer.
bool login_delay_defer(int8_t socket, uint16_t ticks, LoginDelayAnswer answer);
// Whether an answer for `socket`'s current connection is still waiting.
bool login_delay_pending(int8_t socket);
// The timer of LOGIN_DELAY_TASK expired: the due answers go out.
void login_delay_timer();
// Failed logins since start.
uint32_t login_delay_failures();

void login_delay_reset_state();
