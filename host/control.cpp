#include "host/control.h"

#include "host/capture.h"
#include "host/json.h"
#include "host/monitor.h"
#include "host/main_loop.h"
#include "host/netdev.h"
#include "host/nic.h"
#include "host/port_view.h"
#include "host/startup.h"
#include "host/trace.h"
#include "host/workdir.h"
#include "kernel/heap.h"
#include "sim/hw.h"
#include "sim/sim_control.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

ControlRunInfo control_run;

namespace {
bool network_none() { return startup_network_summary() == "none"; }
}  // namespace

namespace {
struct Client {
    int fd = -1;
    std::string in;       // bytes received after the last complete line
    std::string out;      // bytes not yet written
    size_t event_bytes = 0;  // of `out`, how many belong to event lines (estimate)
    ControlSubscriptions subscriptions;
    bool closing = false;  // close once `out` is written (a line too long)
    bool waiting = false;  // its step runs: later lines wait for the step's reply
    uint64_t serial = 0;   // tells connections apart when a descriptor is used again
};

// Holds its own copy of the bytes and the tick at which the frame was queued, since the line is
// built later, in drain_frames.
struct FrameEvent {
    bool sent;
    uint64_t ticks;
    std::vector<uint8_t> bytes;
};

struct ControlState {
    int listen_fd = -1;
    std::string path;
    dev_t device = 0;  // of the socket file, so that only our own file is removed
    ino_t inode = 0;
    std::vector<Client> clients;
    std::string address;
    uint64_t frames_dropped = 0;
    int tap_id = 0;  // the frame tap on the network back-end interface; 0 = none
    uint64_t next_serial = 1;
    uint64_t step_client = 0;  // serial of the client whose step runs, or 0
    JsonValue step_id;        // that request's "id"
    bool step_has_id = false;
};
ControlState control;

// The client whose request is being handled (null for control_handle_line from a test).
Client *serving = nullptr;

// Frames may be reported from the NIC receive thread while it holds the simulator lock;
// they wait here under a lock of their own that is never held across a simulator call.
std::mutex frame_lock;
std::deque<FrameEvent> frame_queue;
// Lets control_frame return without locking or copying while no client subscribes to frames.
std::atomic<bool> frames_wanted{false};
constexpr size_t MAX_QUEUED_FRAMES = 4096;

// The default for `id` stands here because the definition further down may not repeat it.
std::string error_reply(const std::string &why, const JsonValue *id = nullptr);

std::string hex_of(const uint8_t *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string s(length * 2, '0');
    for (size_t i = 0; i < length; ++i) {
        s[2 * i] = digits[bytes[i] >> 4];
        s[2 * i + 1] = digits[bytes[i] & 15];
    }
    return s;
}

// Takes digits of either case; "4f" becomes 4, then 4 * 16 + 15 = 79. An empty string gives no
// bytes and succeeds. After a bad digit `out` may hold the bytes read so far, so use it only on
// true.
bool bytes_of_hex(const std::string &hex, std::vector<uint8_t> &out)
{
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            char c = hex[i + k];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                return false;
            v = v << 4 | d;
        }
        out.push_back(uint8_t(v));
    }
    return true;
}

std::string ports_json()
{
    std::string a = "[";
    for (int p = 0; p < 5; ++p) {
        JsonObject o;
        o.add("port", p)
            .add("levels", port_views[p].levels)
            .add("directions", port_views[p].directions)
            .add("functions", port_views[p].functions)
            .add("row", port_row_text(p));
        a += (p ? "," : "") + o.text();
    }
    return a + "]";
}

// The "id" of a request, when it is one we can echo.
void add_id(JsonObject &o, const JsonValue *id)
{
    // An id of another kind, such as an array, is left out of the reply without failing the
    // request.
    if (id == nullptr)
        return;
    if (id->kind == JsonValue::Kind::string)
        o.add("id", id->string);
    else if (id->is_integer())
        o.add("id", int64_t(id->number));
}

std::string error_reply(const std::string &why, const JsonValue *id)
{
    JsonObject o;
    add_id(o, id);
    o.add("ok", false).add("error", why);
    return o.text();
}

JsonObject ok_reply(const JsonValue *id)
{
    JsonObject o;
    add_id(o, id);
    o.add("ok", true);
    return o;
}

// A member that must be a whole number within [low, high].
bool integer_member(const JsonValue &request, const char *name, int64_t low, int64_t high,
                    int64_t &out, std::string &why)
{
    const JsonValue *v = request.member(name);
    if (v == nullptr) {
        why = std::string("missing \"") + name + "\"";
        return false;
    }
    // The range is checked on the number as parsed, before the cast, so a huge value is refused
    // instead of overflowing. `out` is written only on success.
    if (!v->is_integer() || v->number < double(low) || v->number > double(high)) {
        why = std::string("\"") + name + "\" must be a whole number from " +
              std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    out = int64_t(v->number);
    return true;
}

struct LockedStatus {
    uint16_t heap_free;
    bool initialised;
};

// Runs inside sim_run_locked, so both values belong to the same moment. The heap is asked only
// once the device is initialised; before that the reply shows 0.
void read_status(void *ctx)
{
    auto *s = static_cast<LockedStatus *>(ctx);
    s->initialised = sim_is_initialised();
    s->heap_free = s->initialised ? heap_free_bytes() : 0;
}

void request_reset(void *) { hw_reset_request(); }

// {"cmd":"info","what":WORD}: one of the monitor's read-only views.
std::string handle_info(const JsonValue &request, const JsonValue *id)
{
    const JsonValue *what = request.member("what");
    if (what == nullptr)
        return error_reply("missing \"what\" (" + monitor_known_words() + ")", id);
    if (what->kind != JsonValue::Kind::string)
        return error_reply("\"what\" must be one of " + monitor_known_words(), id);
    std::string json;
    if (!monitor_info(what->string, json))
        return error_reply("unknown info word '" + what->string + "' (" + monitor_known_words() +
                               ")", id);
    return ok_reply(id).add("what", what->string).add_raw(what->string, json).text();
}

// Time control. A reply of "" means that it comes later (a step, once its ticks ran).
std::string pause_request(const JsonValue *id)
{
    if (time_control.paused)
        return error_reply("already paused", id);
    time_pause();
    return ok_reply(id).add("paused", true).add("ticks", control_run.ticks.load()).text();
}

std::string resume_request(const JsonValue *id)
{
    if (!time_control.paused)
        return error_reply("not paused", id);
    if (time_control.step_left != 0)
        return error_reply("a step is running; resume once it has answered", id);
    time_resume();
    return ok_reply(id).add("paused", false).add("ticks", control_run.ticks.load()).text();
}

std::string step_request(const JsonValue &request, const JsonValue *id)
{
    int64_t ticks;
    std::string why;
    if (!integer_member(request, "ticks", 1, int64_t(TIME_STEP_MAX), ticks, why))
        return error_reply(why, id);
    if (!time_control.paused)
        return error_reply("not paused: a step runs only while paused", id);
    if (time_control.step_left != 0)
        return error_reply("a step is running", id);
    if (serving == nullptr)
        return error_reply("a step needs a connection to answer on", id);
    control.step_client = serving->serial;
    control.step_has_id = id != nullptr;
    control.step_id = id != nullptr ? *id : JsonValue{};
    serving->waiting = true;
    time_step(uint64_t(ticks));
    return "";
}

// {"cmd":"trace","action":"start","file":PATH} and {"cmd":"trace","action":"stop"}.
std::string trace_request(const JsonValue &request, const JsonValue *id)
{
    const JsonValue *action = request.member("action");
    if (action == nullptr || action->kind != JsonValue::Kind::string ||
        (action->string != "start" && action->string != "stop"))
        return error_reply("\"action\" must be \"start\" or \"stop\"", id);
    std::string why;
    if (action->string == "stop") {
        std::string path = trace_path();
        if (!trace_stop(why))
            return error_reply(why, id);
        return ok_reply(id).add("file", path).add("ticks", control_run.ticks.load()).text();
    }
    const JsonValue *file = request.member("file");
    if (file == nullptr || file->kind != JsonValue::Kind::string || file->string.empty())
        return error_reply("\"file\" must name the file to write", id);
    const std::string &path = file->string;
    if (trace_is_running())
        return error_reply("a trace into '" + trace_path() + "' runs already; stop it first",
                           id);
    // Opening the trace truncates it: never one of the run's own files.
    if (capture_same_file(path, host_path(FLASH_IMAGE_FILE)) ||
        capture_same_file(path, host_path(NIC_SETTING_FILE)) || capture_writes_to(path) ||
        capture_same_file(path, control.path))
        return error_reply("'" + path + "' is a file the run uses; choose another name", id);
    if (!trace_start(path, why))
        return error_reply("cannot write '" + path + "': " + why, id);
    return ok_reply(id).add("file", path).add("ticks", control_run.ticks.load()).text();
}

std::string handle_request(const JsonValue &request, ControlSubscriptions &subs)
{
    const JsonValue *id = request.member("id");
    const JsonValue *cmd = request.member("cmd");
    if (cmd == nullptr)
        return error_reply("missing \"cmd\"", id);
    if (cmd->kind != JsonValue::Kind::string)
        return error_reply("\"cmd\" must be a string", id);
    const std::string &c = cmd->string;
    std::string why;

    if (c == "ports")
        return ok_reply(id).add_raw("ports", ports_json()).text();

    if (c == "address")
        return ok_reply(id).add("address", control.address).text();

    if (c == "toggle") {
        int64_t port, bit;
        if (!integer_member(request, "port", 0, 4, port, why) ||
            !integer_member(request, "bit", 0, 31, bit, why))
            return error_reply(why, id);
        uint32_t mask = 1u << bit;
        if ((PIN_ABSENT_MASK[port] & mask) != 0)
            return error_reply("P" + std::to_string(port) + "." + std::to_string(bit) +
                                   " is not a pin of this package", id);
        if ((port_views[port].functions & mask) != 0)
            return error_reply("P" + std::to_string(port) + "." + std::to_string(bit) +
                                   " is assigned to a peripheral function", id);
        if ((port_views[port].directions & mask) != 0)
            return error_reply("P" + std::to_string(port) + "." + std::to_string(bit) +
                                   " is an output", id);
        // The window's toggle names the pin by its column: column 0 is bit 31.
        uint8_t p = uint8_t(port);
        uint8_t column = uint8_t(31 - bit);
        SimArgs args{&p, &column, 0};
        sim_control(SIM_PIN_TOGGLE, &args);
        return ok_reply(id).text();
    }

    if (c == "inject") {
        const JsonValue *frame = request.member("frame");
        if (frame == nullptr)
            return error_reply("missing \"frame\"", id);
        std::vector<uint8_t> bytes;
        if (frame->kind != JsonValue::Kind::string || !bytes_of_hex(frame->string, bytes))
            return error_reply("\"frame\" must be a string of hex digit pairs", id);
        if (bytes.size() < 14 || bytes.size() > NIC_MAX_INJECTED_FRAME)
            return error_reply("a frame has 14 to " + std::to_string(NIC_MAX_INJECTED_FRAME) +
                                   " bytes, not " + std::to_string(bytes.size()), id);
        NetCounters before = netdev_counters();
        // While time stands the frame waits for the device like a received one.
        bool held = netdev_holding();
        nic_inject_frame(bytes.data(), uint16_t(bytes.size()));
        bool accepted = netdev_counters().frames_accepted != before.frames_accepted;
        JsonObject reply = ok_reply(id);
        reply.add("accepted", accepted);
        if (held)
            reply.add("held", true);
        return reply.text();
    }

    if (c == "save") {
        int32_t result = sim_control(SIM_SAVE, nullptr);
        (void)result;
        return ok_reply(id).text();
    }

    if (c == "reset") {
        sim_run_locked(request_reset, nullptr);
        return ok_reply(id).text();
    }

    if (c == "pause")
        return pause_request(id);
    if (c == "resume")
        return resume_request(id);
    if (c == "step")
        return step_request(request, id);
    if (c == "trace")
        return trace_request(request, id);

    if (c == "quit") {
        control_run.quit_requested = true;
        return ok_reply(id).text();
    }

    if (c == "subscribe") {
        const JsonValue *events = request.member("events");
        if (events == nullptr)
            return error_reply("missing \"events\"", id);
        if (events->kind != JsonValue::Kind::array)
            return error_reply("\"events\" must be an array of names", id);
        ControlSubscriptions wanted;
        for (const JsonValue &e : events->array) {
            if (e.kind != JsonValue::Kind::string)
                return error_reply("\"events\" must be an array of names", id);
            if (e.string == "ports")
                wanted.ports = true;
            else if (e.string == "address")
                wanted.address = true;
            else if (e.string == "frames")
                wanted.frames = true;
            else
                return error_reply("unknown event '" + e.string +
                                       "' (ports, address, frames)", id);
        }
        subs = wanted;
        return ok_reply(id).text();
    }

    if (c == "info")
        return handle_info(request, id);

    if (c == "status") {
        LockedStatus s{};
        sim_run_locked(read_status, &s);
        return ok_reply(id)
            .add("ticks", control_run.ticks.load())
            .add("sim_time_ms", control_run.ticks.load() * TICK_PERIOD_MS)
            // The start-up block's words: a bridge with no interface chosen is no network.
            .add("backend", network_none() ? std::string("none") : netdev_kind())
            .add("backend_description",
                 network_none() ? std::string("none") : netdev_description())
            .add("backend_open", netdev_is_open())
            .add("heap_free", uint32_t(s.heap_free))
            .add("clients", uint32_t(control.clients.size()))
            .add("paused", time_control.paused)
            .add("held_frames", netdev_held_counters().waiting)
            .add("held_frames_dropped", netdev_held_counters().dropped)
            .text();
    }

    return error_reply("unknown command '" + c + "'", id);
}

// May be called again on a closed client. It does not remove the entry, since callers still hold a
// reference to it.
void close_client(Client &c)
{
    if (c.fd >= 0)
        ::close(c.fd);
    c.fd = -1;
}

// Appends a line for the client; event lines are dropped when the client has not read
// the ones before, replies only when it has stopped reading altogether.
void queue_line(Client &c, const std::string &line, bool is_event)
{
    if (c.fd < 0)
        return;
    // Tested before the line is added, so one line may carry the backlog past the limit; after
    // that, events are skipped until the client reads.
    if (is_event && c.event_bytes > CONTROL_MAX_EVENT_BACKLOG)
        return;
    // The extra byte is the newline. Past this limit the client is disconnected, whether the line
    // is a reply or an event.
    if (c.out.size() + line.size() + 1 > CONTROL_MAX_BACKLOG) {
        close_client(c);
        return;
    }
    c.out += line;
    c.out += '\n';
    if (is_event)
        c.event_bytes += line.size() + 1;
}

void flush_client(Client &c)
{
    while (c.fd >= 0 && !c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out.erase(0, size_t(n));
            c.event_bytes = c.event_bytes > size_t(n) ? c.event_bytes - size_t(n) : 0;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            close_client(c);
        }
    }
    if (c.fd >= 0 && c.out.empty() && c.closing) {
        // What the client sent after the line that ended it is dropped unread first: a
        // socket closed with input waiting resets the connection, and the client's read
        // would fail after the reason instead of ending.
        char sink[16384];
        for (size_t dropped = 0; dropped < CONTROL_MAX_BACKLOG;) {
            ssize_t n = ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            dropped += size_t(n);
        }
        close_client(c);
    }
}

// `kind` points to the subscription flag to test, so one loop serves all three event types.
void broadcast_event(const std::string &line, bool ControlSubscriptions::*kind)
{
    for (Client &c : control.clients)
        if (c.subscriptions.*kind)
            queue_line(c, line, true);
}

// Runs at the end of each round, so frames start to be queued only after the round in which a
// client subscribed.
void update_frames_wanted()
{
    bool any = false;
    for (const Client &c : control.clients)
        any |= c.fd >= 0 && c.subscriptions.frames;
    frames_wanted.store(any);
}

void drain_frames()
{
    std::deque<FrameEvent> taken;
    uint64_t dropped;
    {
        std::lock_guard<std::mutex> hold(frame_lock);
        // Swapping keeps the lock short: the JSON is built and queued after it is released, and a
        // thread reporting a frame does not wait for that.
        taken.swap(frame_queue);
        dropped = control.frames_dropped;
        control.frames_dropped = 0;
    }
    for (const FrameEvent &f : taken) {
        JsonObject o;
        o.add("event", "frame")
            .add("dir", f.sent ? "tx" : "rx")
            .add("ticks", f.ticks)
            .add("time_ms", f.ticks * TICK_PERIOD_MS)
            .add("length", uint64_t(f.bytes.size()))
            .add("frame", hex_of(f.bytes.data(), f.bytes.size()));
        broadcast_event(o.text(), &ControlSubscriptions::frames);
    }
    // Frames are dropped only while the queue is full, so the lost ones came after those just sent
    // and the count stands in the right place.
    if (dropped != 0) {
        JsonObject o;
        o.add("event", "frames_dropped").add("count", dropped);
        broadcast_event(o.text(), &ControlSubscriptions::frames);
    }
}

void accept_clients()
{
    while (true) {
        int fd = ::accept4(control.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (control.clients.size() >= size_t(CONTROL_MAX_CLIENTS)) {
            std::string line = error_reply("too many control connections") + "\n";
            (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        Client c;
        c.fd = fd;
        c.serial = control.next_serial++;
        control.clients.push_back(std::move(c));
    }
}

// Answers the complete lines the client has sent, up to a request whose reply comes later.
void serve_lines(Client &c)
{
    size_t start = 0;
    for (size_t nl; !c.waiting && (nl = c.in.find('\n', start)) != std::string::npos;
         start = nl + 1) {
        std::string line = c.in.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        serving = &c;
        std::string reply = control_handle_line(line, c.subscriptions);
        serving = nullptr;
        if (!reply.empty())
            queue_line(c, reply, false);
        if (c.fd < 0)
            return;
    }
    c.in.erase(0, start);
}

void read_client(Client &c)
{
    char buf[16384];
    while (c.fd >= 0 && !c.closing) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            // The peer closed its side: what it asked for before is still answered.
            c.closing = true;
            break;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                close_client(c);
            break;
        }
        c.in.append(buf, size_t(n));
        serve_lines(c);
        if (c.fd < 0)
            return;
        size_t last_nl = c.in.rfind('\n');
        size_t partial = last_nl == std::string::npos ? c.in.size() : c.in.size() - last_nl - 1;
        if (partial > CONTROL_MAX_LINE || c.in.size() > CONTROL_MAX_BACKLOG) {
            queue_line(c, error_reply(partial > CONTROL_MAX_LINE
                                          ? "request line longer than " +
                                                std::to_string(CONTROL_MAX_LINE) + " bytes"
                                          : "more than " + std::to_string(CONTROL_MAX_BACKLOG) +
                                                " bytes of requests wait for a step's reply"),
                       false);
            c.in.clear();
            c.closing = true;
        }
    }
}
}  // namespace

std::string control_handle_line(const std::string &line, ControlSubscriptions &subscriptions)
{
    JsonValue request;
    std::string why;
    if (!json_parse(line, request, why, JsonNames::unique)) {
        // A repeated key leaves it open which value was meant: nothing runs. The id is
        // still echoed when it is not the repeated name itself.
        JsonValue lenient;
        std::string ignored;
        if (why.rfind("repeated name ", 0) == 0 && json_parse(line, lenient, ignored)) {
            bool id_repeated = why.rfind("repeated name \"id\"", 0) == 0;
            return error_reply("refused: " + why + " (a request names each key once)",
                               id_repeated ? nullptr : lenient.member("id"));
        }
        return error_reply("not JSON: " + why);
    }
    if (request.kind != JsonValue::Kind::object)
        return error_reply("a request is a JSON object");
    return handle_request(request, subscriptions);
}

const std::string &control_address_text() { return control.address; }

bool control_open(const std::string &path, std::string &error)
{
    sockaddr_un addr{};
    // The path must leave room for its terminating zero, hence >=; with a 108-byte field the
    // longest path has 107 bytes.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "the socket path must have 1 to " + std::to_string(sizeof addr.sun_path - 1) +
                " bytes";
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    struct stat st{};
    // lstat does not follow a symbolic link, so a link at this path is refused as not a socket,
    // wherever it points.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = "it exists and is not a socket";
            return false;
        }
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 &&
                    ::connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        // Kept before close can change it. If the probe socket could not be made, this holds that
        // error and the file is left in place.
        int why = errno;
        if (probe >= 0)
            ::close(probe);
        if (live) {
            error = "another run is listening on it";
            return false;
        }
        // Only a refused connection shows that nobody listens. Other errors, such as missing
        // permission, prove nothing, so the file is not removed.
        if (why != ECONNREFUSED) {
            error = std::string("it exists and cannot be checked: ") + std::strerror(why);
            return false;
        }
        // A socket left by a run that was killed: nobody listens on it any more.
        if (::unlink(path.c_str()) != 0) {
            error = std::string("cannot remove the stale socket: ") + std::strerror(errno);
            return false;
        }
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // The socket gives control over the device: only its owner may connect.
    mode_t old_mask = ::umask(0177);
    // bind creates the file under the current umask: 0777 without 0177 is 0600, so it is never
    // open to others, even before the chmod. The mask applies to the whole process and is put back
    // at once.
    int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0 || ::listen(fd, 8) != 0) {
        error = std::strerror(bound != 0 ? bind_errno : errno);
        ::close(fd);
        return false;
    }
    ::chmod(path.c_str(), 0600);
    // Remembers which file was created, for the check in control_close.
    if (::lstat(path.c_str(), &st) == 0) {
        control.device = st.st_dev;
        control.inode = st.st_ino;
    }
    // Stored only after the steps that can fail, so a failed open does not count as open.
    control.listen_fd = fd;
    control.path = path;
    control.tap_id = netdev_tap_add(
        [](bool sent, const uint8_t *frame, uint32_t length) { control_frame(sent, frame, length); });
    return true;
}

bool control_is_open() { return control.listen_fd >= 0; }

bool control_watches_ports()
{
    for (const Client &c : control.clients)
        if (c.fd >= 0 && c.subscriptions.ports)
            return true;
    return false;
}

// May be called with nothing open. Each client gets one last attempt to receive its pending
// output, without waiting for a slow reader.
void control_close()
{
    for (Client &c : control.clients) {
        flush_client(c);
        close_client(c);
    }
    control.clients.clear();
    frames_wanted.store(false);
    if (control.tap_id != 0) {
        netdev_tap_remove(control.tap_id);
        control.tap_id = 0;
    }
    if (control.listen_fd >= 0) {
        ::close(control.listen_fd);
        control.listen_fd = -1;
        struct stat st{};
        // Removes the path only if it still names the socket made here; another run may have put
        // its own there since.
        if (::lstat(control.path.c_str(), &st) == 0 && st.st_dev == control.device &&
            st.st_ino == control.inode)
            ::unlink(control.path.c_str());
    }
    control.path.clear();
}

void control_poll(std::chrono::milliseconds wait)
{
    if (control.listen_fd < 0)
        return;
    drain_frames();
    std::vector<pollfd> fds;
    fds.push_back({control.listen_fd, POLLIN, 0});
    for (const Client &c : control.clients)
        fds.push_back({c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    int timeout = int(std::max<int64_t>(0, wait.count()));
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
        return;
    if (fds[0].revents & POLLIN)
        accept_clients();
    for (Client &c : control.clients) {
        read_client(c);
        // Lines that waited for a step's reply.
        if (c.fd >= 0 && !c.waiting && !c.in.empty())
            serve_lines(c);
        flush_client(c);
    }
    std::erase_if(control.clients, [](const Client &c) { return c.fd < 0; });
    update_frames_wanted();
}

void control_step_finished(bool completed)
{
    uint64_t serial = control.step_client;
    control.step_client = 0;
    for (Client &c : control.clients) {
        if (c.fd < 0 || c.serial != serial)
            continue;
        const JsonValue *id = control.step_has_id ? &control.step_id : nullptr;
        uint64_t ticks = control_run.ticks.load();
        queue_line(c,
                   completed ? ok_reply(id).add("ticks", ticks).text()
                             : error_reply("the run ended after " + std::to_string(ticks) +
                                               " ticks, before the step's last tick", id),
                   false);
        c.waiting = false;
        flush_client(c);
    }
}

bool control_wait(int extra_fd, std::chrono::milliseconds wait)
{
    // Frames a request's own work sent (an inject's reply) wait for the next poll: no sleep
    // before it.
    {
        std::lock_guard<std::mutex> hold(frame_lock);
        if (!frame_queue.empty())
            return true;
    }
    std::vector<pollfd> fds;
    if (extra_fd >= 0)
        fds.push_back({extra_fd, POLLIN, 0});
    if (control.listen_fd >= 0) {
        fds.push_back({control.listen_fd, POLLIN, 0});
        for (const Client &c : control.clients)
            if (c.fd >= 0)
                fds.push_back({c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    }
    int timeout = int(std::max<int64_t>(0, wait.count()));
    return ::poll(fds.data(), fds.size(), timeout) != 0;
}

void control_ports_changed()
{
    if (control.listen_fd < 0)
        return;
    JsonObject o;
    o.add("event", "ports").add("ticks", control_run.ticks.load()).add_raw("ports", ports_json());
    broadcast_event(o.text(), &ControlSubscriptions::ports);
}

void control_address_changed(const char *text)
{
    // Stored even without a socket, so that a later "address" request finds the current text.
    control.address = text;
    if (control.listen_fd < 0)
        return;
    JsonObject o;
    o.add("event", "address").add("ticks", control_run.ticks.load()).add("address", control.address);
    broadcast_event(o.text(), &ControlSubscriptions::address);
}

void control_frame(bool sent, const uint8_t *bytes, uint32_t length)
{
    if (!frames_wanted.load(std::memory_order_relaxed) || bytes == nullptr)
        return;
    std::lock_guard<std::mutex> hold(frame_lock);
    if (frame_queue.size() >= MAX_QUEUED_FRAMES) {
        ++control.frames_dropped;
        return;
    }
    frame_queue.push_back(FrameEvent{sent, control_run.ticks.load(), {bytes, bytes + length}});
    // A main loop asleep over idle ticks wakes to pass it on.
    if (frame_queue.size() == 1)
        netdev_wake_main_loop();
}

void control_reset_state()
{
    control_close();
    control = ControlState{};
    control_run.ticks.store(0);
    control_run.quit_requested = false;
    serving = nullptr;
    std::lock_guard<std::mutex> hold(frame_lock);
    frame_queue.clear();
}
