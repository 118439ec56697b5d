// SPDX-License-Identifier: Apache-2.0
// module_state.h - one call that puts every piece of the module's state
// that outlives a test back to its value at load, for the tests that link
// the module over the simulated platform and run many cases in one process.
#pragma once

// The simulated platform's clock and fault settings, the cycle alignment
// and the retain unit, each through its own unit's reset.
void reset_module_state(void);
