// SPDX-License-Identifier: Apache-2.0
// retained_cells.h - the retained cells of the program, found by walking the
// module's descriptor table, for the helper programs that drive saves and
// check restores (retain_power_child, retain_fs_child).
#pragma once

#include <cstdint>
#include <vector>

#include "plc_module.h"

namespace power_cut {

inline const PLC_DESCRIPTOR *first_entry = nullptr;
inline std::vector<uint32_t> retained_indices; // descriptor index of each
inline std::vector<uint8_t *> retained_cells;  // its value in the program

// The table is one array in index order, and index 0 is a plain cell, so
// an entry's index is its distance from the first entry visited. Passed to
// __for_each_variable_do.
inline void collect_retained(const PLC_DESCRIPTOR *entry)
{
    if (!first_entry)
        first_entry = entry;
    void *real = nullptr;
    uint8_t flags = 0;
    UnpackVar(entry, &real, &flags);
    if ((flags & PLC_FLAG_RETAIN) && real) {
        retained_indices.push_back(static_cast<uint32_t>(entry - first_entry));
        retained_cells.push_back(static_cast<uint8_t *>(real));
    }
}

} // namespace power_cut
