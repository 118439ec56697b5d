# SPDX-License-Identifier: Apache-2.0
"""io_test.py - plc-host's field I/O end to end: plc-host --io against a
device of another make (pymodbus's server) and against plc-io-sim, over
Modbus TCP and over RTU through a pseudo-terminal pair made by socat.

Run one group: python3 io_test.py Ramp (ctest runs each group as a test of
its own). PLC_HOST_PATH and PLC_IO_SIM_PATH name the programs."""
import asyncio
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

from plctest import GUARD_S, audit_trail, wait_for
from plctest.host import host_path
from plctest.modbus import ModbusHost, read_map
from plctest.modbus import client as port_client

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

HOST_PATH = host_path()

SIM_PATH = os.environ["PLC_IO_SIM_PATH"]
WEB_PANEL = os.environ.get("PLC_IO_WEB_PANEL") == "1"  # plc-host built with --http
DEFAULT = read_map()


def coil(name):
    return int(DEFAULT[name]["address"])


class Sim:
    """plc-io-sim as a process, driven through its standard input."""

    def __init__(self, *where):
        self.where = list(where)

    def start(self):
        self.process = subprocess.Popen([SIM_PATH, *self.where], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, bufsize=1)
        line = self.process.stdout.readline()
        found = re.search(r"serving unit \d+ on (\S+)", line)
        assert found, f"plc-io-sim did not start: {line!r}"
        self.endpoint = found.group(1)
        return self

    def say(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def set(self, table, address, *values):
        assert self.say(f"set {table} {address} " + " ".join(str(v) for v in values)) == "ok"

    def get(self, table, address, count=1):
        answer = self.say(f"get {table} {address} {count}")
        return [int(v) for v in answer.split(":", 1)[1].split()]

    def kill(self):
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.kill()
        return False


class PymodbusDevice:
    """pymodbus's TCP server on a free port, in a thread; its tables are
    reached directly (zero_mode: address 0 is the wire's 0)."""

    def __enter__(self):
        block = lambda: ModbusSequentialDataBlock(0, [0] * 100)  # noqa: E731
        self.slave = ModbusSlaveContext(di=block(), co=block(), hr=block(), ir=block(), zero_mode=True)
        self.loop = asyncio.new_event_loop()
        started = threading.Event()

        async def serve():
            self.server = ModbusTcpServer(ModbusServerContext(slaves=self.slave, single=True),
                                          address=("127.0.0.1", 0), loop=self.loop)
            task = asyncio.ensure_future(self.server.serve_forever())
            await self.server.serving
            self.port = self.server.server.sockets[0].getsockname()[1]
            started.set()
            await task

        def run():
            asyncio.set_event_loop(self.loop)
            try:
                self.loop.run_until_complete(serve())
            except asyncio.CancelledError:
                pass

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        assert started.wait(GUARD_S), "the pymodbus server did not start"
        return self

    def set(self, function, address, *values):
        self.loop.call_soon_threadsafe(self.slave.setValues, function, address, list(values))

    def get(self, function, address, count=1):
        done = threading.Event()
        out = []
        self.loop.call_soon_threadsafe(lambda: (out.extend(self.slave.getValues(function, address, count)), done.set()))
        assert done.wait(GUARD_S)
        return out

    def __exit__(self, *exc):
        asyncio.run_coroutine_threadsafe(self.server.shutdown(), self.loop).result(GUARD_S)
        for task in asyncio.all_tasks(self.loop):
            self.loop.call_soon_threadsafe(task.cancel)
        self.thread.join(GUARD_S)
        return False


def io_file(directory, devices, points):
    """A field I/O file from (name, address, extra keys) devices and point dicts."""
    lines = []
    for name, address, extra in devices:
        lines += ["[[device]]", f'name = "{name}"', f'address = "{address}"', 'poll = "20ms"', *extra, ""]
    for point in points:
        lines.append("[[point]]")
        lines += [f"{k} = {json.dumps(v)}" for k, v in point.items()]
        lines.append("")
    path = os.path.join(directory, "io.toml")
    with open(path, "w") as f:
        f.write("\n".join(lines))
    return path


def point(variable, table, address, type_, direction, **extra):
    return {"variable": variable, "device": "rio1", "table": table, "address": address, "type": type_,
            "direction": direction, **extra}


BUTTON_AND_LEVEL = [point("HIGH_REQUEST", "discrete_input", 0, "BOOL", "in"),
                    point("LEVEL_OUT", "holding_register", 0, "UINT", "out", stop_value=7)]


def io_figures(host):
    """The field I/O's figures from the stats line (`...; io {json}`)."""
    marker = "; io {"
    seen = host.stdout().count(marker)
    host.command("stats")
    wait_for(lambda: host.stdout().count(marker) > seen, "a stats line with the I/O figures")
    line = host.stdout().split(marker)[seen + 1]
    return json.JSONDecoder().raw_decode("{" + line)[0]["devices"]


def api_io(host):
    """GET /api/io from the web panel of a host started with --http."""
    found = wait_for(lambda: re.search(r"web panel: open http://127\.0\.0\.1:(\d+)/", host.output()), "the panel")
    with open(os.path.join(host.dir, "http-token")) as f:
        token = f.read().strip()
    conn = http.client.HTTPConnection("127.0.0.1", int(found.group(1)), timeout=GUARD_S)
    conn.request("GET", "/api/io", headers={"Authorization": "Bearer " + token})
    r = conn.getresponse()
    body = json.loads(r.read())
    conn.close()
    assert r.status == 200, body
    return body


def say(host, line):
    host.command(line)


def client(host):
    return port_client(host.port)


def follow_ramp(test, read_output):
    """Reads the device's analogue output until the ramp reaches 50000;
    what it saw only rises and takes steps of its own."""
    seen = []

    def at_top():
        seen.append(read_output())
        return seen[-1] == 50000

    wait_for(at_top, "the device's output at the top of the ramp", step_s=0.01)
    moving = [v for v in seen if v != 0]
    test.assertEqual(moving, sorted(moving), "the output only rises")
    test.assertGreaterEqual(len(set(moving)), 5, f"too few steps seen: {sorted(set(moving))}")


class Ramp(unittest.TestCase):
    """A button on another make's device ramps the program; the device's
    analogue output follows."""

    def test_a_button_on_the_device_ramps_level_and_its_output_register_follows(self):
        with tempfile.TemporaryDirectory() as d, PymodbusDevice() as device:
            path = io_file(d, [("rio1", f"tcp://127.0.0.1:{device.port}", [])], BUTTON_AND_LEVEL)
            web = ["--http", "127.0.0.1:0"] if WEB_PANEL else []
            with ModbusHost("--io", path, *web) as host:
                wait_for(lambda: "io: device rio1 online" in host.output(), "rio1 online")
                device.set(2, 0, True)  # discrete input 0: the button
                follow_ramp(self, lambda: device.get(3, 0)[0])
                figures = io_figures(host)["rio1"]
                if WEB_PANEL:
                    self.assertEqual(api_io(host)["devices"]["rio1"]["online"], True)
                self.assertTrue(figures["online"], figures)
                self.assertGreater(figures["requests"], 0)
                self.assertEqual(figures["failures"], 0, figures)
                self.assertIsNotNone(figures["last_good_poll"])
                self.assertIsNotNone(figures["poll_ms_p99"])
            # plc-host has exited: the stop value is on the device.
            self.assertEqual(device.get(3, 0)[0], 7)


class Loss(unittest.TestCase):
    """A device killed: offline once, its inputs follow their loss rule;
    restarted on the same port: online again and its inputs flow."""

    def test_a_device_killed_and_restarted(self):
        with tempfile.TemporaryDirectory() as d, Sim("--tcp", "127.0.0.1:0") as sim:
            points = [point("SPARE_1", "discrete_input", 0, "BOOL", "in", on_loss="value", loss_value=False,
                            loss_after=2),
                      point("SPARE_2", "discrete_input", 1, "BOOL", "in")]  # on_loss hold
            path = io_file(d, [("rio1", f"tcp://{sim.endpoint}", ['timeout = "100ms"', "retries = 0"])], points)
            with ModbusHost("--io", path) as host:
                c = client(host)

                def spares():
                    r = c.read_coils(coil("SPARE_1"), 1, slave=1).bits[0], c.read_coils(coil("SPARE_2"), 1, slave=1).bits[0]
                    return r

                sim.set("discrete_input", 0, 1, 1)
                wait_for(lambda: spares() == (True, True), "both inputs from the device")
                sim.kill()
                wait_for(lambda: "io: device rio1 offline" in host.output(), "rio1 offline")
                wait_for(lambda: spares() == (False, True), "SPARE_1 at its loss value, SPARE_2 held")
                figures = io_figures(host)["rio1"]
                self.assertFalse(figures["online"])
                self.assertRegex(figures["last_error"], r"connect|refused|reset|answer|pipe|closed", figures)
                wait_for(lambda: io_figures(host)["rio1"]["failed_polls"] >= 5, "polls failing on")

                sim.where = ["--tcp", sim.endpoint]
                sim.start()
                sim.set("discrete_input", 0, 1, 0)
                wait_for(lambda: host.output().count("io: device rio1 online") == 2, "rio1 online again")
                wait_for(lambda: spares() == (True, False), "the inputs from the restarted device")
                self.assertEqual(host.output().count("io: device rio1 offline"), 1, "one line for the outage")
                self.assertGreaterEqual(io_figures(host)["rio1"]["reconnects"], 1)
                c.close()


    def test_an_exception_reply_marks_the_device_offline_with_its_reason(self):
        # plc-io-sim's tables end at 9999: a DINT from 9999 gets exception 2.
        with tempfile.TemporaryDirectory() as d, Sim("--tcp", "127.0.0.1:0") as sim:
            path = io_file(d, [("rio1", f"tcp://{sim.endpoint}", [])],
                           [point("SPARE_1", "discrete_input", 0, "BOOL", "in"),
                            point("LEVEL", "holding_register", 9999, "DINT", "in")])
            with ModbusHost("--io", path) as host:
                wait_for(lambda: "io: device rio1 offline" in host.output(), "rio1 offline")
                figures = io_figures(host)["rio1"]
                self.assertIn("exception 2", figures["last_error"])
                self.assertEqual(figures["reconnects"], 0, "an exception leaves the connection up")
                first = host.command("stats", r"stats: (\d+) cycles")
                wait_for(lambda: int(host.command("stats", r"stats: (\d+) cycles").group(1)) > int(first.group(1)),
                         "the program cycling on")


    def test_a_slow_device_is_offline_and_delays_no_other(self):
        with tempfile.TemporaryDirectory() as d, Sim("--tcp", "127.0.0.1:0") as slow, \
                Sim("--tcp", "127.0.0.1:0") as quick:
            quick_point = dict(point("SPARE_2", "discrete_input", 0, "BOOL", "in"), device="rio2")
            path = io_file(d, [("rio1", f"tcp://{slow.endpoint}", ['timeout = "50ms"', "retries = 0"]),
                               ("rio2", f"tcp://{quick.endpoint}", [])],
                           [point("SPARE_1", "discrete_input", 0, "BOOL", "in"), quick_point])
            with ModbusHost("--io", path) as host:
                wait_for(lambda: host.output().count(" online (") == 2, "both devices online")
                slow.say("delay 500")  # ten times the device's timeout
                wait_for(lambda: "io: device rio1 offline" in host.output(), "rio1 offline")
                self.assertIn("no answer", io_figures(host)["rio1"]["last_error"])
                before = io_figures(host)["rio2"]["polls"]
                wait_for(lambda: io_figures(host)["rio2"]["polls"] >= before + 50, "rio2 polled on")
                figures = io_figures(host)
                self.assertTrue(figures["rio2"]["online"], figures)
                self.assertEqual(figures["rio2"]["failed_polls"], 0, figures)
                self.assertFalse(figures["rio1"]["online"], figures)
                slow.say("delay 0")
                wait_for(lambda: host.output().count("io: device rio1 online") == 2, "rio1 back")


class Stop(unittest.TestCase):
    """Stop values at program stop and at plc-host's exit; the program's
    values again once it runs."""

    def test_stop_values_at_program_stop_and_at_exit(self):
        with tempfile.TemporaryDirectory() as d, Sim("--tcp", "127.0.0.1:0") as sim:
            path = io_file(d, [("rio1", f"tcp://{sim.endpoint}", [])], BUTTON_AND_LEVEL)
            with ModbusHost("--io", path) as host:
                sim.set("discrete_input", 0, 1)
                wait_for(lambda: sim.get("holding_register", 0)[0] not in (0, 7), "the program's output on the device")
                say(host, "stop")
                wait_for(lambda: sim.get("holding_register", 0)[0] == 7, "the stop value at program stop")
                say(host, "start")
                wait_for(lambda: sim.get("holding_register", 0)[0] != 7, "the program's output again")
            self.assertEqual(sim.get("holding_register", 0)[0], 7, "the stop value at exit")


class Force(unittest.TestCase):
    """An operator's force wins over the device; a write to a driven
    variable is refused, naming the device."""

    def test_a_force_wins_over_the_input_and_writes_to_it_are_refused(self):
        with tempfile.TemporaryDirectory() as d, Sim("--tcp", "127.0.0.1:0") as sim:
            path = io_file(d, [("rio1", f"tcp://{sim.endpoint}", [])],
                           [point("SPARE_1", "discrete_input", 0, "BOOL", "in")])
            with ModbusHost("--io", path) as host:
                c = client(host)
                spare = lambda: c.read_coils(coil("SPARE_1"), 1, slave=1).bits[0]  # noqa: E731
                sim.set("discrete_input", 0, 1)
                wait_for(spare, "SPARE_1 TRUE from the device")
                say(host, "force SPARE_1 FALSE")
                wait_for(lambda: not spare(), "the force over the device's TRUE")
                say(host, "forces")
                wait_for(lambda: re.search(r"SPARE_1.*FALSE.*terminal", host.output()), "the force listed")
                # Still forced while the device keeps saying TRUE.
                wait_for(lambda: io_figures(host)["rio1"]["polls"] >= 20, "polls under the force")
                self.assertFalse(spare())
                say(host, "release SPARE_1")
                wait_for(spare, "the device's value back after the release")

                say(host, "write SPARE_1 FALSE")
                wait_for(lambda: "cannot write SPARE_1: driven by I/O device rio1" in host.output(),
                         "the terminal's write refused")
                self.assertEqual(c.write_coil(coil("SPARE_1"), False, slave=1).exception_code, 3)
                self.assertTrue(spare())
                c.close()
                # The operator's force is in the audit trail; the device's polls are not.
                trail = audit_trail(os.path.join(host.dir, "audit.jsonl"),
                                    until=lambda entries: any(e["owner"] == "terminal" for e in entries))
                owners = {e["owner"] for e in trail}
                self.assertNotIn("io rio1", owners)


class Rtu(unittest.TestCase):
    """Over a serial line (a socat pty pair): the device of unit 1 serves
    the ramp while a second device on the same line, unit 2, never answers
    and is offline."""

    def test_two_devices_on_one_serial_line(self):
        if not shutil.which("socat"):
            self.skipTest("socat is not installed (scripts/setup.sh installs it)")
        with tempfile.TemporaryDirectory() as d:
            a, b = os.path.join(d, "line_a"), os.path.join(d, "line_b")
            socat = subprocess.Popen(["socat", f"pty,raw,echo=0,link={a}", f"pty,raw,echo=0,link={b}"],
                                     stderr=subprocess.DEVNULL)
            try:
                wait_for(lambda: os.path.exists(a) and os.path.exists(b), "the pty pair")
                with Sim("--rtu", a, "--baud", "115200") as sim:
                    serial = ["baud = 115200", 'timeout = "100ms"', "retries = 0"]
                    path = io_file(d, [("rio1", f"rtu:{b}", serial), ("rio2", f"rtu:{b}", serial + ["unit = 2"])],
                                   BUTTON_AND_LEVEL + [dict(point("SPARE_1", "discrete_input", 0, "BOOL", "in"),
                                                            device="rio2")])
                    with ModbusHost("--io", path) as host:
                        wait_for(lambda: "io: device rio1 online" in host.output(), "rio1 online")
                        wait_for(lambda: "io: device rio2 offline" in host.output(), "rio2 offline")
                        sim.set("discrete_input", 0, 1)
                        follow_ramp(self, lambda: sim.get("holding_register", 0)[0])
                        figures = io_figures(host)
                        self.assertTrue(figures["rio1"]["online"])
                        self.assertFalse(figures["rio2"]["online"])
                        self.assertIn("no answer", figures["rio2"]["last_error"])
                    self.assertEqual(sim.get("holding_register", 0)[0], 7, "the stop value at exit")
            finally:
                socat.terminate()
                socat.wait(GUARD_S)

    def test_a_serial_line_that_disappears_and_comes_back(self):
        # The pty pair ending stands for a USB adapter unplugged; a new pair
        # on the same paths for it plugged in again.
        if not shutil.which("socat"):
            self.skipTest("socat is not installed (scripts/setup.sh installs it)")
        with tempfile.TemporaryDirectory() as d:
            a, b = os.path.join(d, "line_a"), os.path.join(d, "line_b")

            def plug_in():
                line = subprocess.Popen(["socat", f"pty,raw,echo=0,link={a}", f"pty,raw,echo=0,link={b}"],
                                        stderr=subprocess.DEVNULL)
                wait_for(lambda: os.path.exists(a) and os.path.exists(b), "the pty pair")
                return line, Sim("--rtu", a, "--baud", "115200").start()

            line, sim = plug_in()
            try:
                serial = ["baud = 115200", 'timeout = "100ms"', "retries = 0"]
                path = io_file(d, [("rio1", f"rtu:{b}", serial)], [point("SPARE_1", "discrete_input", 0, "BOOL", "in")])
                with ModbusHost("--io", path) as host:
                    c = client(host)
                    spare = lambda: c.read_coils(coil("SPARE_1"), 1, slave=1).bits[0]  # noqa: E731
                    sim.set("discrete_input", 0, 1)
                    wait_for(spare, "SPARE_1 from the serial device")
                    line.terminate()
                    line.wait(GUARD_S)
                    sim.kill()
                    wait_for(lambda: "io: device rio1 offline" in host.output(), "rio1 offline")
                    line, sim = plug_in()
                    sim.set("discrete_input", 0, 0)
                    wait_for(lambda: host.output().count("io: device rio1 online") == 2, "rio1 online again")
                    wait_for(lambda: not spare(), "SPARE_1 from the device plugged in again")
                    c.close()
            finally:
                if sim.process.poll() is None:
                    sim.kill()
                line.terminate()
                line.wait(GUARD_S)


class Mqtt(unittest.TestCase):
    """With --mqtt, each device's state is a node metric: IO/DEVICE/Online
    in NBIRTH, and NDATA when it changes."""

    def test_a_device_going_offline_is_an_ndata_of_its_node_metric(self):
        from plctest.mqtt import Scene, value  # generates the payload module: imported only here

        def online_is(state):
            def check(payload):
                return any(m.name == "IO/rio1/Online" and value(m) is state for m in payload.metrics)
            return check

        with tempfile.TemporaryDirectory() as d, Sim("--tcp", "127.0.0.1:0") as sim, Scene() as scene:
            path = io_file(d, [("rio1", f"tcp://{sim.endpoint}", ['timeout = "100ms"', "retries = 0"])],
                           [point("SPARE_1", "discrete_input", 0, "BOOL", "in")])
            scene.host("--io", path)
            sub = scene.subscriber
            sub.wait("NBIRTH")
            # Online in the birth, or (born before the first poll) in an NDATA after it.
            online = lambda: [m for m in sub.all() if m[0] in ("NBIRTH", "NDATA") and m[2] is not None  # noqa: E731
                              and online_is(True)(m[2])]
            wait_for(online, "IO/rio1/Online TRUE")
            seen = len(sub.all())
            sim.kill()
            sub.wait("NDATA", after=seen, where=online_is(False), what="IO/rio1/Online FALSE")


class StartChecks(unittest.TestCase):
    """A bad file stops plc-host at start: exit 2 and FILE:LINE: reason
    (the reader's cases are a table in io_config_tests.cpp)."""

    def test_a_bad_file_stops_the_host_with_its_line(self):
        with tempfile.TemporaryDirectory() as d:
            path = io_file(d, [("rio1", "tcp://127.0.0.1:1", [])],
                           [point("NO_SUCH", "coil", 0, "BOOL", "in")])
            r = subprocess.run([HOST_PATH, "--dir", os.path.join(d, "r"), "--io", path, "--for", "1s"],
                               capture_output=True, text=True, timeout=GUARD_S)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn(f"{path}:6: unknown variable 'NO_SUCH'", r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
