#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""memory_bench.py - plc-host's memory, each figure beside its reference:
resident memory alone, with the web panel and the Modbus server, and with
all 191 variables watched while the ramp runs (history by change within
--history-memory); the locked address space with --lock-memory; the history
bytes per watched variable against the fixed ring of 32768 points of 24
bytes the host kept before.

    memory_bench.py PLC_HOST SECONDS OUTPUT.json

SECONDS is how long the all-watched run lasts (600 for the full figure)."""
import csv
import json
import os
import re
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from plctest import Scratch  # noqa: E402
from plctest.host import Host as PlcHost  # noqa: E402

RING_BYTES = 32768 * 24


def status(pid):
    """VmRSS and VmLck of a process in bytes."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            m = re.match(r"(VmRSS|VmLck):\s+(\d+) kB", line)
            if m:
                fields[m.group(1)] = int(m.group(2)) * 1024
    return fields


class Host(PlcHost):
    """plc-host with the JSON lines sent nowhere, its stderr kept."""

    def __init__(self, path, args):
        scratch = Scratch("plc_memory_bench_")
        super().__init__("--jsonl", "--cold", "--dir", scratch.join("retain"), *args, path=path, scratch=scratch,
                         keep_stdout=False)

    def line(self, pattern, guard=60):
        return self.wait_line(pattern, guard_s=guard, stream=self.stderr)


def settled(host, what):
    host.line(what)
    time.sleep(2)  # past the start-up
    return status(host.process.pid)


def main():
    plc_host, seconds, output = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    names = []
    with open(os.path.join(os.path.dirname(plc_host), "plc_module_variables.csv")) as f:
        names = [row[1] for row in csv.reader(f) if row and row[0].isdigit()]
    front_ends = ["--http", "127.0.0.1:0", "--modbus", "127.0.0.1:0"]
    result = {}

    alone = Host(plc_host, [])
    result["alone"] = settled(alone, r"retain: ")
    alone.stop()

    served = Host(plc_host, front_ends)
    result["front_ends"] = settled(served, r"modbus: serving")
    served.stop()

    locked = Host(plc_host, ["--lock-memory", *front_ends])
    try:
        result["locked"] = settled(locked, r"modbus: serving")
    except AssertionError as e:
        result["locked"] = {"error": str(e)[-300:]}
    locked.stop()

    watched = Host(plc_host, [*front_ends, "--watch", ",".join(names), "--force", "HIGH_REQUEST=TRUE"])
    port = int(watched.line(r"web panel: open http://127\.0\.0\.1:(\d+)/").group(1))
    watched.line(r"modbus: serving")
    peak = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        peak = max(peak, status(watched.process.pid)["VmRSS"])
        time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
    result["watched"] = status(watched.process.pid)
    result["watched"]["peak_VmRSS"] = max(peak, result["watched"]["VmRSS"])
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/stats", timeout=30) as r:
        history = json.load(r)["history"]
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/history?name=LEVEL", timeout=30) as r:
        level_points = len(json.load(r)["points"])
    watched.stop()
    result["history"] = {**history, "variables": len(names), "level_points": level_points,
                         "ring_bytes": RING_BYTES, "seconds": seconds}
    with open(output, "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
