// A driver that keeps every byte written to it as text: point debug_handle (or any handle)
// at it to see what the firmware prints.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/drv.h"

inline std::string captured_text;

inline uint16_t text_capture_driver(uint8_t, void *data, uint16_t length, uint8_t call, uint8_t)
{
    if (call != DRV_CALL_WRITE)
        return 0;
    captured_text.append(static_cast<const char *>(data), length);
    return length;
}
