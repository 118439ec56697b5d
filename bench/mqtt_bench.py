#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""mqtt_bench.py - what plc-host's MQTT front end costs and how fast it is,
each figure beside its reference in one run on one broker:

  latency    the cycle that changed a value (STEP_TIMER.SAMPLED_TIME names
             the cycle; its start is on the cycle timer's grid) to
             mosquitto_sub receiving the DDATA that carries it (and from
             the debug reader's receipt of the cycle's buffer on); the
             reference: a line written to
             mosquitto_pub -l (stamped just before) to the same
             mosquitto_sub; p50 and p99 of each;
  cpu        plc-host's CPU time per second with MQTT publishing every
             metric, less the same host without MQTT, per 1000 metric
             changes per second that reached the subscriber;
  lateness   each debug buffer's arrival (--jsonl host_time) against the
             cycle timer's grid, p99, with MQTT publishing every metric and
             without MQTT;
  ramp       DDATA a second and their bytes a second with the ramp
             requested (HIGH_REQUEST forced), every metric published at
             every change ("before": the earlier defaults) against the
             defaults (the program's own variables, 100 ms between DDATA);
  drain      a broker stopped for OUTAGE_SECONDS while every metric changes
             (100 ms between DDATA): the values stored, and the time from
             the NBIRTH of the reconnection to the last historical DDATA.

The latency, cpu and lateness runs publish every BOOL and numeric variable
at every change (--mqtt-metrics with all of them, --mqtt-min-interval 0), as
the targets were set for.

Usage: mqtt_bench.py PLC_HOST SECONDS OUT.json [OUTAGE_SECONDS (default 30)]"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HOST, SECONDS, OUT = sys.argv[1], float(sys.argv[2]), sys.argv[3]
OUTAGE_SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 30.0
VARIABLES = os.path.join(os.path.dirname(os.path.abspath(HOST)), "plc_module_variables.csv")
PROTO_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host", "mqtt")
work = tempfile.mkdtemp(prefix="plc_mqtt_bench_")
subprocess.run(["protoc", "--python_out=" + work, "--proto_path=" + PROTO_DIR,
                os.path.join(PROTO_DIR, "sparkplug_b.proto")], check=True)
sys.path.insert(0, work)
import sparkplug_b_pb2 as pb  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from plctest import private_file  # noqa: E402
from plctest.broker import PASSWORD, USER, Broker  # noqa: E402

LOGIN = ["-u", USER, "-P", PASSWORD]  # for mosquitto_sub and mosquitto_pub


def percentile(samples, p):
    if not samples:
        return float("nan")
    s = sorted(samples)
    return s[min(len(s) - 1, int(p / 100 * (len(s) - 1) + 0.5))]


def start_broker():
    """The tests' broker (plctest.broker), in the bench's folder."""
    try:
        broker = Broker(work).start()
    except AssertionError as e:
        raise SystemExit(f"the broker did not start: {e}")
    return broker, broker.port


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def all_metrics_file():
    """--mqtt-metrics naming every BOOL and numeric variable."""
    import csv
    path = os.path.join(work, "all_metrics.csv")
    with open(VARIABLES, newline="") as f, open(path, "w") as out:
        for row in csv.DictReader(f):
            if row["type name"] in ("BOOL", "SINT", "UINT", "DINT", "TIME"):
                out.write(row["name"] + "\n")
    return path


EVERY_CHANGE = ["--mqtt-min-interval", "0"]


def run_host(port, with_mqtt, name):
    """plc-host for a second of start-up and SECONDS measured: its debug
    buffers' (tick, host_time) in that window, the window and its CPU
    seconds per second. Its output goes to a file, read afterwards."""
    args = [HOST, "--dir", os.path.join(work, "run"), "--jsonl", "--watch", "STEP_TIMER.SAMPLED_TIME",
            "--force", "HIGH_REQUEST=TRUE"]
    if with_mqtt:
        args += ["--mqtt", f"mqtt://127.0.0.1:{port}", "--mqtt-node", "bench", "--mqtt-metrics", all_metrics_file(),
                 "--mqtt-credentials", private_file(os.path.join(work, "credentials"), f"{USER}\n{PASSWORD}\n"),
                 *EVERY_CHANGE]
    out_path = os.path.join(work, name + ".jsonl")
    with open(out_path, "w") as out:
        host = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.DEVNULL)
        time.sleep(1)  # start-up and births left out
        window = [time.time()]
        cpu0, t0 = cpu_seconds(host.pid), time.monotonic()
        time.sleep(SECONDS)
        cpu = cpu_seconds(host.pid) - cpu0
        elapsed = time.monotonic() - t0
        window.append(time.time())
        host.terminate()
        host.wait(60)
    buffers = []
    with open(out_path) as f:
        for line in f:
            if line.startswith("{"):
                b = json.loads(line)
                if window[0] <= b["host_time"] <= window[1]:
                    buffers.append((b["tick"], b["host_time"]))
    return buffers, window, cpu / elapsed


def lateness_us(buffers, period_s=0.02):
    """Arrival against the grid of base periods, its origin the earliest arrival."""
    if not buffers:
        return []
    origin = min(t - k * period_s for k, t in buffers)
    return [(t - k * period_s - origin) * 1e6 for k, t in buffers]


# The reference's publisher input: one line per base period, each its own
# stamp taken just before it is written (a process of its own).
STAMPER = "import sys, time\nwhile True:\n    time.sleep(0.02)\n    sys.stdout.write(f'{time.time_ns()}\\n')\n    sys.stdout.flush()\n"


def main():
    broker, port = start_broker()
    sub_path = os.path.join(work, "received.txt")
    sub_out = open(sub_path, "w")
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(port), *LOGIN, "-t", "spBv1.0/plc/DDATA/#", "-t", "bench/reference",
                            "-F", "%U %t %x"], stdout=sub_out)
    time.sleep(0.5)
    try:
        none_buffers, _, none_cpu = run_host(port, False, "none")
        pub = subprocess.Popen(["mosquitto_pub", "-p", str(port), *LOGIN, "-t", "bench/reference", "-l"],
                               stdin=subprocess.PIPE)
        stamper = subprocess.Popen([sys.executable, "-c", STAMPER], stdout=pub.stdin)
        mqtt_buffers, window, mqtt_cpu = run_host(port, True, "mqtt")
        stamper.terminate()
        stamper.wait(30)
        pub.stdin.close()
        pub.wait(30)
        time.sleep(0.5)
    finally:
        sub.terminate()
        sub.wait(30)
        sub_out.close()
        broker.stop()

    # STEP_TIMER.SAMPLED_TIME is the cycle's clock reading, to the
    # millisecond only: it names the cycle, not its instant. --jsonl gives
    # each cycle's tick and the debug reader's arrival; the cycle itself
    # started on the timer's grid of base periods, whose origin the
    # earliest arrival bounds (as for the lateness).
    sampled_alias = 44
    cycles = {}
    with open(os.path.join(work, "mqtt.jsonl")) as f:
        for line in f:
            if line.startswith("{"):
                b = json.loads(line)
                cycles[b["values"]["STEP_TIMER.SAMPLED_TIME"][2:-1]] = (b["tick"], b["host_time"])
    # One origin per second of cycles: the grid, read on the wall clock,
    # drifts over a long run (clock slew, the timer's realignment).
    origins = {}
    for k, t in cycles.values():
        origins[k // 50] = min(origins.get(k // 50, t - k * 0.02), t - k * 0.02)
    ours, reference, changes, from_reader = [], [], 0, []
    with open(sub_path) as f:
        lines = [line.split() for line in f]
    for fields in lines:
        if len(fields) < 3:
            continue
        at, topic, data = float(fields[0]), fields[1], bytes.fromhex(fields[2])
        if not window[0] <= at <= window[1]:
            continue
        if topic == "bench/reference":
            reference.append((at - int(data.decode()) / 1e9) * 1e6)
            continue
        payload = pb.Payload()
        payload.ParseFromString(data)
        changes += len(payload.metrics)
        for m in payload.metrics:
            if m.alias == sampled_alias:
                clock = m.double_value / 1e3
                found = cycles.get(f"{int(clock)}.{int(round((clock % 1) * 1000)) % 1000:03d}")
                if found:
                    tick, arrival = found
                    ours.append((at - (origins[tick // 50] + tick * 0.02)) * 1e6)
                    from_reader.append((at - arrival) * 1e6)
    changes_per_s = changes / (window[1] - window[0])
    before = ddata_rate(port_of_new_broker(), ["--mqtt-metrics", all_metrics_file(), *EVERY_CHANGE], "before")
    after = ddata_rate(port_of_new_broker(), [], "after")
    drain = outage_drain()
    result = {
        "ramp": {"before": before, "after": after},
        "drain": drain,
        "latency": {"p50_us": percentile(ours, 50), "p99_us": percentile(ours, 99),
                    "ref_p50_us": percentile(reference, 50), "ref_p99_us": percentile(reference, 99),
                    "samples": len(ours), "ref_samples": len(reference),
                    "reader_p50_us": percentile(from_reader, 50), "reader_p99_us": percentile(from_reader, 99)},
        "cpu": {"mqtt_ms_per_s": mqtt_cpu * 1e3, "none_ms_per_s": none_cpu * 1e3,
                "changes_per_s": changes_per_s,
                "ms_per_s_per_1000_changes": (mqtt_cpu - none_cpu) * 1e3 / max(changes_per_s / 1000, 1e-9)},
        "lateness": {"p99_us": percentile(lateness_us(mqtt_buffers), 99),
                     "ref_p99_us": percentile(lateness_us(none_buffers), 99),
                     "p50_us": percentile(lateness_us(mqtt_buffers), 50),
                     "ref_p50_us": percentile(lateness_us(none_buffers), 50)},
    }
    with open(OUT, "w") as f:
        json.dump(result, f, indent=1)
    print(json.dumps(result, indent=1))


brokers = []


def port_of_new_broker():
    broker, port = start_broker()
    brokers.append(broker)
    return port


class Listener:
    """Every DDATA and NBIRTH of the group with its arrival (paho-mqtt)."""

    def __init__(self, port):
        import paho.mqtt.client as paho
        import threading
        self.messages, self.lock, self.ready = [], threading.Lock(), threading.Event()
        self.client = paho.Client()
        self.client.username_pw_set(USER, PASSWORD)
        self.client.on_connect = lambda c, u, f, rc: c.subscribe("spBv1.0/plc/#", 0)
        self.client.on_subscribe = lambda c, u, mid, q: self.ready.set()
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        self.ready.wait(30)

    def _on_message(self, client, userdata, message):
        with self.lock:
            self.messages.append((time.monotonic(), message.topic.split("/")[2], bytes(message.payload)))

    def all(self):
        with self.lock:
            return list(self.messages)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def mqtt_host(port, options, run_dir):
    args = [HOST, "--dir", run_dir, "--force", "HIGH_REQUEST=TRUE", "--mqtt", f"mqtt://127.0.0.1:{port}",
            "--mqtt-node", "bench",
            "--mqtt-credentials", private_file(os.path.join(work, "credentials"), f"{USER}\n{PASSWORD}\n"), *options]
    return subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ddata_rate(port, options, name):
    """DDATA a second and bytes a second over SECONDS from the ramp's start."""
    listener = Listener(port)
    host = mqtt_host(port, options, os.path.join(work, "rate_" + name))
    time.sleep(0.5)  # the births
    start = time.monotonic()
    time.sleep(SECONDS)
    end = time.monotonic()
    host.terminate()
    host.wait(60)
    listener.close()
    data = [m for m in listener.all() if m[1] == "DDATA" and start <= m[0] <= end]
    return {"ddata_per_s": len(data) / (end - start), "bytes_per_s": sum(len(m[2]) for m in data) / (end - start)}


def outage_drain():
    """The broker away for OUTAGE_SECONDS, then the time to send what was stored."""
    broker, port = start_broker()
    listener = Listener(port)
    host = mqtt_host(port, ["--mqtt-metrics", all_metrics_file(), "--mqtt-keepalive", "5"],
                     os.path.join(work, "drain"))
    time.sleep(1)
    broker.stop()
    listener.close()
    time.sleep(OUTAGE_SECONDS)
    broker.start(port)  # the same port again; stopped at the end
    brokers.append(broker)
    listener = Listener(port)
    # Reconnection comes with the host's backoff (up to 30 s): wait for it,
    # then for the history to stop coming.
    deadline = time.monotonic() + 120
    births, last_historical, values = None, None, 0
    while time.monotonic() < deadline:
        time.sleep(0.5)
        for at, kind, data in listener.all():
            if kind == "NBIRTH" and births is None:
                births = at
        if births is None:
            continue
        values, last_historical = 0, None
        for at, kind, data in listener.all():
            if kind != "DDATA":
                continue
            payload = pb.Payload()
            payload.ParseFromString(data)
            historical = sum(1 for m in payload.metrics if m.is_historical)
            if historical:
                values += historical
                last_historical = at
        if last_historical and time.monotonic() - last_historical > 2:
            break
    host.terminate()
    host.wait(60)
    listener.close()
    return {"outage_s": OUTAGE_SECONDS, "historical_values": values,
            "drain_s": (last_historical - births) if births and last_historical else float("nan")}


try:
    main()
finally:
    for b in brokers:
        b.stop()
    shutil.rmtree(work, ignore_errors=True)
