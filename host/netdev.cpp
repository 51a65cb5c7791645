#include "host/netdev.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

#include "host/nic.h"
#include "sim/sim_control.h"

std::atomic<int32_t> lan_rx_activity{0};
std::atomic<int32_t> lan_tx_activity{0};

namespace {
constexpr auto DELIVERY_LOCK_SLICE = std::chrono::milliseconds(1);

struct NetTapEntry {
    int id;
    NetTap tap;
};

struct HeldFrame {
    std::vector<uint8_t> bytes;
    bool delivered;  // from a receive thread (counted as delivered when released)
};

struct NetDev {
    std::unique_ptr<NetBackend> backend;  // main thread
    bool held = false;                    // suspended: the back end stays closed
    bool reopen = false;                  // ... and opens when the suspension ends
    std::mutex taps_lock;                 // taps are called from the device's thread
    std::vector<NetTapEntry> taps;
    std::atomic<size_t> tap_count{0};     // taps.size(), read without the lock
    int next_tap_id = 1;
    std::atomic<uint64_t> delivered{0}, accepted{0};
    std::atomic<bool> hold{false};        // set and cleared on the main thread
    // Frames that come before this moment pass while a hold is set (steady clock, ns).
    std::atomic<int64_t> hold_from{INT64_MIN};
    std::mutex held_lock;                 // the two below
    std::deque<HeldFrame> held_frames;
    uint64_t held_dropped = 0;
    int held_wake_fd = -1;
    // The main loop's sleep over quiet ticks (netdev_hold_quiet); under the simulator lock.
    struct {
        bool open = false;
        uint64_t left = 0;       // quiet ticks not yet run
        int64_t period_ns = 0;
        void (*run_tick)() = nullptr;
        uint64_t ran = 0;        // run by receive threads
        // The main loop's plan: it sleeps over `sleep` ticks, beyond the quiet ones over
        // ticks whose work nobody sees (with the pins watched or not).
        bool planned = false;
        uint64_t sleep = 0;
        bool pins_watched = true;
    } quiet;
};
NetDev net;

void take_lock_for_main_thread()
{
    while (!sim_control_acquire(DELIVERY_LOCK_SLICE)) {
    }
}

void signal_held_wake()
{
    if (net.held_wake_fd >= 0) {
        uint64_t one = 1;
        (void)!::write(net.held_wake_fd, &one, sizeof one);
    }
}

int64_t steady_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether a frame that comes now waits (a hold is set and its moment has come). One that
// passes may have to wake the main loop, as the device's plans may change with it: `wake`
// is set then (the caller decides once the frame is in, off the reply's way). With the
// simulator lock held (`locked`) the quiet ticks that fell due run first, here.
bool frame_waits(bool locked, bool &wake)
{
    if (!net.hold.load())
        return false;
    int64_t now = steady_now_ns();
    if (locked && net.quiet.open) {
        // Only counting ticks: the frame meets the device as if each had run in its time.
        while (net.quiet.left != 0 && now >= net.hold_from.load()) {
            net.quiet.run_tick();
            --net.quiet.left;
            ++net.quiet.ran;
            net.hold_from.store(net.hold_from.load() + net.quiet.period_ns);
        }
    }
    if (now >= net.hold_from.load())
        return true;
    wake = true;
    return false;
}

void hold_frame(const uint8_t *frame, uint16_t length, bool delivered)
{
    std::lock_guard<std::mutex> hold(net.held_lock);
    if (net.held_frames.size() >= NETDEV_MAX_HELD_FRAMES) {
        ++net.held_dropped;
        return;
    }
    net.held_frames.push_back(HeldFrame{{frame, frame + length}, delivered});
    signal_held_wake();
}

void tap_all(bool sent, const uint8_t *frame, uint32_t length)
{
    // Most runs have no tap: no lock and no call then, on every frame.
    if (net.tap_count.load(std::memory_order_acquire) == 0)
        return;
    std::lock_guard<std::mutex> hold(net.taps_lock);
    for (const NetTapEntry &t : net.taps)
        t.tap(sent, frame, length);
}

// SIM_FRAME_INPUT, under a lock taken by the caller or by sim_control, and what an
// accepted frame means for the indicators.
bool frame_input(const uint8_t *frame, uint16_t length, bool held)
{
    SimArgs input{&length, const_cast<uint8_t *>(frame), 0};
    if (held)
        sim_control_held(SIM_FRAME_INPUT, &input);
    else
        sim_control(SIM_FRAME_INPUT, &input);
    if (input.result == 0)
        return false;
    lan_rx_activity.store(2);
    net.accepted.fetch_add(1);
    return true;
}
}  // namespace

void netdev_attach(std::unique_ptr<NetBackend> backend)
{
    if (net.backend)
        net.backend->close();
    net.backend = std::move(backend);
    net.reopen = false;
}

NetBackend *netdev_backend() { return net.backend.get(); }

std::string netdev_kind() { return net.backend ? net.backend->kind() : "none"; }

std::string netdev_description()
{
    return net.backend ? net.backend->description() : "no network";
}

bool netdev_is_open() { return net.backend && net.backend->is_open(); }

std::vector<std::string> netdev_reach_lines()
{
    if (!netdev_is_open())
        return {};
    return net.backend->reach_lines();
}

void netdev_device_announced(const char *address_text)
{
    if (!net.backend || address_text == nullptr)
        return;
    const char *end = std::strchr(address_text, ' ');
    std::string ip = end != nullptr ? std::string(address_text, end) : std::string(address_text);
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) == 1)
        net.backend->device_announced(ntohl(a.s_addr));
}

void netdev_suspend()
{
    if (net.held)
        return;
    net.held = true;
    net.reopen = netdev_is_open();
    if (net.reopen)
        net.backend->close();
}

void netdev_resume()
{
    if (!net.held)
        return;
    net.held = false;
    bool reopen = net.reopen;
    net.reopen = false;
    if (reopen && net.backend)
        net.backend->open();
}

bool netdev_suspended() { return net.held; }

void netdev_shutdown()
{
    if (net.backend)
        net.backend->close();
    net.backend.reset();
    net.held = false;
    net.reopen = false;
}

void netdev_controller_started()
{
    // A controller started during a playback (a device restart) waits for its end, so
    // that live frames do not mix with the played ones.
    if (net.held) {
        net.reopen = true;
        return;
    }
    if (net.backend)
        net.backend->open();
}

void netdev_frame_sent(const uint8_t *frame, uint16_t length)
{
    if (frame == nullptr || length == 0)
        return;
    tap_all(true, frame, length);
    if (!netdev_is_open())
        return;
    nic_sending.store(true);
    lan_tx_activity.store(2);
    net.backend->send(frame, length);
    nic_sending.store(false);
}

void netdev_frames_flush()
{
    if (net.backend)
        net.backend->flush();
}

void netdev_frame_received(const uint8_t *frame, uint16_t length)
{
    tap_all(false, frame, length);
}

int netdev_tap_add(NetTap tap)
{
    std::lock_guard<std::mutex> hold(net.taps_lock);
    int id = net.next_tap_id++;
    net.taps.push_back({id, std::move(tap)});
    net.tap_count.store(net.taps.size(), std::memory_order_release);
    return id;
}

void netdev_tap_remove(int id)
{
    std::lock_guard<std::mutex> hold(net.taps_lock);
    std::erase_if(net.taps, [id](const NetTapEntry &t) { return t.id == id; });
    net.tap_count.store(net.taps.size(), std::memory_order_release);
}

void nic_inject_frame(const uint8_t *bytes, uint16_t length)
{
    if (bytes == nullptr || length > NIC_MAX_INJECTED_FRAME)
        return;
    bool wake = false;
    if (frame_waits(false, wake)) {
        hold_frame(bytes, length, false);
        return;
    }
    frame_input(bytes, length, false);
    if (wake)
        signal_held_wake();
}

uint64_t netdev_hold_quiet(std::chrono::steady_clock::time_point first, uint64_t limit,
                           std::chrono::nanoseconds period, void (*run_tick)(),
                           uint64_t idle_limit, bool pins_watched)
{
    netdev_held_wake_fd();
    net.hold_from.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(first.time_since_epoch()).count());
    net.hold.store(true);
    // The look and the opening in one hold of the lock: no frame changes the device between.
    take_lock_for_main_thread();
    uint64_t count = std::min<uint64_t>(sim_quiet_ticks_held(), limit);
    uint64_t sleep = count;
    // Ticks whose work is not seen outside: the loop runs them when it wakes, so a frame
    // that comes once one of them fell due waits for it.
    if (idle_limit > count)
        sleep = std::max(count, std::min<uint64_t>({sim_idle_ticks_held(pins_watched),
                                                    idle_limit, limit}));
    net.quiet.open = count != 0;
    net.quiet.planned = sleep != 0;
    net.quiet.sleep = sleep;
    net.quiet.pins_watched = pins_watched;
    net.quiet.left = count;
    net.quiet.period_ns = period.count();
    net.quiet.run_tick = run_tick;
    net.quiet.ran = 0;
    sim_control_release();
    return sleep;
}

void netdev_wake_main_loop() { signal_held_wake(); }

uint64_t netdev_quiet_end()
{
    take_lock_for_main_thread();
    net.quiet.open = net.quiet.planned = false;
    uint64_t ran = net.quiet.ran;
    net.quiet.ran = 0;
    net.quiet.left = 0;
    sim_control_release();
    return ran;
}

void netdev_hold() { netdev_hold_from(std::chrono::steady_clock::time_point::min()); }

void netdev_hold_from(std::chrono::steady_clock::time_point from)
{
    netdev_held_wake_fd();
    net.hold_from.store(from == std::chrono::steady_clock::time_point::min()
                            ? INT64_MIN
                            : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  from.time_since_epoch())
                                  .count());
    net.hold.store(true);
    // A receive thread in the middle of a burst delivers until it gives the lock back;
    // once the lock is had here, every later delivery finds the hold.
    take_lock_for_main_thread();
    net.quiet.open = net.quiet.planned = false;
    sim_control_release();
}

void netdev_release(bool deliver)
{
    if (!net.hold.load())
        return;
    // Under one hold of the lock, so that no frame that comes later overtakes a held one.
    take_lock_for_main_thread();
    net.hold.store(false);
    net.quiet.open = net.quiet.planned = false;
    std::deque<HeldFrame> taken;
    {
        std::lock_guard<std::mutex> hold(net.held_lock);
        taken.swap(net.held_frames);
        uint64_t count;
        if (net.held_wake_fd >= 0)
            (void)!::read(net.held_wake_fd, &count, sizeof count);
    }
    for (const HeldFrame &f : taken) {
        if (!deliver)
            break;
        if (f.delivered)
            net.delivered.fetch_add(1);
        frame_input(f.bytes.data(), uint16_t(f.bytes.size()), true);
    }
    sim_control_release();
}

bool netdev_holding() { return net.hold.load(); }

int netdev_held_wake_fd()
{
    std::lock_guard<std::mutex> hold(net.held_lock);
    if (net.held_wake_fd < 0)
        net.held_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return net.held_wake_fd;
}

NetHeldCounters netdev_held_counters()
{
    std::lock_guard<std::mutex> hold(net.held_lock);
    return NetHeldCounters{net.held_frames.size(), net.held_dropped};
}

NetDelivery::NetDelivery(const std::atomic<bool> &stop) : stop_(stop) {}

NetDelivery::~NetDelivery() { release(); }

NetDelivery::Result NetDelivery::deliver(const uint8_t *frame, uint16_t length,
                                         uint16_t max_length)
{
    if (frame == nullptr || length > max_length)
        return Result::refused;
    // In short slices, so that a stop is never missed while another command runs.
    while (!holding_) {
        if (stop_.load())
            return Result::stopped;
        holding_ = sim_control_acquire(DELIVERY_LOCK_SLICE);
    }
    // Checked with the lock held: the main thread sets the hold and then takes the lock.
    bool wake = false;
    if (frame_waits(true, wake)) {
        hold_frame(frame, length, true);
        return Result::accepted;
    }
    net.delivered.fetch_add(1);
    bool accepted = frame_input(frame, length, true);
    // The main loop sleeps on while the device is still quiet, and idle beyond, for as long
    // as it planned (the frame may have given the TCP poll a connection); otherwise it wakes
    // to plan again.
    if (wake && net.quiet.planned) {
        uint64_t quiet = sim_quiet_ticks_held();
        uint64_t idle = net.quiet.sleep > net.quiet.left + net.quiet.ran
                            ? sim_idle_ticks_held(net.quiet.pins_watched)
                            : quiet;
        if (quiet >= net.quiet.left && idle >= net.quiet.sleep - net.quiet.ran)
            wake = false;
        else
            net.quiet.left = std::min(quiet, net.quiet.left);
    }
    if (wake)
        signal_held_wake();
    return accepted ? Result::accepted : Result::refused;
}

void NetDelivery::release()
{
    if (holding_)
        sim_control_release();
    holding_ = false;
}

NetCounters netdev_counters() { return NetCounters{net.delivered.load(), net.accepted.load()}; }

void netdev_reset_state()
{
    netdev_shutdown();
    net.hold.store(false);
    net.quiet.open = net.quiet.planned = false;
    {
        std::lock_guard<std::mutex> hold(net.held_lock);
        net.held_frames.clear();
        net.held_dropped = 0;
    }
    net.delivered.store(0);
    net.accepted.store(0);
    lan_rx_activity.store(0);
    lan_tx_activity.store(0);
    nic_sending.store(false);
}
