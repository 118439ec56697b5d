# SPDX-License-Identifier: Apache-2.0
"""io_bench.py - plc-host's field I/O measured beside its references:

  round trip: a device input changes (plc-io-sim's holding registers 10-11,
    the input point of LEVEL), the program carries it to LEVEL_OUT, and the
    device's output (holding register 0) changes; beside the same loop on
    bare libmodbus with one cycle as its only delay (bench_io_floor);
  32 TCP devices polled every 20 ms (each one plc-io-sim): the cycle's
    lateness p99 against plc-host without --io, the host's CPU per device
    and its resident memory.

Lateness is each debug buffer's arrival (--jsonl's host_time) against the
grid of base periods, as bench/modbus_bench.cpp takes it.

  io_bench.py PLC_HOST PLC_IO_SIM BENCH_IO_FLOOR SECONDS OUT.json"""
import json
import math
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

HOST, SIM, FLOOR, SECONDS, OUT = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5]
QUICK = SECONDS < 5
PERIOD_S = 0.020
DEVICES = 32


class Sim:
    def __init__(self):
        self.p = subprocess.Popen([SIM, "--tcp", "127.0.0.1:0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, bufsize=1)
        self.port = int(re.search(r":(\d+)$", self.p.stdout.readline().strip()).group(1))

    def say(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))] if s else float("nan")


def lateness_us(arrivals):
    phases = [t % PERIOD_S for t in arrivals]
    centre = percentile(phases, 50)
    offsets = [(ph - centre) - PERIOD_S * math.floor((ph - centre) / PERIOD_S + 0.5) for ph in phases]
    earliest = min(offsets)
    return [(o - earliest) * 1e6 for o in offsets]


class Host:
    """plc-host --jsonl: every buffer's host_time collected by a thread."""

    def __init__(self, *options, watch="LEVEL"):
        self.dir = tempfile.mkdtemp(prefix="plc_io_bench_")
        self.p = subprocess.Popen([HOST, "--dir", self.dir, "--cold", "--jsonl", "--watch", watch, *options],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.arrivals, self.lock = [], threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.errors = []
        threading.Thread(target=lambda: self.errors.extend(self.p.stderr), daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            with self.lock:
                self.arrivals.append(json.loads(line)["host_time"])

    def cpu_s(self):
        fields = open(f"/proc/{self.p.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_mib(self):
        for line in open(f"/proc/{self.p.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
        return float("nan")

    def measure(self, seconds):
        """(lateness list, CPU ms/s, RSS MiB) over a window after a settle."""
        time.sleep(1.0)
        with self.lock:
            first = len(self.arrivals)
        cpu0, t0 = self.cpu_s(), time.monotonic()
        time.sleep(seconds)
        cpu1, t1 = self.cpu_s(), time.monotonic()
        with self.lock:
            window = self.arrivals[first:]
        return lateness_us(window), 1000 * (cpu1 - cpu0) / (t1 - t0), self.rss_mib()

    def close(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(60)
        self.p.stdin.close()


def io_file(path, devices, points):
    with open(path, "w") as f:
        for name, port in devices:
            f.write(f'[[device]]\nname = "{name}"\naddress = "tcp://127.0.0.1:{port}"\npoll = "20ms"\n\n')
        for p in points:
            f.write("[[point]]\n" + "".join(f"{k} = {json.dumps(v)}\n" for k, v in p.items()) + "\n")


def round_trips(sim, samples):
    """Input change -> output change, seconds each."""
    out = []
    value = 1000
    for _ in range(samples):
        value += 1
        time.sleep(0.05 + (value % 7) * 0.003)  # a phase of its own each time
        t0 = time.perf_counter()
        assert sim.say(f"set holding_register 10 0 {value}") == "ok"
        deadline = t0 + 10
        while int(sim.say("get holding_register 0").split(":")[1]) != value:
            if time.perf_counter() > deadline:
                raise SystemExit("io_bench: the output never followed")
        out.append(time.perf_counter() - t0)
    return out


def main():
    samples = 5 if QUICK else 200
    result = {}
    work = tempfile.mkdtemp(prefix="plc_io_bench_")

    # Round trip through plc-host, then through the bare loop, same device make.
    sim = Sim()
    path = os.path.join(work, "rtt.toml")
    io_file(path, [("rio1", sim.port)],
            [{"variable": "LEVEL", "device": "rio1", "table": "holding_register", "address": 10, "type": "DINT",
              "direction": "in"},
             {"variable": "LEVEL_OUT", "device": "rio1", "table": "holding_register", "address": 0, "type": "UINT",
              "direction": "out"}])
    host = Host("--io", path)
    time.sleep(1.0)
    ours = round_trips(sim, samples)
    host.close()
    floor = subprocess.Popen([FLOOR, "127.0.0.1", str(sim.port), str(int(PERIOD_S * 1000))])
    time.sleep(0.5)
    bare = round_trips(sim, samples)
    floor.kill()
    floor.wait()
    sim.close()
    result["round_trip"] = {"p50_ms": 1000 * percentile(ours, 50), "p99_ms": 1000 * percentile(ours, 99),
                            "floor_p50_ms": 1000 * percentile(bare, 50), "floor_p99_ms": 1000 * percentile(bare, 99),
                            "poll_ms": PERIOD_S * 1000, "cycle_ms": PERIOD_S * 1000}

    # 32 devices: one output each (a variable of its own), the requests and
    # spares read as inputs from the first nine.
    variables = [line.split(",") for line in open(os.path.join(os.path.dirname(HOST), "plc_module_variables.csv"))][1:]
    inputs = ["HIGH_REQUEST", "LOW_REQUEST", "OFF_REQUEST"] + [f"SPARE_{i}" for i in range(1, 7)]
    wire = {"BOOL": ("coil", "BOOL"), "UINT": ("holding_register", "UINT"), "DINT": ("holding_register", "DINT"),
            "SINT": ("holding_register", "INT")}
    outputs = [v[1] for v in variables if v[3] in wire and v[1] not in inputs][:DEVICES]
    kinds = {v[1]: v[3] for v in variables}
    sims = [Sim() for _ in range(DEVICES)]
    devices = [(f"d{i}", s.port) for i, s in enumerate(sims)]
    points = []
    for i, name in enumerate(outputs):
        table, type_ = wire[kinds[name]]
        points.append({"variable": name, "device": f"d{i}", "table": table, "address": 0, "type": type_,
                       "direction": "out"})
    for i, name in enumerate(inputs):
        points.append({"variable": name, "device": f"d{i}", "table": "discrete_input", "address": 0, "type": "BOOL",
                       "direction": "in"})
    path = os.path.join(work, "many.toml")
    io_file(path, devices, points)
    # Runs with and without the devices alternate, so that both meet the
    # same noise of a shared machine; their buffers are pooled.
    pooled = {"none": ([], [], []), "io32": ([], [], [])}
    for _ in range(1 if QUICK else 4):
        for label, options in (("none", []), ("io32", ["--io", path])):
            host = Host(*options)
            late, cpu, rss = host.measure(SECONDS)
            host.close()
            pooled[label][0].extend(late)
            pooled[label][1].append(cpu)
            pooled[label][2].append(rss)
    for s in sims:
        s.close()
    runs = {label: {"late_p99_us": percentile(late, 99), "late_p50_us": percentile(late, 50),
                    "cpu_ms_s": sum(cpu) / len(cpu), "rss_mib": max(rss), "buffers": len(late)}
            for label, (late, cpu, rss) in pooled.items()}
    result["devices32"] = {"io": runs["io32"], "none": runs["none"],
                           "cpu_per_device_ms_s": (runs["io32"]["cpu_ms_s"] - runs["none"]["cpu_ms_s"]) / DEVICES}
    json.dump(result, open(OUT, "w"), indent=1)
    print(json.dumps(result, indent=1))


main()
