// The Internet checksum written independently of the stack's, for checking its frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The folded ones'-complement sum of the data as big-endian words, from `initial`.
inline uint16_t ref_sum(const std::vector<uint8_t> &data, uint32_t initial = 0)
{
    uint32_t sum = initial;
    for (size_t i = 0; i < data.size(); i += 2) {
        uint32_t word = uint32_t(data[i]) << 8;
        if (i + 1 < data.size())
            word |= data[i + 1];
        sum += word;
    }
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}
