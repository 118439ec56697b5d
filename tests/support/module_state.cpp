// SPDX-License-Identifier: Apache-2.0
// module_state.cpp - reset_module_state: each unit that keeps state between
// module lifetimes resets its own state record; this file only lists them.
#include "support/module_state.h"

#include "platform/sim_control.h"
#include "runtime/plc_internal.h"
#include "runtime/plc_retain_internal.h"

void reset_module_state(void)
{
    sim_reset();
    plc_align_reset();
    retain_reset_state();
}
