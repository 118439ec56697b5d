// plc_retain_internal.h - the retain unit's internal entry points, shared
// with its tests and never exported to the host.
//
// InitRetain takes the retained size from the descriptor table and the
// identifier from PLC_ID; the header computation itself is exposed here so
// that it can be exercised with any size and identifier.
#pragma once

#include <cstdint>

// Fill retain_info for `values_size` retained bytes and the identifier text
// `plc_id` (null allowed), releasing any identifier block held before.
// When the identifier block cannot be allocated the retain machinery is
// left idle: values_size 0, id_length 0, id_bytes null.
void retain_compute_header(uint32_t values_size, const char *plc_id);

// Put the unit back to its state at load: no open stream, last save time
// zero, the primary file presumed complete. For tests that run several
// module lifetimes in one process.
void retain_reset_state(void);
