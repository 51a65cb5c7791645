#include "host/port_script.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "host/netdev.h"
#include "host/workdir.h"
#include "sim/sim_control.h"

namespace {
constexpr const char *SCRIPT_KEYWORDS[] = {"UART", "SPI", "ETH",  "PORT",
                                           "CAN",  "USB", "CTS", "BREAK"};
constexpr uint32_t SCRIPT_SPI_CHANNEL0_COMMAND = 10;
constexpr uint32_t SCRIPT_SPI_CHANNEL1_COMMAND = 11;
constexpr uint64_t SCRIPT_TIME_LIMIT = UINT64_MAX / 16;  // far beyond any run; no overflow

struct ScriptState {
    int pass_counter = 0;  // 0 idle, 1 running
    std::FILE *file = nullptr;
    uint64_t wait = 0;       // passes still to wait before the current entry's command
    uint64_t last_time = 0;  // milliseconds of the last entry
    uint8_t values[SCRIPT_MAX_VALUES];
};
ScriptState script;

std::string chosen_file;

void device_command(uint32_t command, const uint8_t *data, uint16_t length)
{
    SimArgs args{&length, const_cast<uint8_t *>(data), 0};
    sim_control(command, &args);
}

const ScriptHooks DEFAULT_HOOKS{nic_inject_frame, device_command};
const ScriptHooks *hooks = &DEFAULT_HOOKS;

// One character of the text; a carriage return and line feed pair reads as a line feed.
int next_char(std::FILE *f)
{
    int c = std::fgetc(f);
    if (c == '\r') {
        int after = std::fgetc(f);
        if (after == '\n')
            return '\n';
        if (after != EOF)
            std::ungetc(after, f);
    }
    return c;
}

bool is_hex(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

uint32_t hex_digit(int c)
{
    if (c <= '9')
        return uint32_t(c - '0');
    return uint32_t((c | 0x20) - 'a' + 10);
}

void skip_line(std::FILE *f)
{
    int c;
    do
        c = next_char(f);
    while (c != EOF && c != '\n');
}

bool open_file()
{
    std::string path = chosen_file.empty() ? host_path(SCRIPT_FILE) : chosen_file;
    script.file = std::fopen(path.c_str(), "rb");
    if (script.file != nullptr)
        return true;
    int why = errno;
    if (!chosen_file.empty() || why != ENOENT)
        std::fprintf(stderr, "qalmore-sim: cannot read the port script '%s': %s\n",
                     path.c_str(), std::strerror(why));
    return false;
}

void end_script()
{
    if (script.file != nullptr)
        std::fclose(script.file);
    script.file = nullptr;
    script.wait = 0;
    script.last_time = 0;
}
}  // namespace

void script_set_hooks(const ScriptHooks *h) { hooks = h != nullptr ? h : &DEFAULT_HOOKS; }

void script_set_file(const std::string &path) { chosen_file = path; }

ScriptKeyword script_keyword(const char *typed)
{
    if (typed == nullptr)
        return SCRIPT_NONE;
    for (int k = 0; k < int(std::size(SCRIPT_KEYWORDS)); ++k) {
        const char *word = SCRIPT_KEYWORDS[k];
        size_t i = 0;
        for (; typed[i] != 0; ++i) {
            char w = word[i];
            if (w == 0)
                break;
            char lower = (w >= 'A' && w <= 'Z') ? char(w | 0x20) : w;
            if (typed[i] != w && typed[i] != lower)
                break;
        }
        if (typed[i] == 0)
            return ScriptKeyword(k + 1);
    }
    return SCRIPT_NONE;
}

void script_step(int start)
{
    if (script.pass_counter == 1 || start == 1) {
        // A start request while the script runs is ignored.
        if (start == 0 || script.pass_counter == 0)
            script.pass_counter = script_run();
    }
}

int script_run()
{
    if (script.file == nullptr && !open_file())
        return 0;
    if (script.wait > 0) {
        if (--script.wait > 0)
            return 1;
        script_execute_line(script.file);
    }
    for (;;) {
        uint64_t wait = script_next_time(script.file);
        if (wait == 0)
            break;
        if (--wait > 0) {
            script.wait = wait;
            return 1;
        }
        // Due in this pass, like every entry behind it that is due too.
        script_execute_line(script.file);
    }
    end_script();
    return 0;
}

uint64_t script_next_time(std::FILE *f)
{
    int c;
    for (;;) {
        c = next_char(f);
        if (c == EOF)
            return 0;
        if (c == '/')
            skip_line(f);  // a comment: its ':' and '+' are no time stamps
        else if (c == ':' || c == '+')
            break;
    }
    bool relative = c == '+';
    do
        c = next_char(f);
    while (c == ' ' || c == '\t');
    uint64_t v = 0;
    uint32_t digits = 0;
    // The number ends at the first character below '0', which is consumed.
    for (; c != EOF && c >= '0'; c = next_char(f)) {
        if (c > '9' || ++digits > SCRIPT_MAX_TIME_DIGITS)
            return 0;
        v = v * 10 + uint64_t(c - '0');
        if (v > SCRIPT_TIME_LIMIT)
            v = SCRIPT_TIME_LIMIT;
    }
    // The command word is searched from here: a number that ended its line leaves that
    // search to the next line.
    uint64_t difference;
    if (relative) {
        difference = v;
        script.last_time += v;
        if (script.last_time > SCRIPT_TIME_LIMIT)
            script.last_time = SCRIPT_TIME_LIMIT;
    } else if (v < script.last_time) {
        difference = 0;  // absolute times never go backwards
    } else {
        difference = v - script.last_time;
        script.last_time = v;
    }
    return (difference + TICK_PERIOD_MS) / TICK_PERIOD_MS;
}

bool script_read_value(std::FILE *f, uint32_t &value, bool &more)
{
    int c;
    do
        c = next_char(f);
    while (c != EOF && c != '\n' && c != '/' && !is_hex(c));
    if (c == EOF || c == '\n' || c == '/') {
        if (c == '/')
            skip_line(f);
        more = false;
        return false;
    }
    uint32_t v = 0;
    uint32_t digits = 0;
    for (; is_hex(c) && digits < 8; c = next_char(f), ++digits)
        v = (v << 4) | hex_digit(c);
    more = true;
    if (digits == 8 && is_hex(c))
        std::ungetc(c, f);  // a ninth digit begins the next value
    else if (c == EOF || c == '\n')
        more = false;
    else if (c == '/') {
        skip_line(f);
        more = false;
    }
    value = v;
    return true;
}

void script_execute_line(std::FILE *f)
{
    char word[SCRIPT_MAX_WORD + 1];
    size_t length = 0;
    for (;;) {
        int c = next_char(f);
        if (c == EOF || c == '\n')
            return;  // an entry without a command
        if (c == '-')
            break;
        if (c < '0')
            continue;
        if (length == SCRIPT_MAX_WORD)
            length = 0;  // longer than any word: start over
        word[length++] = char(c);
    }
    word[length] = 0;
    ScriptKeyword keyword = script_keyword(word);
    if (keyword == SCRIPT_NONE)
        return;
    int channel_char = next_char(f);
    if (channel_char == EOF || channel_char == '\n')
        return;  // no channel, so no data either
    if (keyword == SCRIPT_PORT) {
        skip_line(f);
        return;
    }
    uint16_t count = 0;
    uint32_t value = 0;
    bool more = true;
    while (more && script_read_value(f, value, more)) {
        if (count < SCRIPT_MAX_VALUES)
            script.values[count++] = uint8_t(value);
    }
    uint32_t channel = uint32_t(channel_char - '0');
    switch (keyword) {
    case SCRIPT_ETH:
        if (count > 0)
            hooks->inject(script.values, count);
        break;
    case SCRIPT_SPI:
        if (channel == 0)
            hooks->device_command(SCRIPT_SPI_CHANNEL0_COMMAND, script.values, count);
        else if (channel == 1)
            hooks->device_command(SCRIPT_SPI_CHANNEL1_COMMAND, script.values, count);
        break;
    default:
        break;  // read and dropped: the device has no receiver for them
    }
}

bool script_running() { return script.pass_counter != 0; }

void script_reset_state()
{
    end_script();
    script.pass_counter = 0;
    chosen_file.clear();
    hooks = &DEFAULT_HOOKS;
}
