// The NIC bridge: the frame back end that ties the simulated Ethernet controller to one
// network interface of the host through libpcap. Frames from the host interface go to the
// device through the back ends' injection path (host/netdev.h); frames the device transmits
// go out on the interface. The choice of interface is kept as one digit in NIC.ini.
//
// Threads: the main thread calls everything; the receive thread only delivers frames. It
// waits for the simulator lock in short slices while watching its stop event, so nic_stop
// may be called from inside a simulator command (the controller start-up reopens the
// interface) without waiting for a thread that waits for that command.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/netdev.h"
#include "host/workdir.h"
#include "sim/sim_control.h"

constexpr uint32_t NIC_MAX_CAPTURED_FRAME = 1536;  // largest on-wire length passed on
constexpr uint16_t NIC_MAX_INJECTED_FRAME = 1514;  // largest host-side injection
// No longer than the frames passed on: in immediate mode each frame takes a slot of the
// capture ring as large as the snapshot, and 64 KB slots left room for four frames.
constexpr int NIC_SNAPSHOT_LENGTH = int(NIC_MAX_CAPTURED_FRAME);
constexpr int NIC_CAPTURE_BUFFER_SIZE = 256 * 1024;  // the kernel's capture ring per handle
constexpr int NIC_DISPATCH_COUNT = 64;  // frames handed over in one hold of the lock
constexpr int NIC_SEND_BATCH = 32;      // frames of a task run kept for one system call
constexpr const char *NIC_NO_DEVICE_TEXT = "No Device used for simulation";

enum NicThreadState : int {
    NIC_THREAD_NONE,     // no selection has found the interface list yet
    NIC_THREAD_IDLE,     // no receive thread runs
    NIC_THREAD_RUNNING,  // the receive thread runs
};

// A host interface as libpcap enumerates it; the description is empty when it has none.
struct NicDevice {
    std::string name;
    std::string description;
};
// Lists the host's interfaces in enumeration order; false when they cannot be listed.
using NicDeviceSource = bool (*)(std::vector<NicDevice> &devices);
// Replaces libpcap's list (tests); null goes back to libpcap.
void nic_set_device_source(NicDeviceSource source);

// The numbered interfaces (number = position) with the text the choice list shows for
// each: libpcap's description, or the device name where libpcap gives none. False when
// libpcap cannot list interfaces.
bool nic_shown_interfaces(std::vector<NicDevice> &shown);

// NIC.ini in the work directory: the stored interface number, or -1 for none.
int32_t nic_load_setting();
// Writes configured_nic to NIC.ini as the image is written (a temporary file renamed over
// it). A file that cannot be written is said in one line on standard error and the old one
// is kept; returns false then.
bool nic_save_setting();

int32_t nic_configured();
void nic_set_configured(int32_t number);
int32_t nic_current();
const std::string &nic_chosen_name();
const std::string &nic_open_name();
bool nic_is_opened();
NicThreadState nic_thread_state();

// The choice list: entry 0 "No Device used for simulation", then one entry per shown
// interface (entry k is interface k - 1). Returns current_nic, or -1 when libpcap lists
// no interface.
int32_t nic_fill_interface_list(std::vector<std::string> &entries);
// Chooses interface `number` of the shown list; a negative number does nothing.
void nic_select(int32_t number);
// Chooses a libpcap device by name for this run (--nic), whether or not it is listed; the
// interfaces are not listed for it (nic_current looks the name's number up when asked).
void nic_select_name(const std::string &name);
// True when the host has a network interface of that name (looked up by name alone).
bool nic_name_exists(const std::string &name);
// Opens the chosen interface once the window exists (or in a run without a window).
void nic_open_selected();
void nic_open();
void nic_stop();
void nic_close_for_playback();
void nic_reopen_configured();
// A frame out on the host interface; dropped silently while no interface is open.
void nic_send_frame(int32_t length, const uint8_t *bytes);
// Sends the frames nic_send_frame kept during the task run that has just ended.
void nic_flush_frames();
// Writes `count` frames to the socket `fd` in as few system calls as the kernel allows, in
// order; a frame the kernel refuses is skipped, as a failed single send is. Returns how
// many it took.
int nic_send_frames(int fd, const uint8_t *const *frames, const uint32_t *lengths, int count);
// The bridge as a frame back end for netdev_attach: open() opens the selection (or, after
// a close, the configured interface again), close() stops the bridge.
std::unique_ptr<NetBackend> nic_backend();

// The window exists from its creation on; until then nic_open_selected only remembers.
void nic_set_host_window(bool exists);
// Runs without a window open the interface without waiting for one.
void nic_set_open_without_window(bool yes);

// The choice dialog's logic; the window draws it.
struct NicChoiceDialog {
    int32_t shown = -1;   // current_nic when the dialog opened
    int32_t picked = -1;  // the interface number of the selected entry; -1 no device
};
// Fills `entries` and returns the entry to select first.
int nic_dialog_open(NicChoiceDialog &dialog, std::vector<std::string> &entries);
void nic_dialog_selection_changed(NicChoiceDialog &dialog, int entry);
// "OK": a new choice takes effect at once only when no interface was configured; it is
// kept in configured_nic either way, to be saved at exit. Cancel changes nothing.
void nic_dialog_ok(const NicChoiceDialog &dialog);

// A sender that offloads checksums (a veth, a bridge, a tap) leaves in a TCP or UDP frame's
// checksum field only the pseudo-header's folded sum, for hardware that never comes; the
// bridge sees such frames before any NIC would finish them. True for an unfragmented IPv4
// TCP or UDP frame whose field holds exactly that sum (lengths checked).
bool nic_checksum_unfinished(const uint8_t *frame, uint32_t length);
// Finishes such a frame's checksum in place, as a receiving NIC with checksum offload
// would; false (and nothing changed) for any other frame.
bool nic_complete_checksum(uint8_t *frame, uint32_t length);

// What the bridge moved, for diagnostics and tests.
struct NicCounters {
    uint64_t frames_delivered;  // handed to the simulator by back ends' receive threads
    uint64_t frames_accepted;   // of those and of injections, taken by the controller
    uint64_t frames_sent;       // sent on the host interface
    uint64_t opens;             // successful opens of the host interface
    uint64_t checksums_completed;  // frames whose TCP/UDP checksum the bridge finished
};
NicCounters nic_counters();

// Ends the receive thread and closes the capture; the end of a run calls it so that no
// thread outlives the simulator.
void nic_shutdown();
// Shuts down and returns to the start state, the back-end interface's too (tests).
void nic_reset_state();
