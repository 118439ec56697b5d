// SPDX-License-Identifier: Apache-2.0
// bench_support.h - a quiet module for benchmarks: started with a base
// period so long that its own cycle thread never runs, so the benchmark
// thread can run cycles itself, in a scratch directory for the retain files.
#pragma once

#include <cstdint>
#include <vector>

// Start the module (cycle thread idle) in a fresh temporary directory.
void bench_start_quiet_module();
void bench_stop_module();
// Percentile (0..100) of a sample set, which it sorts.
double bench_percentile(std::vector<double> &samples, double percent);
// Monotonic time in nanoseconds.
int64_t bench_now_ns();
// The schedule point the next wait of a periodic timer is for, after a wait
// for `due` ended at `now`: the following one, or, when the wake-up came a
// period or more late, the first one after it (the timer folds the ones
// passed into the wait that ended). A wake-up is late against the point its
// wait was for, however late it is.
int64_t bench_next_due(int64_t due, int64_t period_ns, int64_t now);
