// The host's copy of the five ports as the display stream reports them, and the rules by
// which each pin is shown as one character.
#pragma once

#include <cstdint>
#include <string>

struct PortView {
    uint32_t levels;      // 1 = high
    uint32_t directions;  // 1 = output
    uint32_t functions;   // 1 = assigned to a peripheral function
};

// Bits with no pin on the 144-pin package.
constexpr uint32_t PIN_ABSENT_MASK[5] = {0x00000000, 0x000038EC, 0xFFFFC000, 0xF87FFF00,
                                         0x0CFF0000};

extern PortView port_views[5];

// Stores a port's reported values; returns true when they differ from the stored ones
// (the window then redraws the port area).
bool port_view_update(uint32_t levels, uint32_t directions, uint32_t functions, int port);
// "P<p>.31..0 " and one character per bit from 31 down to 0: '-' absent, 'P'/'p' function
// high/low, '1'/'0' output high/low, '^'/'v' input high/low.
std::string port_row_text(int port);
// Feeds every ports message of a display stream to the port views and then calls `ports`;
// calls `address` for each address text. Either callback may be null. Returns true when a
// port view changed.
bool port_view_apply_stream(const uint8_t *stream, void (*ports)(),
                            void (*address)(const char *text));

void port_view_reset_state();
