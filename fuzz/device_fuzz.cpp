// libFuzzer target of the whole device: the firmware runs on the chip model as in a run of
// the simulator, with the web, FTP and Telnet servers, NetBIOS and the menu up, and takes
// each input as frames from the cable with ticks of time between them.
//
// Input: one configuration byte (bit 0 web authentication, bit 1 DHCP), then records of
//   ticks (1 byte), mend flags (1 byte), frame length (2 bytes, big-endian), frame.
// A last record shorter than its length takes what is left. The mend flags let inputs get
// past what a random mutation can hardly hit: checksums, and for TCP the sequence and
// acknowledgement numbers of the connection the segment belongs to, so that handshakes,
// logins and uploads go through.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/params.h"
#include "host/capture.h"
#include "host/flashimg.h"
#include "host/workdir.h"
#include "kernel/param.h"
#include "net/tcp.h"
#include "sim/firmware.h"
#include "sim/sim_control.h"

#ifndef QALMORE_FUZZ_IMAGE
#error "QALMORE_FUZZ_IMAGE names the default flash image"
#endif

namespace {

constexpr uint8_t CONFIG_WEB_AUTH = 0x01;
constexpr uint8_t CONFIG_DHCP = 0x02;
constexpr uint8_t CONFIGS = 4;

constexpr uint8_t MEND_CHECKSUMS = 0x01;  // IP header and TCP, UDP or ICMP checksum
constexpr uint8_t MEND_TCP = 0x02;        // seq = rcv_nxt, ack = snd_nxt of its socket
constexpr uint8_t MEND_LENGTH = 0x04;     // IP total length = what the frame holds

constexpr uint16_t MAX_FRAME = 1536;
constexpr int START_TICKS = 60;  // the tasks' first runs and the servers' start
constexpr int END_TICKS = 40;    // lets timers and replies of the last frame run

const uint8_t DEVICE_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};

std::string workdirs[CONFIGS];

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t *p, uint32_t v)
{
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}

uint32_t sum(const uint8_t *p, size_t n, uint32_t s = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        s += uint32_t(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0)
        s += uint32_t(p[n - 1]) << 8;
    return s;
}
uint16_t fold(uint32_t s)
{
    while (s > 0xFFFF)
        s = (s & 0xFFFF) + (s >> 16);
    return uint16_t(~s);
}

// The socket a segment from the cable belongs to, if any is synchronized or half-open.
TcpSocket *socket_of(const uint8_t *ip, const uint8_t *tcp)
{
    if (tcp_sockets == nullptr)
        return nullptr;
    for (uint8_t i = 0; i < TCP_SOCKET_COUNT; ++i) {
        TcpSocket *s = &tcp_sockets[i];
        if (s->state <= TCP_STATE_LISTEN || s->local_port != be16(tcp + 2) ||
            s->remote_port != be16(tcp) || std::memcmp(s->remote_ip, ip + 12, 4) != 0)
            continue;
        return s;
    }
    return nullptr;
}

void mend(uint8_t *f, uint16_t length, uint8_t flags)
{
    if (length < 34 || f[12] != 0x08 || f[13] != 0x00 || (f[14] >> 4) != 4)
        return;
    uint8_t *ip = f + 14;
    uint16_t ihl = uint16_t((ip[0] & 0x0F) * 4);
    if (ihl < 20 || 14 + ihl > length)
        return;
    if ((flags & MEND_LENGTH) != 0)
        put16(ip + 2, uint16_t(length - 14));
    uint16_t total = be16(ip + 2);
    if (total < ihl || 14 + total > length)
        return;
    uint8_t *l4 = ip + ihl;
    uint16_t l4_length = uint16_t(total - ihl);
    uint8_t protocol = ip[9];
    if ((flags & MEND_TCP) != 0 && protocol == 6 && l4_length >= 20) {
        if (TcpSocket *s = socket_of(ip, l4)) {
            put32(l4 + 4, s->rcv_nxt);
            put32(l4 + 8, s->snd_nxt);
        }
    }
    if ((flags & MEND_CHECKSUMS) == 0)
        return;
    put16(ip + 10, 0);
    put16(ip + 10, fold(sum(ip, ihl)));
    uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = protocol;
    put16(pseudo + 10, l4_length);
    if (protocol == 6 && l4_length >= 20) {
        put16(l4 + 16, 0);
        put16(l4 + 16, fold(sum(l4, l4_length, sum(pseudo, 12))));
    } else if (protocol == 17 && l4_length >= 8) {
        put16(l4 + 6, 0);
        uint16_t c = fold(sum(l4, l4_length, sum(pseudo, 12)));
        put16(l4 + 6, c == 0 ? 0xFFFF : c);
    } else if (protocol == 1 && l4_length >= 4) {
        put16(l4 + 2, 0);
        put16(l4 + 2, fold(sum(l4, l4_length)));
    }
}

// False when the chip asked for a reset: the rest of the input would meet a device that
// the simulator would have started again.
bool ticks(int n)
{
    for (int i = 0; i < n; ++i) {
        if (sim_control(SIM_TICK, nullptr) == SIM_RESULT_RESET)
            return false;
    }
    return true;
}

void start_device(uint8_t config)
{
    firmware_reset_state();
    host_set_workdir(workdirs[config % CONFIGS]);
    SimLocalTime time{2026, 12, 22, 10, 0, 0};
    char board[BOARD_TEXT_SIZE] = {};
    SimArgs args{&time, board, 0};
    sim_control(SIM_START, &args);
}

// A work directory whose image holds the default pages and parameter sets with every
// service on, a MAC of our own and a device name that NetBIOS queries can match.
std::string prepare_workdir(uint8_t config)
{
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/qalmore-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    if (mkdtemp(name.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    std::string dir = name.data();
    std::filesystem::copy_file(QALMORE_FUZZ_IMAGE, dir + "/" + FLASH_IMAGE_FILE);
    firmware_reset_state();
    host_set_workdir(dir);
    SimLocalTime time{2026, 12, 22, 10, 0, 0};
    char board[BOARD_TEXT_SIZE] = {};
    SimArgs args{&time, board, 0};
    sim_control(SIM_START, &args);
    NetworkParameters net{};
    app_network_defaults(&net);
    std::memcpy(net.mac_address, DEVICE_MAC, 6);
    UserParameters user{};
    app_user_defaults(&user);
    user.service_flags |= SVC_WEB | SVC_FTP | SVC_TELNET;
    if ((config & CONFIG_WEB_AUTH) != 0)
        user.service_flags |= SVC_WEB_AUTH;
    if ((config & CONFIG_DHCP) != 0)
        user.service_flags |= SVC_DHCP;
    std::memset(user.device_name, 0, sizeof user.device_name);
    std::strcpy(user.device_name, "QALMORE");
    if (param_save(PARAM_REF_NETWORK, &net, sizeof net) != 0 ||
        param_save(PARAM_REF_USER, &user, sizeof user) != 0 || !flashimg_save()) {
        std::fprintf(stderr, "device_fuzz: cannot prepare the image in %s\n", dir.c_str());
        std::exit(1);
    }
    firmware_reset_state();
    return dir;
}

void remove_workdirs()
{
    for (const std::string &dir : workdirs) {
        std::error_code ignored;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (uint8_t c = 0; c < CONFIGS; ++c)
        workdirs[c] = prepare_workdir(c);
    // To see what an input does: QALMORE_FUZZ_CAPTURE=file.pcap device_fuzz input
    // writes every frame in both directions for tcpdump or Wireshark.
    if (const char *path = std::getenv("QALMORE_FUZZ_CAPTURE")) {
        std::string error;
        if (!capture_open(path, error))
            std::fprintf(stderr, "device_fuzz: %s\n", error.c_str());
    }
    std::atexit(remove_workdirs);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    start_device(data[0]);
    size_t at = 1;
    bool running = ticks(START_TICKS);
    while (running && at + 4 <= size) {
        uint8_t wait = data[at];
        uint8_t flags = data[at + 1];
        size_t length = be16(data + at + 2);
        at += 4;
        if (length > size - at)
            length = size - at;
        if (length > MAX_FRAME)
            length = MAX_FRAME;
        running = ticks(wait);
        if (!running)
            break;
        // Exactly sized, so that the sanitizer sees any read past the frame.
        std::vector<uint8_t> frame(data + at, data + at + length);
        at += length;
        if (frame.empty())
            continue;
        mend(frame.data(), uint16_t(length), flags);
        uint16_t n = uint16_t(length);
        SimArgs args{&n, frame.data(), 0};
        sim_control(SIM_FRAME_INPUT, &args);
    }
    if (running)
        ticks(END_TICKS);
    firmware_reset_state();
    return 0;
}
