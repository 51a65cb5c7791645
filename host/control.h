// The control socket (--control PATH): scripts drive and watch the running device over a
// Unix-domain stream socket, one JSON object per line each way. Requests are served on the
// main thread between ticks, so they never race the firmware; each command is a thin layer
// over the simulator control interface and the main loop.
//
// Requests: {"cmd":"ports"}, {"cmd":"toggle","port":P,"bit":B}, {"cmd":"address"},
// {"cmd":"inject","frame":"<hex>"}, {"cmd":"save"}, {"cmd":"reset"}, {"cmd":"quit"},
// {"cmd":"subscribe","events":["ports","address","frames"]}, {"cmd":"status"},
// {"cmd":"info","what":WORD} (host/monitor.h), {"cmd":"pause"}, {"cmd":"resume"},
// {"cmd":"step","ticks":N} (answered once the ticks ran; the client's later lines wait for
// that reply), {"cmd":"trace","action":"start","file":PATH}, {"cmd":"trace","action":"stop"}. An "id" member (string or whole number) is echoed in the reply. Replies
// carry "ok":true or "ok":false with an "error" text; event lines carry "event". A request
// that repeats a key is refused and nothing of it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

constexpr size_t CONTROL_MAX_LINE = 65536;          // a longer request closes the connection
constexpr size_t CONTROL_MAX_EVENT_BACKLOG = 1 << 20;  // unread event bytes kept per client
constexpr size_t CONTROL_MAX_BACKLOG = 4 << 20;     // unread bytes in all; then it is closed
constexpr int CONTROL_MAX_CLIENTS = 16;

// What the main loop tells the control socket about the run.
struct ControlRunInfo {
    std::atomic<uint64_t> ticks{0};  // ticks run so far (read by frame reports on any thread)
    bool quit_requested = false;     // set by "quit"; the loop ends the run normally
};
extern ControlRunInfo control_run;

// Creates the socket (mode 0600). A PATH that exists is taken over only when it is a
// socket nobody listens on (left by a run that was killed). False with a one-line reason.
bool control_open(const std::string &path, std::string &error);
bool control_is_open();
// Whether a connection has subscribed to the ports' changes (it sees them as they come).
bool control_watches_ports();
// Closes every connection and removes the socket file.
void control_close();

// Serves whatever the clients have sent, waiting up to `wait` for something to arrive
// (zero: only what is there now). Main thread only.
void control_poll(std::chrono::milliseconds wait);
// Waits up to `wait` until a client connects, sends or can take what waits for it, or
// `extra_fd` (when not -1) becomes readable; serves nothing, and waits not at all while
// frames wait to go to their subscribers. Without a socket it waits for `extra_fd` alone.
// True when something came (or a signal ended the wait). Main thread.
bool control_wait(int extra_fd, std::chrono::milliseconds wait);

// The step a client asked for has run its ticks (or the run ended first: `completed`
// false): its reply goes out, and the lines it sent meanwhile are served. Main thread.
void control_step_finished(bool completed);

// Event sources. control_ports_changed and control_address_changed are called on the
// main thread after each display stream; control_frame may be called from any thread.
void control_ports_changed();
void control_address_changed(const char *text);
void control_frame(bool sent, const uint8_t *bytes, uint32_t length);

// One request line as a connection with these subscriptions would get it answered
// (for tests and for the socket): the reply line without its newline.
struct ControlSubscriptions {
    bool ports = false;
    bool address = false;
    bool frames = false;
};
std::string control_handle_line(const std::string &line, ControlSubscriptions &subscriptions);

// The last address text of the display stream ("" before the first).
const std::string &control_address_text();

void control_reset_state();
