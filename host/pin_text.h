// What the window says about each pin: its package pin and alternate functions, the name of
// its current function, and the description line for the pin under the mouse pointer.
#pragma once

#include <cstdint>
#include <string>

// "NA" for a bit without a pin, else "<package pin> {<name>/<function>/...}".
const char *pin_text(int port, int bit);
// The name of function code 0 to 3 of a pin: "Q" for code 0, "INVALID" where the pin has no
// such function, "??" for a code above 3.
const char *pin_function_name(int port, int bit, unsigned code);

// The host's copy of the device's pin function codes (one 0 to 3 per pin, 32 per port),
// taken on the main thread after each tick; the device refreshes its table only inside ticks.
void pin_function_codes_take(const uint8_t *table);
unsigned pin_function_code(int port, int bit);

// "Port <p> Bit <n> Pin: <pin text>" and, for a present pin, its function name (when it is
// assigned to a function) or " Output" / " Input". Column 0 is bit 31.
std::string pin_description_text(int port, int column);

void pin_text_reset_state();
