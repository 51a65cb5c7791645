#include "host/nic.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "host/workdir.h"
#include "sim/sim_control.h"

namespace {
constexpr auto NIC_READ_ERROR_PAUSE = std::chrono::milliseconds(2000);

// The receive thread's stop event; each thread has its own, so a thread that is still
// winding down never sees the event meant for its successor.
struct NicStopEvent {
    std::atomic<bool> signalled{false};
    std::mutex lock;
    std::condition_variable wake;  // cuts the pause after a read error short

    void signal()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            signalled.store(true);
        }
        wake.notify_all();
    }
};

struct NicBridge {
    // Main thread (or inside a simulator command) only.
    int32_t configured_nic = -1;
    int32_t current_nic = -1;
    // A --nic name's place in the list is looked up only when someone asks for it (the
    // choice dialog): a named interface is opened directly, without listing them all.
    bool current_pending = false;
    std::string chosen_name;
    std::string open_name;
    std::string run_override;  // --nic: the device for this run, used again after playback
    bool window_exists = false;
    bool open_without_window = false;
    NicDeviceSource source = nullptr;
    std::thread receiver;
    std::shared_ptr<NicStopEvent> stop;

    // Shared with the receive thread.
    std::mutex handle_lock;    // the capture handle between sender, stopper and failing reader
    pcap_t *handle = nullptr;  // under handle_lock
    // The frames of the running task, sent together when its run ends; under handle_lock.
    uint8_t kept[NIC_SEND_BATCH][NIC_MAX_CAPTURED_FRAME];
    uint32_t kept_length[NIC_SEND_BATCH];
    int kept_count = 0;
    std::atomic<bool> opened{false};
    std::atomic<int> thread_state{NIC_THREAD_NONE};
    std::atomic<uint64_t> sent{0}, opens{0}, checksums_completed{0};
    std::atomic<bool> offload_said{false};

    ~NicBridge();
};
NicBridge bridge;

bool pcap_devices(std::vector<NicDevice> &devices)
{
    pcap_if_t *all = nullptr;
    char error[PCAP_ERRBUF_SIZE] = {};
    if (pcap_findalldevs(&all, error) != 0)
        return false;
    for (pcap_if_t *d = all; d != nullptr; d = d->next) {
        if (d->name != nullptr && d->name[0] != 0)
            devices.push_back({d->name, d->description != nullptr ? d->description : ""});
    }
    pcap_freealldevs(all);
    return true;
}

void warn_open_failed(const std::string &name, const std::string &why)
{
    std::fprintf(stderr,
                 "qalmore-sim: cannot open network interface '%s': %s; the device runs "
                 "without a network\n",
                 name.c_str(), why.c_str());
}

// A capture socket needs root or the two capabilities; a user without either is told the
// ways out in the same line.
std::string permission_advice()
{
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string program = n > 0 ? std::string(self, size_t(n)) : std::string("qalmore-sim");
    return "; run as root, or give the program the capabilities (setcap "
           "cap_net_raw,cap_net_admin=eip " + program +
           "), or use the user-mode network (--net user)";
}

// One pcap_dispatch call's frames, all under one hold of the simulator lock.
struct DispatchBatch {
    pcap_t *handle;
    NetDelivery *delivery;
    const std::string *name;  // the interface, for the offload note
    bool stopped;             // the stop event came while waiting for the lock
};

uint32_t sum_words(const uint8_t *p, uint32_t length, uint32_t sum)
{
    for (uint32_t i = 0; i + 1 < length; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (length % 2 != 0)
        sum += uint32_t(p[length - 1]) << 8;
    return sum;
}

uint16_t fold(uint32_t sum)
{
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

void say_offload_once(const std::string &name)
{
    if (bridge.offload_said.exchange(true))
        return;
    std::fprintf(stderr,
                 "qalmore-sim: TCP and UDP frames arrive on '%s' with their checksums left to "
                 "the hardware (the sender offloads checksums); the bridge completes them. "
                 "'ethtool -K <sending interface> tx off' turns the offload off (for a veth "
                 "pair: on its other end)\n",
                 name.c_str());
}

void on_captured_frame(u_char *user, const pcap_pkthdr *header, const u_char *data)
{
    auto *batch = reinterpret_cast<DispatchBatch *>(user);
    if (batch->stopped)
        return;
    // Longer frames are dropped unseen, and so is a frame the capture cut short: its
    // on-wire length would describe bytes that are not there.
    if (header->len > NIC_MAX_CAPTURED_FRAME || header->caplen < header->len)
        return;
    uint16_t length = uint16_t(header->len);  // at most 1536, checked above
    uint8_t completed[NIC_MAX_CAPTURED_FRAME];
    if (nic_checksum_unfinished(data, length)) {
        std::memcpy(completed, data, length);
        nic_complete_checksum(completed, length);
        data = completed;
        bridge.checksums_completed.fetch_add(1);
        say_offload_once(*batch->name);
    }
    if (batch->delivery->deliver(data, length, NIC_MAX_CAPTURED_FRAME) ==
        NetDelivery::Result::stopped) {
        batch->stopped = true;
        pcap_breakloop(batch->handle);
    }
}

// A read error closes the capture from the receiving side; the thread ends after a pause.
void reader_failed(pcap_t *handle, NicStopEvent &stop)
{
    {
        std::lock_guard<std::mutex> hold(bridge.handle_lock);
        if (bridge.handle == handle) {
            pcap_close(handle);
            bridge.handle = nullptr;
            bridge.opened.store(false);
        }
    }
    int running = NIC_THREAD_RUNNING;
    bridge.thread_state.compare_exchange_strong(running, NIC_THREAD_IDLE);
    std::unique_lock<std::mutex> hold(stop.lock);
    stop.wake.wait_for(hold, NIC_READ_ERROR_PAUSE, [&] { return stop.signalled.load(); });
}

void nic_receive_thread(pcap_t *handle, std::shared_ptr<NicStopEvent> stop, std::string name)
{
    // Stop signals belong to the main loop.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    for (;;) {
        if (stop->signalled.load())
            return;
        // Blocks without a time-out until frames arrive or nic_stop breaks the loop, then
        // hands over every frame already in the capture ring (up to the count).
        NetDelivery delivery(stop->signalled);
        DispatchBatch batch{handle, &delivery, &name, false};
        int r = pcap_dispatch(handle, NIC_DISPATCH_COUNT, on_captured_frame,
                              reinterpret_cast<u_char *>(&batch));
        delivery.release();
        if (batch.stopped)
            return;
        if (r == PCAP_ERROR) {
            reader_failed(handle, *stop);
            return;
        }
    }
}

// Signals the receive thread and waits for it to end. Safe inside a simulator command:
// the thread never blocks on the simulator lock without watching its stop event.
void end_receiver()
{
    if (!bridge.receiver.joinable())
        return;
    if (bridge.stop)
        bridge.stop->signal();
    {
        std::lock_guard<std::mutex> hold(bridge.handle_lock);
        if (bridge.handle != nullptr)
            pcap_breakloop(bridge.handle);  // wakes a reader blocked on an idle link
    }
    if (bridge.receiver.get_id() == std::this_thread::get_id())
        bridge.receiver.detach();  // it ends by itself once this command returns
    else
        bridge.receiver.join();
    bridge.stop.reset();
}

// Under handle_lock.
void send_kept_locked()
{
    int n = bridge.kept_count;
    bridge.kept_count = 0;
    if (n == 0 || bridge.handle == nullptr)
        return;
    if (n == 1) {
        pcap_sendpacket(bridge.handle, bridge.kept[0], int(bridge.kept_length[0]));
        bridge.sent.fetch_add(1);
        return;
    }
    const uint8_t *frames[NIC_SEND_BATCH];
    for (int i = 0; i < n; ++i)
        frames[i] = bridge.kept[i];
    nic_send_frames(pcap_fileno(bridge.handle), frames, bridge.kept_length, n);
    bridge.sent.fetch_add(uint64_t(n));
}

void close_handle()
{
    std::lock_guard<std::mutex> hold(bridge.handle_lock);
    send_kept_locked();  // what the device sent before the close still goes out
    if (bridge.handle != nullptr)
        pcap_close(bridge.handle);
    bridge.handle = nullptr;
}

void mark_list_found()
{
    // The stop event exists from the first selection that found the interface list.
    if (bridge.thread_state.load() == NIC_THREAD_NONE)
        bridge.thread_state.store(NIC_THREAD_IDLE);
}

bool list_devices(std::vector<NicDevice> &devices)
{
    devices.clear();
    return bridge.source != nullptr ? bridge.source(devices) : pcap_devices(devices);
}

NicBridge::~NicBridge()
{
    end_receiver();
    close_handle();
}
}  // namespace

void nic_set_device_source(NicDeviceSource source) { bridge.source = source; }

namespace {
// Where the TCP or UDP checksum of an unfragmented IPv4 frame lies, with the segment and
// the folded pseudo-header sum; false for any other frame or one whose lengths disagree.
struct Layer4 {
    uint32_t start;     // first octet of the TCP or UDP header
    uint32_t length;    // of the segment, header included
    uint32_t field;     // offset of the checksum field in the frame
    uint16_t pseudo;    // folded sum of the pseudo-header
    bool udp;
};

bool find_layer4(const uint8_t *frame, uint32_t length, Layer4 &out)
{
    constexpr uint32_t ETH = 14;
    if (frame == nullptr || length < ETH + 20 || frame[12] != 0x08 || frame[13] != 0x00)
        return false;
    const uint8_t *ip = frame + ETH;
    uint32_t header = uint32_t(ip[0] & 0x0F) * 4;
    uint32_t total = uint32_t(ip[2] << 8 | ip[3]);
    if ((ip[0] >> 4) != 4 || header < 20 || total < header || ETH + total > length)
        return false;
    // A fragment's checksum covers the whole datagram: not ours to finish.
    if ((ip[6] & 0x3F) != 0 || ip[7] != 0)
        return false;
    uint8_t protocol = ip[9];
    uint32_t segment = total - header;
    uint32_t field;
    if (protocol == 6 && segment >= 20)
        field = 16;
    else if (protocol == 17 && segment >= 8)
        field = 6;
    else
        return false;
    uint32_t sum = sum_words(ip + 12, 8, 0) + protocol + segment;
    out = Layer4{ETH + header, segment, ETH + header + field, fold(sum), protocol == 17};
    return true;
}
}  // namespace

bool nic_checksum_unfinished(const uint8_t *frame, uint32_t length)
{
    Layer4 l4{};
    if (!find_layer4(frame, length, l4))
        return false;
    uint16_t value = uint16_t(frame[l4.field] << 8 | frame[l4.field + 1]);
    // A UDP checksum of zero means none was sent.
    if (l4.udp && value == 0)
        return false;
    return value == l4.pseudo;
}

bool nic_complete_checksum(uint8_t *frame, uint32_t length)
{
    if (!nic_checksum_unfinished(frame, length))
        return false;
    Layer4 l4{};
    find_layer4(frame, length, l4);
    // The field holds the pseudo-header's sum already, so the segment's sum as it stands
    // is the whole sum; on a frame whose checksum was right this gives the same value.
    uint16_t checksum = uint16_t(~fold(sum_words(frame + l4.start, l4.length, 0)));
    if (l4.udp && checksum == 0)
        checksum = 0xFFFF;  // zero would say "no checksum"
    frame[l4.field] = uint8_t(checksum >> 8);
    frame[l4.field + 1] = uint8_t(checksum);
    return true;
}

bool nic_shown_interfaces(std::vector<NicDevice> &shown)
{
    std::vector<NicDevice> devices;
    if (!list_devices(devices))
        return false;
    // Linux names its network interfaces but describes only a few pseudo-devices, so
    // every named interface is shown, under its description where libpcap has one.
    shown.clear();
    for (NicDevice &d : devices) {
        if (d.name.empty())
            continue;
        shown.push_back({d.name, d.description.empty() ? d.name : d.description});
    }
    return true;
}

int32_t nic_load_setting()
{
    std::FILE *f = std::fopen(host_path(NIC_SETTING_FILE).c_str(), "rb");
    if (f == nullptr)
        return -1;
    int c = std::fgetc(f);
    std::fclose(f);
    if (c == EOF || c == 0)
        return -1;
    // The byte is a signed character: anything below '0' gives a negative number.
    return int32_t(int8_t(uint8_t(c))) - '0';
}

bool nic_save_setting()
{
    int32_t n = bridge.configured_nic;
    uint8_t byte = n >= 0 ? uint8_t(n + '0') : 0x00;
    std::string path = host_path(NIC_SETTING_FILE);
    // A choice that is stored already needs no write (and none that could fail, in a
    // directory that cannot take a new file).
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        uint8_t held[2];
        size_t got = std::fread(held, 1, sizeof held, f);
        std::fclose(f);
        if (got == 1 && held[0] == byte)
            return true;
    }
    if (host_replace_file(path, &byte, 1))
        return true;
    int error = errno;
    // The old file is whole; when it reads as the same choice (a missing one reads as
    // none), nothing is lost.
    int32_t stored_as = byte == 0 ? -1 : int32_t(int8_t(byte)) - '0';
    if (nic_load_setting() == stored_as)
        return true;
    std::fprintf(stderr,
                 "qalmore-sim: cannot save the interface choice '%s': %s; the previous one is "
                 "kept\n",
                 path.c_str(), std::strerror(error));
    return false;
}

int32_t nic_configured() { return bridge.configured_nic; }
void nic_set_configured(int32_t number) { bridge.configured_nic = number; }
namespace {
void resolve_current(const std::vector<NicDevice> &shown)
{
    bridge.current_pending = false;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i].name == bridge.chosen_name) {
            bridge.current_nic = int32_t(i);
            return;
        }
    }
}
}  // namespace

int32_t nic_current()
{
    std::vector<NicDevice> shown;
    if (bridge.current_pending && nic_shown_interfaces(shown))
        resolve_current(shown);
    return bridge.current_nic;
}
const std::string &nic_chosen_name() { return bridge.chosen_name; }
const std::string &nic_open_name() { return bridge.open_name; }
bool nic_is_opened() { return bridge.opened.load(); }
NicThreadState nic_thread_state() { return NicThreadState(bridge.thread_state.load()); }

int32_t nic_fill_interface_list(std::vector<std::string> &entries)
{
    entries.clear();
    entries.push_back(NIC_NO_DEVICE_TEXT);
    std::vector<NicDevice> shown;
    if (!nic_shown_interfaces(shown) || shown.empty())
        return -1;
    for (const NicDevice &d : shown)
        entries.push_back(d.description);
    if (bridge.current_pending)
        resolve_current(shown);
    return bridge.current_nic;
}

void nic_select(int32_t number)
{
    if (number < 0)
        return;
    std::vector<NicDevice> shown;
    if (!nic_shown_interfaces(shown) || shown.empty())
        return;
    if (size_t(number) < shown.size()) {
        bridge.current_pending = false;
        bridge.current_nic = number;
        bridge.chosen_name = shown[size_t(number)].name;
    }
    // Also when no interface has that number: the chosen name then stays as it was.
    mark_list_found();
}

void nic_select_name(const std::string &name)
{
    if (name.empty())
        return;
    bridge.run_override = name;
    bridge.chosen_name = name;
    bridge.current_nic = -1;
    bridge.current_pending = true;
    mark_list_found();
}

bool nic_name_exists(const std::string &name)
{
    return !name.empty() && name.size() < IF_NAMESIZE && ::if_nametoindex(name.c_str()) != 0;
}

void nic_open_selected()
{
    if (bridge.chosen_name.empty())
        return;
    bridge.open_name = bridge.chosen_name;
    if (bridge.window_exists || bridge.open_without_window)
        nic_open();
}

void nic_open()
{
    if (bridge.open_name.empty())
        return;
    nic_stop();

    const std::string &name = bridge.open_name;
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t *h = pcap_create(name.c_str(), error);
    if (h == nullptr) {
        warn_open_failed(name, error);
        return;
    }
    // Immediate mode hands each frame over as it arrives; with a read time-out every frame
    // would wait in the kernel's capture ring, and the idle thread would wake each time it
    // ran out. None is set: nic_stop wakes a blocked reader with pcap_breakloop.
    pcap_set_snaplen(h, NIC_SNAPSHOT_LENGTH);
    pcap_set_promisc(h, 1);
    pcap_set_immediate_mode(h, 1);
    // libpcap's default ring is 4 MB per handle, most of a device's memory; the device takes
    // at most a few frames per tick, and this held a ping flood and a 100 KB transfer as fast.
    pcap_set_buffer_size(h, NIC_CAPTURE_BUFFER_SIZE);
    int status = pcap_activate(h);
    if (status < 0) {
        std::string why = pcap_geterr(h);
        if (why.empty())
            why = pcap_statustostr(status);
        if (status == PCAP_ERROR_PERM_DENIED)
            why += permission_advice();
        warn_open_failed(name, why);
        pcap_close(h);
        return;
    }
    // The device speaks Ethernet II only; a cooked or other link layer would feed it
    // frames it would misread.
    if (pcap_datalink(h) != DLT_EN10MB) {
        warn_open_failed(name, "not an Ethernet interface");
        pcap_close(h);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(bridge.handle_lock);
        bridge.handle = h;
    }
    bridge.opened.store(true);
    bridge.opens.fetch_add(1);
    if (bridge.thread_state.load() == NIC_THREAD_IDLE) {
        bridge.stop = std::make_shared<NicStopEvent>();
        bridge.receiver = std::thread(nic_receive_thread, h, bridge.stop, name);
        bridge.thread_state.store(NIC_THREAD_RUNNING);
    }
}

void nic_stop()
{
    // A thread that ended after a read error is still collected here.
    if (bridge.thread_state.load() == NIC_THREAD_RUNNING || bridge.opened.load() ||
        bridge.receiver.joinable()) {
        end_receiver();
        bridge.thread_state.store(NIC_THREAD_IDLE);
    }
    close_handle();
    bridge.opened.store(false);
}

void nic_close_for_playback()
{
    if (!bridge.open_name.empty() && bridge.opened.load())
        nic_stop();
}

void nic_reopen_configured()
{
    if (!bridge.run_override.empty())
        nic_select_name(bridge.run_override);
    else
        nic_select(bridge.configured_nic);
    nic_open_selected();
}

void nic_send_frame(int32_t length, const uint8_t *bytes)
{
    if (length <= 0 || bytes == nullptr || !bridge.opened.load())
        return;
    std::lock_guard<std::mutex> hold(bridge.handle_lock);
    if (bridge.handle == nullptr)
        return;
    // A task often sends more than one frame in one run (a reply and its follower): they
    // are kept and go out in one system call when the run ends.
    if (sim_is_busy() && uint32_t(length) <= NIC_MAX_CAPTURED_FRAME) {
        if (bridge.kept_count == NIC_SEND_BATCH)
            send_kept_locked();
        std::memcpy(bridge.kept[bridge.kept_count], bytes, size_t(length));
        bridge.kept_length[bridge.kept_count++] = uint32_t(length);
        return;
    }
    send_kept_locked();  // keeps the order
    pcap_sendpacket(bridge.handle, bytes, length);  // a failed send is not reported
    bridge.sent.fetch_add(1);
}

void nic_flush_frames()
{
    std::lock_guard<std::mutex> hold(bridge.handle_lock);
    send_kept_locked();
}

int nic_send_frames(int fd, const uint8_t *const *frames, const uint32_t *lengths, int count)
{
    mmsghdr messages[NIC_SEND_BATCH];
    iovec parts[NIC_SEND_BATCH];
    int taken = 0;
    for (int done = 0; done < count;) {
        int n = count - done < NIC_SEND_BATCH ? count - done : NIC_SEND_BATCH;
        for (int i = 0; i < n; ++i) {
            parts[i] = {const_cast<uint8_t *>(frames[done + i]), lengths[done + i]};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int r = ::sendmmsg(fd, messages, unsigned(n), 0);
        if (r > 0) {
            taken += r;
            done += r;
        } else {
            ++done;  // the first one was refused
        }
    }
    return taken;
}

namespace {
// The bridge as the device's frame back end: it opens when the controller starts, as the
// bridge always did, and closes for playback.
class PcapBackend final : public NetBackend {
public:
    const char *kind() const override { return "pcap"; }
    std::string description() const override
    {
        const std::string &name =
            bridge.open_name.empty() ? bridge.chosen_name : bridge.open_name;
        if (name.empty())
            return "libpcap bridge, no interface chosen";
        return "libpcap bridge on " + name;
    }
    bool is_open() const override { return nic_is_opened(); }
    // The controller start opens the selection; after a close (playback) the configured
    // interface is selected again first, as the end of a playback always did.
    void open() override
    {
        if (closed_) {
            closed_ = false;
            nic_reopen_configured();
        } else {
            nic_open_selected();
        }
    }
    void close() override
    {
        closed_ = true;
        nic_stop();
    }
    void send(const uint8_t *frame, uint32_t length) override
    {
        nic_send_frame(int32_t(length), frame);
    }
    void flush() override { nic_flush_frames(); }

private:
    bool closed_ = false;
};
}  // namespace

std::unique_ptr<NetBackend> nic_backend() { return std::make_unique<PcapBackend>(); }

void nic_set_host_window(bool exists) { bridge.window_exists = exists; }
void nic_set_open_without_window(bool yes) { bridge.open_without_window = yes; }

int nic_dialog_open(NicChoiceDialog &dialog, std::vector<std::string> &entries)
{
    int32_t shown = nic_fill_interface_list(entries);
    dialog.shown = shown;
    dialog.picked = shown;
    if (shown >= 0 && size_t(shown) + 1 < entries.size())
        return shown + 1;
    return 0;
}

void nic_dialog_selection_changed(NicChoiceDialog &dialog, int entry)
{
    dialog.picked = entry > 0 ? entry - 1 : -1;
}

void nic_dialog_ok(const NicChoiceDialog &dialog)
{
    if (dialog.picked == dialog.shown)
        return;
    // Under another back end (the user-mode network) the choice is only kept for later runs.
    bool bridged = netdev_backend() == nullptr || std::string(netdev_kind()) == "pcap";
    if (bridge.configured_nic < 0 && bridged) {
        // Nothing was configured when this run started: the first choice takes effect now.
        nic_stop();
        if (dialog.picked < 0) {
            // Only a --nic run shows an interface without a configured one; "No Device"
            // then ends it instead of reopening it.
            bridge.chosen_name.clear();
            bridge.open_name.clear();
            bridge.current_nic = -1;
            bridge.current_pending = false;
        }
        bridge.run_override.clear();
        nic_select(dialog.picked);
        nic_open_selected();
    }
    bridge.configured_nic = dialog.picked;
}

NicCounters nic_counters()
{
    NetCounters net = netdev_counters();
    return NicCounters{net.frames_delivered, net.frames_accepted, bridge.sent.load(),
                       bridge.opens.load(), bridge.checksums_completed.load()};
}

void nic_shutdown()
{
    end_receiver();
    close_handle();
    bridge.opened.store(false);
    if (bridge.thread_state.load() == NIC_THREAD_RUNNING)
        bridge.thread_state.store(NIC_THREAD_IDLE);
}

void nic_reset_state()
{
    nic_shutdown();
    bridge.configured_nic = -1;
    bridge.current_nic = -1;
    bridge.current_pending = false;
    bridge.chosen_name.clear();
    bridge.open_name.clear();
    bridge.run_override.clear();
    bridge.window_exists = false;
    bridge.open_without_window = false;
    bridge.thread_state.store(NIC_THREAD_NONE);
    bridge.sent.store(0);
    bridge.opens.store(0);
    bridge.checksums_completed.store(0);
    bridge.offload_said.store(false);
    netdev_reset_state();
}
