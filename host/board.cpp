/*
 * Builds the one-line board description for the caller and keeps its own copy, so that the text
 * can be read later without the caller's buffer.
 */
#include "host/board.h"

#include <cstdio>
#include <cstring>

namespace {
char board_text_buffer[BOARD_TEXT_SIZE] = "PROJECT";
SimLocalTime local_time;

constexpr const char *PROJECT_NAME = "Qalmore Demo project";
constexpr const char *BOARD_NAME = "KEIL MCB2300";
constexpr unsigned CPU_CLOCK_HZ = 72000000;
}  // namespace

void board_set_local_time(const SimLocalTime *time)
{
    if (time != nullptr)
        local_time = *time;
}

const char *board_text() { return board_text_buffer; }

void board_description_text(char *out)
{
    unsigned mhz = CPU_CLOCK_HZ / 1000000;
    int n = std::snprintf(out, BOARD_TEXT_SIZE, "%s [%s : %u.", PROJECT_NAME, BOARD_NAME, mhz);
    // The fraction of a megahertz, digit by digit, without trailing zeros (at least one).
    unsigned remainder = CPU_CLOCK_HZ - mhz * 1000000;
    // Starts at 100000 because the remainder is below 1000000. A clock of 14745600 would print 7,
    // 4, 5, 6 and stop at 14.7456; 72000000 prints a single 0.
    unsigned divisor = 100000;
    for (int digits = 0; digits < 5; ++digits) {
        n += std::snprintf(out + n, BOARD_TEXT_SIZE - n, "%u", remainder / divisor);
        remainder -= (remainder / divisor) * divisor;
        divisor /= 10;
        if (remainder == 0)
            break;
    }
    std::snprintf(out + n, BOARD_TEXT_SIZE - n, "MHz]");
    std::memcpy(board_text_buffer, out, BOARD_TEXT_SIZE);
}
