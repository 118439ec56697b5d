// SPDX-License-Identifier: Apache-2.0
// cycle_count.cpp - runs a fixed number of debugging-off cycles, for an
// instruction count under callgrind (stable on a noisy machine).
#include <cstdlib>

#include "bench/bench_support.h"
#include "plc_module.h"

int main(int argc, char **argv)
{
    int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
    bench_start_quiet_module();
    for (int i = 0; i < cycles; ++i)
        __run();
    bench_stop_module();
    return 0;
}
