// Board data: the text that names the project and the board, and the host's local time
// handed over at start.
#pragma once

#include "sim/sim_control.h"

// Writes "Qalmore Demo project [KEIL MCB2300 : 72.0MHz]" into `out`,
// which holds at least BOARD_TEXT_SIZE bytes, and keeps it as board_text.
void board_description_text(char *out);
// The board description as last written; "PROJECT" before the start.
const char *board_text();
// Presets the simulated external devices' data; nothing in this system reads it.
void board_set_local_time(const SimLocalTime *time);
