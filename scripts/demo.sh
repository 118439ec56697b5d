#!/usr/bin/env bash
# Sets up, builds and runs the module for about three seconds in plc-host:
# HIGH_REQUEST is forced TRUE, so LEVEL ramps from 29000 to 50000 in steps
# of 1000 (one step per 140 ms) and HIGH_ACTIVE falls when the ramp is done.
# The retain files go to build/demo, never into the source tree. --cold
# starts from defaults every time: the edge detectors' memory is retained,
# and a restored memory of the forced request would hide its rising edge.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
exec build/plc-host --dir build/demo --cold --for 3.5s \
    --force HIGH_REQUEST=TRUE --watch LEVEL,LEVEL_OUT,HIGH_ACTIVE "$@"
