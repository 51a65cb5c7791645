/*
 * Keeps the last reported levels, directions and function bits of five ports and turns them into
 * rows of characters. port_view_apply_stream unpacks a display stream and stores each port through
 * port_view_update, which reports whether the values differ from the stored ones. port_row_text
 * reads only the stored copy, so a row is as fresh as the last stream applied.
 */
#include "host/port_view.h"

#include "kernel/bytes.h"
#include "sim/sim_control.h"

PortView port_views[5];

void port_view_reset_state()
{
    for (PortView &v : port_views)
        v = PortView{};
}

bool port_view_update(uint32_t levels, uint32_t directions, uint32_t functions, int port)
{
    PortView &v = port_views[port];
    if (v.levels == levels && v.directions == directions && v.functions == functions)
        return false;
    v = PortView{levels, directions, functions};
    return true;
}

std::string port_row_text(int port)
{
    std::string row = "P0.31..0 ";
    row[1] = char('0' + port);
    const PortView &v = port_views[port];
    for (int bit = 31; bit >= 0; --bit) {
        uint32_t m = 1u << bit;
        bool high = (v.levels & m) != 0;
        char c;
        // The order decides: an absent bit shows '-' whatever is reported for it, and a function
        // bit hides the direction.
        if ((PIN_ABSENT_MASK[port] & m) != 0)
            c = '-';
        else if ((v.functions & m) != 0)
            c = high ? 'P' : 'p';
        else if ((v.directions & m) != 0)
            c = high ? '1' : '0';
        else
            c = high ? '^' : 'v';
        row += c;
    }
    return row;
}

bool port_view_apply_stream(const uint8_t *stream, void (*ports)(),
                            void (*address)(const char *text))
{
    bool changed = false;
    uint32_t at = 0;
    // A message is a type byte, a length byte and the payload. Type 0 ends the stream.
    while (at + 1 < DISPLAY_STREAM_SIZE && stream[at] != 0) {
        uint8_t type = stream[at];
        uint8_t length = stream[at + 1];
        const uint8_t *payload = stream + at + 2;
        if (at + 2u + length > DISPLAY_STREAM_SIZE)
            break;
        if (type == DISPLAY_PORTS && length == DISPLAY_PORTS_LENGTH) {
            for (int p = 0; p < 5; ++p) {
                const uint8_t *g = payload + 12 * p;
                // The |= makes the call each time, so the remaining ports are stored even after
                // one has changed.
                changed |= port_view_update(get_be32(g), get_be32(g + 4), get_be32(g + 8), p);
            }
            if (ports != nullptr)
                ports();
        } else if (type == DISPLAY_ADDRESS_TEXT && length > 0 && payload[length - 1] == 0 &&
                   address != nullptr) {
            address(reinterpret_cast<const char *>(payload));
        }
        at += 2u + length;
    }
    return changed;
}
