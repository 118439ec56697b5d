// SPDX-License-Identifier: Apache-2.0
// power_cut_protocol.h - what the power-cut child (retain_power_child) and
// the test that kills it agree on: the report records and the retained
// values of each generation (the latter shared with the real-file-system
// job, retain_fs_child and retain_fs_cut).
//
// Records on the child's file descriptor 3:
//   'R', restored (1) or defaults used (0), the 20 retained bytes - once, at start
//   'B', generation (4 bytes, little-endian) - a cycle saving it begins
//   'E', generation - that cycle's save has completed
#pragma once

#include <cstdint>

namespace power_cut {

constexpr int report_fd = 3;
constexpr uint32_t retained_count = 20;
constexpr uint32_t restored_record_size = 2 + retained_count;
constexpr uint32_t generation_record_size = 5;

// The values of generation g: g itself in the first four bytes, the other
// sixteen derived from it, so that a mixture of two generations shows.
inline void generation_pattern(uint32_t g, uint8_t out[retained_count])
{
    for (uint32_t k = 0; k < 4; ++k)
        out[k] = static_cast<uint8_t>(g >> (8 * k));
    for (uint32_t k = 4; k < retained_count; ++k)
        out[k] = static_cast<uint8_t>(static_cast<uint8_t>((g * 2654435761u) >> (k % 24)) ^ (k * 37));
}

inline uint32_t generation_of(const uint8_t values[retained_count])
{
    return static_cast<uint32_t>(values[0]) | static_cast<uint32_t>(values[1]) << 8 |
           static_cast<uint32_t>(values[2]) << 16 | static_cast<uint32_t>(values[3]) << 24;
}

} // namespace power_cut
