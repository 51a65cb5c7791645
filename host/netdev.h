// The frame back-end interface: what the simulated Ethernet controller is wired to. The
// controller hands every frame it transmits to the attached back end (the libpcap bridge,
// the user-mode network), and every received frame enters the device through one
// injection path with the controller's rules. Taps (the --capture file, the control
// socket) see every frame the device takes in or sends, whatever the back end.
//
// Threads: attach, suspend and resume on the main thread (or inside a simulator command);
// sends come from whichever thread runs the device; a back end's receive thread delivers
// through NetDelivery.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Set to 2 for each frame the controller accepted / each frame handed to the back end;
// counted down by the main loop for the LAN indicators.
extern std::atomic<int32_t> lan_rx_activity;
extern std::atomic<int32_t> lan_tx_activity;

class NetBackend {
public:
    virtual ~NetBackend() = default;
    // "pcap", "user" or "vde": the --net kind.
    virtual const char *kind() const = 0;
    // One line for people: "libpcap bridge on veth0", "user-mode network 192.168.0.0/23".
    virtual std::string description() const = 0;
    // Where a client on this host reaches the device ("web: http://127.0.0.1:8080/"); empty
    // when the back end cannot say.
    virtual std::vector<std::string> reach_lines() const { return {}; }
    virtual bool is_open() const = 0;
    // The controller is enabled, or a suspension ends: start moving frames. Failures are
    // reported on standard error in one line and leave the back end closed.
    virtual void open() = 0;
    // Stops moving frames; safe inside a simulator command.
    virtual void close() = 0;
    // A frame the device transmits; called with the simulator lock held. While a pass runs
    // (sim_is_busy) a back end may keep it until the next flush.
    virtual void send(const uint8_t *frame, uint32_t length) = 0;
    // The task run, pass or tick interrupt that sent has ended: whatever send kept goes
    // out now, in order. Called with the simulator lock held.
    virtual void flush() {}
    // The address the firmware announces for itself (the display stream's address text),
    // host byte order; from its first tick on, before it has sent any frame from it.
    virtual void device_announced(uint32_t address) {}
};

// Attaches `backend` in place of the one before (which is closed and destroyed); null
// leaves the device without a network. Call before the controller starts.
void netdev_attach(std::unique_ptr<NetBackend> backend);
// The attached back end, or null.
NetBackend *netdev_backend();
// The attached back end's kind and description, or "none" / "no network".
std::string netdev_kind();
std::string netdev_description();
bool netdev_is_open();
// Where to reach the device, one line each (nothing when the back end is not open).
std::vector<std::string> netdev_reach_lines();
// Each address text of the display stream ("IP : MAC..."): tells the back end the device's
// IPv4 address (a text that does not begin with one is ignored).
void netdev_device_announced(const char *address_text);

// While host-side playback owns the device's receive side: suspend closes the live back
// end (nothing when it is closed), resume opens it again only if suspend closed it or the
// controller started meanwhile, which opens nothing while suspended.
void netdev_suspend();
void netdev_resume();
bool netdev_suspended();
// Closes and detaches the back end at the end of a run, so that no thread outlives it.
void netdev_shutdown();

// The controller's side, registered as the device's Ethernet hooks by host_device_attach.
void netdev_controller_started();
void netdev_frame_sent(const uint8_t *frame, uint16_t length);
void netdev_frame_received(const uint8_t *frame, uint16_t length);
void netdev_frames_flush();

// A tap sees each frame the controller takes into a receive buffer (sent = false) and each
// frame it transmits (sent = true), on the thread that runs the device, with the simulator
// lock held. A tap must not add or remove taps.
using NetTap = std::function<void(bool sent, const uint8_t *frame, uint32_t length)>;
int netdev_tap_add(NetTap tap);  // returns the tap's id
void netdev_tap_remove(int id);

// The injection path of host-side sources (capture playback, the port script, the control
// socket): frames up to NIC_MAX_INJECTED_FRAME (1514) bytes; netdev_counters tells whether
// the controller took one. Works whether or not a back end is open.
void nic_inject_frame(const uint8_t *bytes, uint16_t length);

// A receive thread's hand-over: the simulator lock is taken at the first frame and held
// for every further frame until the delivery ends, so a burst that arrived together is
// handled in one hold. While it waits for the lock it watches `stop`.
class NetDelivery {
public:
    explicit NetDelivery(const std::atomic<bool> &stop);
    ~NetDelivery();
    NetDelivery(const NetDelivery &) = delete;
    NetDelivery &operator=(const NetDelivery &) = delete;
    enum class Result { accepted, refused, stopped };
    // A frame from the wire, up to `max_length` bytes (longer ones are refused unseen).
    // `stopped`: the stop came first and the frame was dropped. A frame held (see
    // netdev_hold) counts as accepted.
    Result deliver(const uint8_t *frame, uint16_t length, uint16_t max_length);
    // Gives the lock back early (the delivery may go on afterwards).
    void release();

private:
    const std::atomic<bool> &stop_;
    bool holding_ = false;
};

// While the device's time stands (a pause, or the main loop asleep over idle ticks), no
// frame may run the firmware: deliveries and injections wait in a bounded queue instead,
// and each one that finds it full is counted and dropped. Hold and release are called on
// the main thread, outside simulator commands; a release hands the held frames to the
// device in the order they came, before any frame that comes after it.
constexpr size_t NETDEV_MAX_HELD_FRAMES = 512;
void netdev_hold();
// A hold for the main loop's sleep over idle ticks: frames that come before `from` (the
// first of those ticks) meet the device at once, as nothing was due yet, and only wake
// the loop; later ones wait for it to run the ticks that fell due.
void netdev_hold_from(std::chrono::steady_clock::time_point from);
// A hold for a sleep over the quiet ticks ahead (those that do nothing but count; at most
// `limit`), the first due at `first`, one every `period`: returns how many there are, and
// when that is 0 the caller releases the hold. A receive thread whose frame comes after
// some of them fell due runs those itself first, through `run_tick` with the simulator
// lock held, so that the frame need not wait for the main loop to wake; the loop is woken
// only when the device is no longer quiet for as long as it planned to sleep.
// netdev_quiet_end says how many of the ticks the threads ran.
// With `idle_limit` above 0, the count returned may also take in, up to that many ticks
// ahead, those whose work nobody outside sees in its time (sim_idle_ticks_held; the
// heartbeat's among them unless `pins_watched`): the threads run none of those, and a frame
// that comes when one fell due waits for the main loop.
uint64_t netdev_hold_quiet(std::chrono::steady_clock::time_point first, uint64_t limit,
                           std::chrono::nanoseconds period, void (*run_tick)(),
                           uint64_t idle_limit = 0, bool pins_watched = true);
uint64_t netdev_quiet_end();
// Wakes a main loop asleep over quiet ticks, for work of its own (frames that wait for
// control subscribers); any thread.
void netdev_wake_main_loop();
// With `deliver` false the held frames are dropped instead (a run that ends meanwhile).
void netdev_release(bool deliver = true);
bool netdev_holding();
// Becomes readable when a frame is held or passes a hold early (poll it while asleep);
// cleared by the release.
// -1 when the descriptor could not be made: a held frame then waits for the next release.
int netdev_held_wake_fd();
struct NetHeldCounters {
    uint64_t waiting;  // frames held now
    uint64_t dropped;  // frames that found the queue full, over the whole run
};
NetHeldCounters netdev_held_counters();

// What moved through the injection path, for diagnostics and tests.
struct NetCounters {
    uint64_t frames_delivered;  // handed to the device by back ends' receive threads
    uint64_t frames_accepted;   // of those and of injections, taken by the controller
};
NetCounters netdev_counters();

// Detaches and clears the counters and indicators; taps stay (tests).
void netdev_reset_state();
