// The port simulation script: timed stimuli for the device's interfaces, read from a text
// file (port.sim in the work directory). Each entry is a time stamp (':' milliseconds from
// the start, '+' milliseconds after the previous entry) and one command word with a
// channel and hexadecimal byte values; '/' starts a comment. Only ETH entries act: their
// bytes are injected as one received frame. SPI data goes to the simulator's commands 10
// and 11, which mean nothing there; the other words are read and dropped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

constexpr const char *SCRIPT_FILE = "port.sim";  // in the work directory
constexpr uint32_t SCRIPT_MAX_VALUES = 1024;
constexpr uint32_t SCRIPT_MAX_WORD = 30;
constexpr uint32_t SCRIPT_MAX_TIME_DIGITS = 21;

// In ScriptKeyword order: a typed prefix selects the first word that begins with it.
enum ScriptKeyword : int {
    SCRIPT_NONE = 0,
    SCRIPT_UART = 1,
    SCRIPT_SPI = 2,
    SCRIPT_ETH = 3,
    SCRIPT_PORT = 4,
    SCRIPT_CAN = 5,
    SCRIPT_USB = 6,
    SCRIPT_CTS = 7,
    SCRIPT_BREAK = 8,
};

// What the entries act on; the default is the device's injection path and sim_control.
struct ScriptHooks {
    void (*inject)(const uint8_t *frame, uint16_t length);
    void (*device_command)(uint32_t command, const uint8_t *data, uint16_t length);
};
// Null puts the defaults back.
void script_set_hooks(const ScriptHooks *hooks);

// The file that later starts read (--script FILE); empty means port.sim in the work
// directory. A missing default file does nothing without a word; another file that cannot
// be read is named on standard error.
void script_set_file(const std::string &path);

// Start flag 1: start the script (ignored while it runs); 0: the main loop's pass.
void script_step(int start);
// 1 = waiting, 0 = ended.
int script_run();
// Passes to wait for the next entry (at least 1), or 0 at the end of the file or on a
// malformed time.
uint64_t script_next_time(std::FILE *file);
void script_execute_line(std::FILE *file);
// One data value into `value`; false when the data ended before one. `more` is cleared
// when the data ends with this value.
bool script_read_value(std::FILE *file, uint32_t &value, bool &more);
// The keyword a typed word selects, or SCRIPT_NONE.
ScriptKeyword script_keyword(const char *typed);

bool script_running();
void script_reset_state();
