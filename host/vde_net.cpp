#include "host/vde_net.h"

// The library's header has no C++ linkage of its own.
extern "C" {
#include <libvdeplug.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "host/nic.h"
#include "sim/sim_control.h"

namespace {
constexpr uint32_t VDE_MIN_FRAME = 14;  // an Ethernet header; shorter reads are no frames
constexpr int VDE_SEND_WAIT_MS = 20;    // for room in a full switch port, once per frame

std::atomic<uint64_t> frames_received{0}, frames_sent{0}, frames_dropped{0};

void say(const std::string &line) { std::fprintf(stderr, "qalmore-sim: %s\n", line.c_str()); }

// One connection to the network, shared by the back end and its receive thread so that a
// thread left to end by itself (a close from inside a delivery) never outlives it.
struct VdeLink {
    VDECONN *conn = nullptr;
    // The sender's side: frames of a task run, sent when it ends, as the bridge does.
    std::mutex send_lock;
    uint8_t kept[NIC_SEND_BATCH][NIC_MAX_CAPTURED_FRAME];
    uint32_t kept_length[NIC_SEND_BATCH];
    int kept_count = 0;
    std::atomic<bool> failed{false};  // the network went away; nothing is sent any more

    ~VdeLink()
    {
        if (conn != nullptr)
            vde_close(conn);
    }

    // Under send_lock. The data descriptor does not block: a switch that stops reading
    // (stopped, hung, or slower than a burst) costs each frame VDE_SEND_WAIT at most and
    // then the frame, as a congested link would, instead of freezing the device.
    void send_one(const uint8_t *frame, uint32_t length)
    {
        if (failed.load())
            return;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (vde_send(conn, frame, length, 0) > 0) {
                frames_sent.fetch_add(1);
                return;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                break;  // refused: lost, as on a wire
            if (attempt == 0) {
                pollfd p{vde_datafd(conn), POLLOUT, 0};
                if (::poll(&p, 1, VDE_SEND_WAIT_MS) <= 0)
                    break;
            }
        }
        frames_dropped.fetch_add(1);
    }
    void send_kept()
    {
        int n = kept_count;
        kept_count = 0;
        for (int i = 0; i < n; ++i)
            send_one(kept[i], kept_length[i]);
    }
};

std::string open_failure(const std::string &url, int error)
{
    if (error == EPROTONOSUPPORT) {
        size_t colon = url.find("://");
        return "vdeplug has no module for '" + url.substr(0, colon) + "://' (" +
               std::strerror(error) + ")";
    }
    if (error == 0)
        return "vdeplug refused it";
    return std::strerror(error);
}

std::shared_ptr<VdeLink> open_link(const std::string &url, std::string &error)
{
    std::string url_copy = url;
    std::string description = "qalmore-sim pid " + std::to_string(::getpid());
    errno = 0;
    VDECONN *conn = vde_open(url_copy.data(), description.data(), nullptr);
    if (conn == nullptr) {
        error = open_failure(url, errno);
        return nullptr;
    }
    auto link = std::make_shared<VdeLink>();
    link->conn = conn;
    int fd = vde_datafd(conn);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return link;
}

// The connection vde_connect opened at the start of the run.
struct Pending {
    std::string url;
    std::shared_ptr<VdeLink> link;
};
Pending pending;

// One run of the receive thread, from open() to close().
struct Receiver {
    std::shared_ptr<VdeLink> link;
    std::string url;
    int wake_fd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;

    ~Receiver()
    {
        if (wake_fd >= 0)
            ::close(wake_fd);
    }
    void wake()
    {
        uint64_t one = 1;
        ssize_t n = ::write(wake_fd, &one, sizeof one);
        (void)n;  // the counter only saturates; a wake is never lost
    }
};

bool readable_now(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Drops what arrived while nobody read.
void drain(VDECONN *conn)
{
    static uint8_t sink[VDE_ETHBUFSIZE];
    for (int i = 0; i < 4096 && readable_now(vde_datafd(conn)); ++i) {
        if (vde_recv(conn, sink, sizeof sink, 0) < 0)
            return;
    }
}

void network_lost(Receiver &r, const std::string &why)
{
    r.link->failed.store(true);
    say("VDE network '" + r.url + "' " + why + "; the device runs without a network");
}

void receive_thread(std::shared_ptr<Receiver> receiver)
{
    // Stop signals belong to the main loop.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    Receiver &r = *receiver;
    VDECONN *conn = r.link->conn;
    int data_fd = vde_datafd(conn);
    int ctl_fd = vde_ctlfd(conn);  // -1 for networks without a switch
    static thread_local uint8_t frame[VDE_ETHBUFSIZE];
    while (!r.stop.load()) {
        pollfd fds[3] = {{r.wake_fd, POLLIN, 0}, {data_fd, POLLIN, 0}, {ctl_fd, POLLIN, 0}};
        int n = ::poll(fds, ctl_fd >= 0 ? 3 : 2, -1);
        if (r.stop.load())
            return;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            network_lost(r, std::string("cannot be waited on: ") + std::strerror(errno));
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            ssize_t got = ::read(r.wake_fd, &count, sizeof count);
            (void)got;
        }
        // The switch says nothing on its control connection after the greeting: readable
        // means it closed it.
        if (ctl_fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char byte;
            ssize_t got = ::recv(ctl_fd, &byte, 1, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                network_lost(r, "was closed by its switch");
                return;
            }
        }
        if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
            continue;
        // Every frame that is there already is handed over in one hold of the lock.
        NetDelivery delivery(r.stop);
        for (int i = 0; i < NIC_DISPATCH_COUNT; ++i) {
            ssize_t length = vde_recv(conn, frame, sizeof frame, 0);
            if (length < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    break;
                delivery.release();
                network_lost(r, std::string("cannot be read: ") + std::strerror(errno));
                return;
            }
            // Modules return short counts for datagrams that were not frames for us; longer
            // frames than the controller takes are refused unseen.
            if (uint32_t(length) >= VDE_MIN_FRAME) {
                frames_received.fetch_add(1);
                if (delivery.deliver(frame, uint16_t(std::min<ssize_t>(length, 0xFFFF)),
                                     NIC_MAX_CAPTURED_FRAME) == NetDelivery::Result::stopped)
                    return;
            }
            if (!readable_now(data_fd))
                break;
        }
    }
}

class VdeBackend final : public NetBackend {
public:
    explicit VdeBackend(const std::string &url) : url_(url)
    {
        if (pending.link && pending.url == url) {
            link_ = std::move(pending.link);
            pending = Pending{};
        }
    }
    ~VdeBackend() override
    {
        close();
        link_.reset();
    }

    const char *kind() const override { return "vde"; }
    std::string description() const override { return "VDE network " + url_; }
    bool is_open() const override { return receiver_ && !receiver_->link->failed.load(); }

    void open() override
    {
        if (receiver_) {
            if (!receiver_->link->failed.load())
                return;
            close();  // the network went away: try it afresh
        }
        if (!link_ || link_->failed.load()) {
            std::string error;
            link_ = open_link(url_, error);
            if (!link_) {
                say("cannot open VDE network '" + url_ + "': " + error +
                    "; the device runs without a network");
                return;
            }
        } else {
            drain(link_->conn);
        }
        auto r = std::make_shared<Receiver>();
        r->link = link_;
        r->url = url_;
        r->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (r->wake_fd < 0) {
            say(std::string("cannot start the VDE network: ") + std::strerror(errno) +
                "; the device runs without a network");
            return;
        }
        r->thread = std::thread(receive_thread, r);
        receiver_ = std::move(r);
    }

    void close() override
    {
        if (!receiver_)
            return;
        Receiver &r = *receiver_;
        r.stop.store(true);
        r.wake();
        if (r.thread.get_id() == std::this_thread::get_id())
            r.thread.detach();  // a close from inside a delivery: the thread ends by itself
        else
            r.thread.join();
        {
            // What the device sent before the close still goes out.
            std::lock_guard<std::mutex> hold(r.link->send_lock);
            r.link->send_kept();
        }
        receiver_.reset();
    }

    // Called with the simulator lock held, possibly on the receive thread (a reply to a
    // frame it is delivering).
    void send(const uint8_t *frame, uint32_t length) override
    {
        if (!receiver_ || frame == nullptr || length == 0)
            return;
        VdeLink &link = *receiver_->link;
        std::lock_guard<std::mutex> hold(link.send_lock);
        // A task often sends more than one frame in one run: they go out when it ends.
        if (sim_is_busy() && length <= NIC_MAX_CAPTURED_FRAME) {
            if (link.kept_count == NIC_SEND_BATCH)
                link.send_kept();
            std::memcpy(link.kept[link.kept_count], frame, length);
            link.kept_length[link.kept_count++] = length;
            return;
        }
        link.send_kept();  // keeps the order
        link.send_one(frame, length);
    }

    void flush() override
    {
        if (!receiver_)
            return;
        std::lock_guard<std::mutex> hold(receiver_->link->send_lock);
        receiver_->link->send_kept();
    }

private:
    std::string url_;
    std::shared_ptr<VdeLink> link_;
    std::shared_ptr<Receiver> receiver_;
};
}  // namespace

std::string vde_url_of(const std::string &text)
{
    if (text.empty() || text.find("://") != std::string::npos)
        return text;
    return "vde://" + text;
}

bool vde_connect(const std::string &url, std::string &error)
{
    pending = Pending{};
    std::shared_ptr<VdeLink> link = open_link(url, error);
    if (!link)
        return false;
    pending.url = url;
    pending.link = std::move(link);
    return true;
}

std::unique_ptr<NetBackend> vde_backend(const std::string &url)
{
    return std::make_unique<VdeBackend>(url);
}

VdeCounters vde_counters()
{
    return VdeCounters{frames_received.load(), frames_sent.load(), frames_dropped.load()};
}
