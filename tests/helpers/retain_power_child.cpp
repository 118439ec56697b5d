// SPDX-License-Identifier: Apache-2.0
// retain_power_child.cpp - the module's save path run flat out, for the
// power-cut test, which kills this process at random moments.
//
// Start: the module's own initialisation (__init) restores the retained
// values from "retain_buffer_file" or its backup in the working directory.
// The child reports what it found on file descriptor 3 (records in
// power_cut_protocol.h). Then it runs cycles for ever. Each cycle forces the twenty edge-detector
// memories (the program's retained cells) to the pattern of a new
// generation g (continuing after the restored one), so the retained set
// changes completely every cycle, and runs one whole cycle (__run: program,
// publication, save). PLC_shutdown is set, as in the final cycle, so every
// cycle saves instead of one a second: most of the child's time is spent
// inside a save. Around each cycle it reports 'B' g and 'E' g. The program's own writes skip forced cells, so the
// saved bytes are exactly the pattern.
#include <cstdint>
#include <vector>

#include <unistd.h>

#include "plc_module.h"
#include "helpers/power_cut_protocol.h"
#include "helpers/retained_cells.h"

namespace {

using power_cut::report_fd;
using power_cut::retained_count;
using power_cut::collect_retained;
using power_cut::retained_cells;
using power_cut::retained_indices;

void report(const void *bytes, size_t length)
{
    const char *p = static_cast<const char *>(bytes);
    while (length > 0) {
        ssize_t n = write(report_fd, p, length);
        if (n <= 0)
            _exit(3);
        p += n;
        length -= static_cast<size_t>(n);
    }
}

void report_generation(char tag, uint32_t g)
{
    uint8_t record[5] = {static_cast<uint8_t>(tag), static_cast<uint8_t>(g), static_cast<uint8_t>(g >> 8),
                         static_cast<uint8_t>(g >> 16), static_cast<uint8_t>(g >> 24)};
    report(record, sizeof record);
}

} // namespace

int main()
{
    PLC_ID = "C0FFEE01";
    if (__init(0, nullptr) != 0)
        return 2;
    __for_each_variable_do(collect_retained);
    if (retained_cells.size() != retained_count)
        return 2;

    uint8_t restored[power_cut::restored_record_size];
    restored[0] = 'R';
    // A start without a valid file logs its notice at level 1; the log of a
    // fresh process holds nothing else.
    restored[1] = GetLogCount(1) == 0 ? 1 : 0;
    for (uint32_t k = 0; k < retained_count; ++k)
        restored[2 + k] = *retained_cells[k];
    report(restored, sizeof restored);

    uint32_t g = restored[1] ? power_cut::generation_of(restored + 2) : 0;
    PLC_shutdown = 1;
    for (;;) {
        ++g;
        uint8_t values[retained_count];
        power_cut::generation_pattern(g, values);
        for (uint32_t k = 0; k < retained_count; ++k)
            RegisterDebugVariable(retained_indices[k], &values[k]);
        report_generation('B', g);
        __run();
        report_generation('E', g);
    }
}
