// Buffered send for interactive text: a 2800-octet ring per socket that keeps the output
// until it is acknowledged, sends it in segments of at most 1400 octets with up to four
// frames outstanding, doubles Telnet IAC octets (RFC 854) when asked, repeats lost frames
// from the ring and wakes a task that waits for room.
//
// Two counts run side by side: ring octets (what the application gave: unacked_ptr,
// in_flight, waiting) and wire octets (what went out, doubled IACs included: frame
// lengths, frame_octets, sequence numbers). A frame record keeps both through its length
// and its inserted count. Which ring octets are raw is kept beside them as runs, so that a
// negotiation answer queued behind a full set of frames still goes out as it was given.
#include "app/telnet.h"
#include "kernel/drv.h"
#include "kernel/heap.h"
#include "net/tcp.h"
#include "net/tcp_internal.h"

namespace {
constexpr uint8_t IAC = 0xFF;
constexpr uint8_t FRAME_TIMER = 3;       // passes until a frame counts as lost
constexpr uint16_t WINDOW_WAIT_TIMER = 5;

// One ring per application socket, kept for the life of the device: a released socket
// that sends buffered again gets its old ring back instead of a new one from the heap.
struct TcpBufferState {
    TcpBuffer *rings[TCP_SOCKET_COUNT];
};
TcpBufferState buffers;
}  // namespace

void tcp_buffer_reset_state() { buffers = TcpBufferState{}; }

static uint8_t next_slot(uint8_t slot) { return uint8_t((slot + 1) % TCP_BUFFER_FRAMES); }
static uint8_t previous_slot(uint8_t slot)
{
    return uint8_t((slot + TCP_BUFFER_FRAMES - 1) % TCP_BUFFER_FRAMES);
}

static uint8_t *ring_advance(TcpBuffer *b, uint8_t *p, uint16_t n)
{
    uint32_t offset = uint32_t(p - b->data) + n;
    return b->data + offset % TCP_BUFFER_SIZE;
}

static uint16_t free_room(const TcpBuffer *b)
{
    return uint16_t(TCP_BUFFER_SIZE - b->waiting - b->in_flight);
}

static uint16_t ring_octets(const TcpBufferFrame &f) { return uint16_t(f.length - f.inserted); }

// Appends n ring octets of one kind; false when a new run is needed and none is left.
static bool runs_append(TcpBuffer *b, uint16_t n, uint8_t raw)
{
    if (n == 0)
        return true;
    if (b->run_count != 0 && b->runs[b->run_count - 1].raw == raw) {
        b->runs[b->run_count - 1].length = uint16_t(b->runs[b->run_count - 1].length + n);
        return true;
    }
    if (b->run_count == TCP_BUFFER_RUNS)
        return false;
    b->runs[b->run_count++] = TcpBufferRun{n, raw};
    return true;
}

// The first n ring octets were acknowledged.
static void runs_release(TcpBuffer *b, uint16_t n)
{
    uint8_t gone = 0;
    while (gone < b->run_count && n != 0) {
        TcpBufferRun &r = b->runs[gone];
        if (r.length > n) {
            r.length = uint16_t(r.length - n);
            break;
        }
        n = uint16_t(n - r.length);
        ++gone;
    }
    for (uint8_t k = gone; k < b->run_count; ++k)
        b->runs[k - gone] = b->runs[k];
    b->run_count = uint8_t(b->run_count - gone);
}

// Whether the ring octet `offset` octets past unacked_ptr is raw, and how many octets of
// its run follow from it (itself included).
static uint8_t run_at(const TcpBuffer *b, uint16_t offset, uint16_t *left)
{
    for (uint8_t k = 0; k < b->run_count; ++k) {
        if (offset < b->runs[k].length) {
            *left = uint16_t(b->runs[k].length - offset);
            return b->runs[k].raw;
        }
        offset = uint16_t(offset - b->runs[k].length);
    }
    *left = 0;
    return 0;
}

void tcp_buffer_reset(TcpBuffer *b)
{
    b->unacked_ptr = b->data;
    b->write_ptr = b->data;
    b->in_flight = 0;
    b->waiting = 0;
    b->frame_octets = 0;
    b->frames = 0;
    b->frames_allowed = 0;
    b->next_frame = 0;
    b->oldest_frame = 0;
    b->run_count = 0;
}

void tcp_buffer_push(TcpBuffer *b, uint16_t length, uint16_t inserted, uint8_t command)
{
    if (b->frames == TCP_BUFFER_FRAMES)
        return;
    TcpBufferFrame &f = b->frame[b->next_frame];
    f.length = length;
    f.timer = FRAME_TIMER;
    f.inserted = inserted;
    f.command = command;
    b->frame_octets = uint16_t(b->frame_octets + length);
    ++b->frames;
    b->next_frame = next_slot(b->next_frame);
}

uint8_t tcp_buffer_acked(TcpBuffer *b, uint16_t unacked, TcpSocket *s)
{
    if (b->frames == 0)
        return 1;
    // Slow start of a kind: one more frame in flight for each acknowledgement, up to four.
    if (b->frames > b->frames_allowed && b->frames_allowed < TCP_BUFFER_FRAMES - 1)
        ++b->frames_allowed;
    if (unacked == 0) {
        // Input has already moved snd_una over all of them.
        b->unacked_ptr = ring_advance(b, b->unacked_ptr, b->in_flight);
        runs_release(b, b->in_flight);
        b->in_flight = 0;
        b->frame_octets = 0;
        b->frames = 0;
        b->oldest_frame = b->next_frame;
        return 0;
    }
    if (unacked > b->frame_octets)
        return 0;  // acknowledges none of these frames
    uint16_t acked = uint16_t(b->frame_octets - unacked);
    // Whole frames only: a partly acknowledged frame stays and is repeated whole.
    while (b->frames != 0 && acked != 0) {
        TcpBufferFrame &f = b->frame[b->oldest_frame];
        if (f.length > acked)
            break;
        uint16_t ring = ring_octets(f);
        --b->frames;
        b->frame_octets = uint16_t(b->frame_octets - f.length);
        s->snd_una += f.length;
        b->in_flight = uint16_t(b->in_flight - ring);
        b->unacked_ptr = ring_advance(b, b->unacked_ptr, ring);
        runs_release(b, ring);
        acked = uint16_t(acked - f.length);
        b->oldest_frame = next_slot(b->oldest_frame);
    }
    return 0;
}

bool tcp_buffer_frame_timeout(TcpSocket *s)
{
    TcpBuffer *b = s->tx_buffer;
    if (b == nullptr)
        return false;
    uint8_t slot = b->oldest_frame;
    for (uint8_t k = 0; k < b->frames; ++k) {
        TcpBufferFrame &f = b->frame[slot];
        if (f.timer != 0 && --f.timer == 0)
            return true;
        slot = next_slot(slot);
    }
    return false;
}

// The socket's ring, taken from the heap at its first buffered send.
static TcpBuffer *ring_of(TcpSocket *s, int8_t socket)
{
    if (s->tx_buffer != nullptr)
        return s->tx_buffer;
    TcpBuffer *&ring = buffers.rings[socket];
    if (ring == nullptr)
        ring = static_cast<TcpBuffer *>(heap_alloc(sizeof(TcpBuffer)));
    tcp_buffer_reset(ring);
    s->tx_buffer = ring;
    return ring;
}

static void queue_data(TcpBuffer *b, const uint8_t *data, uint16_t n, uint8_t raw)
{
    if (!runs_append(b, n, raw))
        return;  // the octets are refused rather than sent as the wrong kind
    uint16_t at = uint16_t(b->write_ptr - b->data);
    uint16_t first = uint16_t(TCP_BUFFER_SIZE - at);
    if (first > n)
        first = n;
    for (uint16_t i = 0; i < first; ++i)
        b->data[at + i] = data[i];
    for (uint16_t i = first; i < n; ++i)
        b->data[i - first] = data[i];
    b->write_ptr = ring_advance(b, b->write_ptr, n);
    b->waiting = uint16_t(b->waiting + n);
}

// Moves every outstanding frame back to the waiting octets, from the newest to the oldest,
// marking the oldest ones up to the newest raw frame, which must keep their boundaries.
// Returns how many were marked.
static uint8_t take_back_frames(TcpBuffer *b)
{
    uint8_t marked = 0;
    bool marking = false;
    for (uint8_t k = b->frames; k != 0; --k) {
        b->next_frame = previous_slot(b->next_frame);
        TcpBufferFrame &f = b->frame[b->next_frame];
        if ((f.command & TCP_BUF_RAW) != 0)
            marking = true;
        if (marking) {
            f.timer = 1;
            ++marked;
        }
    }
    // next_frame now names the oldest frame; the ring octets of all of them are unsent again.
    b->oldest_frame = b->next_frame;
    b->waiting = uint16_t(b->waiting + b->in_flight);
    b->in_flight = 0;
    b->frames = 0;
    b->frame_octets = 0;
    return marked;
}

uint16_t tcp_buffered_send(int8_t socket, const uint8_t *data, uint16_t length, uint8_t command)
{
    if (socket < 0 || socket >= TCP_SOCKET_COUNT)
        return 0;
    TcpSocket *s = tcp_socket(socket);
    if (s == nullptr || s->state != TCP_STATE_ESTABLISHED)
        return 0;
    TcpBuffer *b = ring_of(s, socket);

    if ((command & TCP_BUF_CHECK) != 0) {
        if (uint32_t(b->waiting) + b->in_flight + length > TCP_BUFFER_SIZE) {
            if (data != nullptr)
                b->waiting_task = char(data[0]);
            return 0;
        }
        return free_room(b);
    }

    // `want`: ring octets this call would send, from the first unsent one.
    uint16_t want = 0;
    if (data != nullptr && (command & TCP_BUF_NEXT) == 0) {
        uint16_t n = length < free_room(b) ? length : free_room(b);  // the rest is cut
        uint16_t before = b->waiting;
        queue_data(b, data, n, (command & TCP_BUF_RAW) != 0 ? 1 : 0);
        want = uint16_t(b->waiting - before);
    }

    if ((command & TCP_BUF_NEXT) != 0) {
        if ((command & TCP_BUF_KEEP_FRAMES) == 0 && tcp_buffer_acked(b, length, s) == 1)
            return 0;
        want = b->waiting;
        if (want == 0 && b->waiting_task != 0)
            task_send_event(uint8_t(b->waiting_task), TCP_TX_FREE);
    } else if ((command & TCP_BUF_REPEAT) != 0) {
        if ((command & TCP_BUF_REPEAT_ONE) != 0) {
            // The oldest frame of a repeat; its octets are the first waiting ones.
            const TcpBufferFrame &f = b->frame[b->next_frame];
            want = ring_octets(f);
            if (want > b->waiting)
                want = b->waiting;
            command = f.command;
        } else {
            uint8_t marked = take_back_frames(b);
            if (marked == 0) {
                // Nothing needs its own boundaries: all that is unacknowledged, as one
                // segment, waiting octets included (a window wait left them there).
                want = b->waiting;
                command = TCP_BUF_SEND;
            } else {
                uint16_t result = 0;
                for (uint8_t k = 0; k < marked; ++k) {
                    uint16_t r =
                        tcp_buffered_send(socket, nullptr, 0, TCP_BUF_REPEAT | TCP_BUF_REPEAT_ONE);
                    if (r == 0)
                        break;
                    result = uint16_t(result | r);
                }
                return result;
            }
        }
    }

    if (want == 0 || b->frames > b->frames_allowed || b->frames == TCP_BUFFER_FRAMES)
        return (command & TCP_BUF_QUEUED) != 0 ? want : 0;

    // The segment's wire octets stay within the peer's MSS and window.
    uint16_t limit = TCP_BUFFER_SEGMENT;
    if (s->peer_mss < limit)
        limit = s->peer_mss;
    if (s->tx_window < limit)
        limit = s->tx_window;
    uint16_t count = want < limit ? want : limit;
    // Window wait: a peer window below half its MSS gets an empty segment first, and the
    // timer pass sends the data a second later, when the window may have opened.
    if ((s->sock_flags & TCP_SOCK_WINDOW_WAIT) == 0 && s->tx_window < s->peer_mss / 2) {
        count = 0;
        s->timer = WINDOW_WAIT_TIMER;
        s->sock_flags |= TCP_SOCK_WINDOW_WAIT;
    } else {
        s->sock_flags &= uint8_t(~TCP_SOCK_WINDOW_WAIT);
    }

    uint8_t segment[TCP_HEADER_LENGTH + TCP_BUFFER_SEGMENT];
    uint8_t *out = segment + TCP_HEADER_LENGTH;
    uint8_t *source = ring_advance(b, b->unacked_ptr, b->in_flight);
    uint16_t sent = 0, inserted = 0, taken = 0;
    // Each octet is doubled or not by the kind it was queued with, not by this call's
    // command: a segment may carry text and negotiation octets together.
    bool binary = telnet_is_binary(socket);
    bool any_raw = false;
    uint16_t run_left = 0;
    bool raw = false;
    while (taken < count && sent < limit) {
        if (run_left == 0)
            raw = run_at(b, uint16_t(b->in_flight + taken), &run_left) != 0;
        uint8_t c = *source;
        if (!raw && binary && c == IAC) {
            if (sent + 1 >= limit)
                break;  // no room for the pair: it starts the next segment
            out[sent++] = IAC;
            ++inserted;
        }
        any_raw = any_raw || raw;
        out[sent++] = c;
        ++taken;
        if (run_left != 0)
            --run_left;
        source = ring_advance(b, source, 1);
    }
    // A frame holding negotiation octets keeps its boundaries when repeated.
    command = uint8_t(any_raw ? command | TCP_BUF_RAW : command & ~TCP_BUF_RAW);
    // Octets not placed stay waiting; only those taken are in flight.
    b->in_flight = uint16_t(b->in_flight + taken);
    b->waiting = uint16_t(b->waiting - taken);
    s->tx_window = uint16_t(s->tx_window - sent);

    uint16_t r = tcp_send(socket, segment, sent, TCP_PSH);
    uint16_t result = int16_t(r) < int16_t(sent) ? r : sent;
    // Frames are recorded even when the interface refused them: the repeat resends them.
    if ((command & TCP_BUF_REPEAT) == 0 && sent != 0)
        tcp_buffer_push(b, sent, inserted, command);
    return result;
}
