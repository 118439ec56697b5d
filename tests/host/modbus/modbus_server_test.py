# SPDX-License-Identifier: Apache-2.0
"""modbus_server_test.py - plc-host's Modbus server end to end, with the
distribution's clients (pymodbus, mbpoll) against a running host.

Run one group: python3 modbus_server_test.py Ramp (ctest runs each group as
a test of its own). PLC_HOST_PATH names the plc-host to run."""
import http.client
import json
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from plctest import GUARD_S, audit_trail, wait_for
from plctest.host import host_path
from plctest.modbus import ModbusHost, closed_by_peer, read_map
from plctest.modbus import client as port_client

HOST_PATH = host_path()
DEFAULT = read_map()


def address(name):
    return int(DEFAULT[name]["address"])


def client(host, timeout_s=GUARD_S):
    return port_client(host.port, timeout_s)


def dint(high, low):
    return struct.unpack(">i", struct.pack(">HH", high, low))[0]


class Ramp(unittest.TestCase):
    """A coil write starts the high ramp; LEVEL's registers follow it."""

    def test_high_request_ramps_level_from_29000_to_50000_and_high_active_falls(self):
        with ModbusHost() as host:
            c = client(host)
            self.assertFalse(c.write_coil(address("HIGH_REQUEST"), True, slave=1).isError())
            levels, active_seen = [], []
            # LEVEL_OUT (register 0) is LEVEL's low word at the end of each
            # cycle: read together they show one cycle, never two.
            first = address("LEVEL_OUT")
            self.assertEqual(address("LEVEL"), first + 1)

            def ramp_done():
                r = c.read_input_registers(first, 3, slave=1)
                self.assertFalse(r.isError(), r)
                level = dint(r.registers[1], r.registers[2])
                self.assertEqual(r.registers[0], level & 0xFFFF, "registers of one read from two cycles")
                levels.append(level)
                active_seen.append(c.read_discrete_inputs(address("HIGH_ACTIVE"), 1, slave=1).bits[0])
                return level == 50000 and not active_seen[-1]

            wait_for(ramp_done, "LEVEL at 50000 with HIGH_ACTIVE FALSE", step_s=0.01)
            ramp = [v for v in levels if v != 0]
            self.assertEqual(ramp, sorted(ramp), "the ramp only rises")
            self.assertTrue(all(29000 <= v <= 50000 and v % 1000 == 0 for v in ramp), ramp)
            self.assertGreaterEqual(len(set(ramp)), 10, "too few steps seen")
            self.assertIn(True, active_seen)
            self.assertFalse(active_seen[-1])
            # The coil keeps the written value: the program never writes it.
            self.assertTrue(c.read_coils(address("HIGH_REQUEST"), 1, slave=1).bits[0])
            # The default map has no writable holding register: the function is refused.
            self.assertEqual(c.write_register(0, 1, slave=1).exception_code, 1)
            c.close()


# LEVEL made writable once; LEVEL_OUT, which the program sets from LEVEL
# every cycle, forceable, with its release coil and its forced input.
WRITES_MAP = """name,table,address,count,type,access
HIGH_REQUEST,coil,0,1,BOOL,rw
LEVEL,holding_register,0,2,DINT,rw
LEVEL_OUT,holding_register,2,1,UINT,force
LEVEL_OUT,coil,1,1,BOOL,release
LEVEL_OUT,discrete_input,0,1,BOOL,forced
"""


class Writes(unittest.TestCase):
    """An rw write goes into the cell once and the program carries on from
    it; a force holds until its release coil is written."""

    def test_the_ramp_goes_on_from_a_written_level_while_a_forced_output_holds_until_released(self):
        with ModbusHost(map_text=WRITES_MAP) as host:
            c = client(host)

            def level():
                r = c.read_holding_registers(0, 3, slave=1)
                self.assertFalse(r.isError(), r)
                return dint(r.registers[0], r.registers[1]), r.registers[2]

            self.assertFalse(c.write_coil(0, True, slave=1).isError())
            wait_for(lambda: level()[0] >= 50000, "the first ramp at its top")
            # Forced, LEVEL_OUT keeps 7 while LEVEL moves.
            self.assertFalse(c.write_register(2, 7, slave=1).isError())
            wait_for(lambda: c.read_discrete_inputs(0, 1, slave=1).bits[0], "LEVEL_OUT shown forced")
            # Below its target, the written LEVEL is where the ramp goes on
            # from: 31500, 32500, ... the program's own steps.
            self.assertFalse(c.write_registers(0, [0, 30500], slave=1).isError())
            seen = []

            def ramp_from_written():
                value, out = level()
                seen.append((value, out))
                return value >= 50000 and value % 1000 == 500

            wait_for(ramp_from_written, "the ramp from 30500 at its top")
            steps = sorted({v for v, _ in seen if 30500 < v < 50000})
            self.assertTrue(steps and all(v % 1000 == 500 for v in steps), seen)
            self.assertEqual({out for _, out in seen}, {7}, "the forced LEVEL_OUT moved")
            # The release coil ends the force: LEVEL_OUT follows LEVEL again.
            self.assertFalse(c.write_coil(1, True, slave=1).isError())
            wait_for(lambda: level()[1] == level()[0] & 0xFFFF, "LEVEL_OUT from LEVEL again")
            self.assertFalse(c.read_discrete_inputs(0, 1, slave=1).bits[0])
            self.assertEqual(c.read_coils(1, 1, slave=1).bits[0], False, "a release coil reads 0")
            # One request over a write entry and a force entry is refused whole.
            self.assertEqual(c.write_registers(0, [0, 1, 2], slave=1).exception_code, 2)
            c.close()
            self.assertEqual(host.counters()["exceptions"], {"1": 0, "2": 1, "3": 0, "4": 0})


# A map with every kind of entry the exceptions need. LEVEL is the DINT
# made writable (as the README shows); HIGH_ACTIVE a read-only coil.
EXCEPTION_MAP = """name,table,address,count,type,access
HIGH_REQUEST,coil,0,1,BOOL,rw
HIGH_ACTIVE,coil,1,1,BOOL,r
RUN_FLAG,discrete_input,0,1,BOOL,r
LEVEL,holding_register,0,2,DINT,rw
STEP_TIMER.PT,holding_register,2,2,TIME,force
STEP_TIMER.PHASE,holding_register,4,1,SINT,rw
TARGET,holding_register,5,2,DINT,r
LEVEL_OUT,input_register,0,1,UINT,r
"""


class Exceptions(unittest.TestCase):
    """Each refused request gets the exception the protocol gives it."""

    def test_each_bad_request_gets_its_exception_and_good_writes_land(self):
        with ModbusHost("--modbus-word-order", "low-first", "--modbus-unit", "7", map_text=EXCEPTION_MAP) as host:
            c = client(host)
            cases = [
                ("read beyond the map", lambda: c.read_holding_registers(100, 1, slave=7), 2),
                ("read range with an end outside", lambda: c.read_holding_registers(5, 3, slave=7), 2),
                ("read coils past the last", lambda: c.read_coils(0, 3, slave=7), 2),
                ("read an empty input range", lambda: c.read_input_registers(1, 1, slave=7), 2),
                ("read too many registers", lambda: c.read_holding_registers(0, 126, slave=7), 3),
                ("write a read-only coil", lambda: c.write_coil(1, True, slave=7), 2),
                ("write coils over a read-only one", lambda: c.write_coils(0, [True, True], slave=7), 2),
                ("write a coil outside the map", lambda: c.write_coil(9, True, slave=7), 2),
                ("write a read-only DINT", lambda: c.write_registers(5, [0, 1], slave=7), 2),
                ("write half a DINT", lambda: c.write_register(0, 5, slave=7), 3),
                ("write over an rw and a force entry", lambda: c.write_registers(1, [0, 0], slave=7), 2),
                ("write a TIME below 0", lambda: c.write_registers(2, [0xFFFF, 0xFFFF], slave=7), 3),
                ("write a SINT out of range", lambda: c.write_register(4, 300, slave=7), 3),
                ("a function not served", lambda: c.read_exception_status(slave=7), 1),
            ]
            for what, request, code in cases:
                with self.subTest(what):
                    r = request()
                    self.assertTrue(r.isError(), f"{what}: {r}")
                    self.assertEqual(getattr(r, "exception_code", None), code, f"{what}: {r}")

            # Good writes land in the cells; low word first as configured.
            # 70001 is 0x00011171: LEVEL_OUT shows the low word only if the
            # order was applied.
            self.assertFalse(c.write_registers(0, [0x1171, 0x0001], slave=7).isError())
            wait_for(lambda: c.read_input_registers(0, 1, slave=7).registers == [0x1171], "LEVEL_OUT from the forced LEVEL")
            self.assertEqual(c.read_holding_registers(0, 2, slave=7).registers, [0x1171, 0x0001])
            self.assertFalse(c.write_registers(2, [250, 0], slave=7).isError())
            wait_for(lambda: c.read_holding_registers(2, 2, slave=7).registers == [250, 0], "STEP_TIMER.PT held at 250 ms")

            # Units 0 and 255 are answered too; another unit gets no answer.
            for unit in (0, 255):
                self.assertFalse(c.read_holding_registers(0, 2, slave=unit).isError(), unit)
            c.close()
            silent = client(host, timeout_s=1)
            r = silent.read_holding_registers(0, 2, slave=8)
            self.assertTrue(r.isError())
            self.assertIsNone(getattr(r, "exception_code", None), "another unit's request was answered")
            silent.close()


def mbap(function_and_data, transaction=1, protocol=0, length=None, unit=1):
    body = bytes([unit]) + function_and_data
    return struct.pack(">HHH", transaction, protocol, len(body) if length is None else length) + body


def receive_answer(sock):
    """One answer frame, or b"" when the server closed the connection (or
    said nothing before the guard: the unit test then fails elsewhere)."""
    data = b""
    try:
        while len(data) < 6 or len(data) < 6 + struct.unpack(">H", data[4:6])[0]:
            chunk = sock.recv(512)
            if not chunk:
                return b""
            data += chunk
    except (ConnectionResetError, socket.timeout):
        return b""
    return data


class Garbage(unittest.TestCase):
    """A frame that breaks the header's rules, or does not arrive whole
    within 2 s, closes that connection only."""

    def test_each_malformed_frame_closes_its_connection_and_the_others_are_served(self):
        with ModbusHost("--modbus-idle-timeout", "3") as host:
            good = client(host)
            frames = [
                ("text", b"GET / HTTP/1.0\r\n\r\n"),
                ("protocol id not 0", mbap(b"\x04\x00\x00\x00\x01", protocol=7)),
                ("length field 1", mbap(b"", length=1)),
                ("length field 257", mbap(b"\x10" + bytes(256), length=257)),
                ("length longer than the frame", mbap(b"\x04\x00\x00\x00\x01", length=40)),
                ("truncated header", b"\x00\x01\x00"),
                ("truncated request", mbap(b"\x04\x00\x00\x00\x01")[:-2]),
            ]
            # Sent side by side: the incomplete ones take their 2 s at once.
            sockets = []
            for what, frame in frames:
                s = host.raw_socket()
                s.sendall(frame)
                sockets.append((what, s))
            for what, s in sockets:
                with self.subTest(what):
                    self.assertEqual(receive_answer(s), b"", f"{what}: answered")
                    self.assertTrue(closed_by_peer(s), f"{what}: connection left open")
                    s.close()
            r = good.read_input_registers(address("LEVEL"), 2, slave=1)
            self.assertFalse(r.isError(), r)
            self.assertEqual(host.counters()["frames_dropped"], len(frames))
            # Requests of the served functions with random fields and data:
            # each gets one well-formed answer (data or exception) or its
            # connection closed, and the server goes on.
            rng = random.Random(17)

            def random_bytes(n):
                return bytes(rng.randrange(256) for _ in range(n))

            for i in range(200):
                function = rng.choice([1, 2, 3, 4, 5, 6, 15, 16, rng.randrange(1, 128)])
                if function in (15, 16):  # a byte count its data fills: no wait for more
                    data = random_bytes(rng.randrange(0, 40))
                    pdu = bytes([function]) + random_bytes(4) + bytes([len(data)]) + data
                else:
                    pdu = bytes([function]) + random_bytes(4)
                s = host.raw_socket(timeout_s=5)
                s.sendall(mbap(pdu, transaction=i))
                answer = receive_answer(s)
                s.close()
                if answer:
                    self.assertEqual(struct.unpack(">HHH", answer[:6]), (i, 0, len(answer) - 6), answer)
                    self.assertIn(answer[7] & 0x7F, (function,), answer)
            fresh = client(host)
            self.assertFalse(fresh.read_coils(0, 9, slave=1).isError())
            fresh.close()
            good.close()

            # A silent connection is closed after the idle time-out.
            idle = host.raw_socket()
            started = time.monotonic()
            self.assertTrue(closed_by_peer(idle))
            self.assertGreater(time.monotonic() - started, 2.0)
            idle.close()


# Holding registers of each access the write semantics need.
FUNCTIONS_MAP = """# addresses count from 0
name,table,address,count,type,access
HIGH_REQUEST,coil,0,1,BOOL,rw
LEVEL,holding_register,0,2,DINT,rw
TARGET,holding_register,2,2,DINT,force
TARGET,coil,1,1,BOOL,release
TARGET,discrete_input,0,1,BOOL,forced
STEP_TIMER.PHASE,holding_register,4,1,SINT,rw
LEVEL_OUT,input_register,0,1,UINT,r
"""


def read_request(function, address_, count, transaction=1):
    return mbap(struct.pack(">BHH", function, address_, count), transaction=transaction)


class Functions(unittest.TestCase):
    """Every function answered: the ones served, device identification, and
    exception 1 with the connection kept for the others."""

    def test_functions_not_served_get_exception_1_and_the_connection_goes_on(self):
        with ModbusHost(map_text=FUNCTIONS_MAP) as host:
            s = host.raw_socket()
            requests = [
                ("diagnostics, restart communications", b"\x08\x00\x01\x00\x00", 8),
                ("comm event log", b"\x0c", 12),
                ("read file record", b"\x14\x07\x06\x00\x04\x00\x01\x00\x02", 20),
                ("read FIFO queue", b"\x18\x00\x04", 24),
                ("function 0", b"\x00", 0),
                ("function 0x80", b"\x80\x01", 0x80),
                ("encapsulated, not 14", b"\x2b\x0d\x00", 0x2B),
            ]
            for n, (what, pdu, function) in enumerate(requests):
                with self.subTest(what):
                    s.sendall(mbap(pdu, transaction=n))
                    self.assertEqual(receive_answer(s), mbap(bytes([function | 0x80, 1]), transaction=n))
            # A write one register past the protocol's count: read whole, exception 3.
            s.sendall(mbap(struct.pack(">BHHB", 16, 0, 124, 248) + bytes(248), transaction=90))
            self.assertEqual(receive_answer(s), mbap(b"\x90\x03", transaction=90))
            s.sendall(read_request(3, 0, 2, transaction=91))
            answer = receive_answer(s)
            self.assertEqual((answer[:2], answer[6:9], len(answer)), (b"\x00\x5b", b"\x01\x03\x04", 13), answer)
            s.close()
            counters = host.counters()
            self.assertEqual(counters["exceptions"]["1"], len(requests))
            self.assertEqual(counters["exceptions"]["3"], 1)
            self.assertEqual(counters["requests"], len(requests) + 2)

    def test_a_written_register_reads_back_written_at_once(self):
        # Before the program's next cycle has taken it (the request table in
        # modbus_request_tests.cpp has the functions' answers).
        with ModbusHost(map_text=FUNCTIONS_MAP) as host:
            c = client(host)
            for value in range(1, 11):
                self.assertFalse(c.write_register(4, value, slave=1).isError())
                self.assertEqual(c.read_holding_registers(4, 1, slave=1).registers, [value])
            c.close()

    def test_device_identification_gives_the_basic_objects(self):
        from pymodbus.mei_message import ReadDeviceInformationRequest

        with ModbusHost(map_text=FUNCTIONS_MAP) as host:
            c = client(host)
            for code, first, objects in [(1, 0, [0, 1, 2]), (2, 0, [0, 1, 2]), (1, 9, [0, 1, 2]), (4, 2, [2])]:
                with self.subTest(code=code, first=first):
                    r = c.execute(ReadDeviceInformationRequest(read_code=code, object_id=first, slave=1))
                    self.assertFalse(r.isError(), r)
                    self.assertEqual(sorted(r.information), objects)
                    info = {k: v.decode() for k, v in r.information.items()}
                    if 0 in info:
                        self.assertEqual((info[0], info[1]), ("plc_module", "plc-host"))
                    self.assertRegex(info[2], r"^\d+\.\d+$")
            r = c.execute(ReadDeviceInformationRequest(read_code=4, object_id=3, slave=1))
            self.assertEqual(getattr(r, "exception_code", None), 2, r)
            c.close()

    def test_read_write_registers_writes_before_it_reads(self):
        with ModbusHost(map_text=FUNCTIONS_MAP) as host:
            c = client(host)
            # PHASE is a SINT the program leaves alone between its own steps;
            # the read covers LEVEL's two registers and the written one.
            r = c.readwrite_registers(read_address=2, read_count=3, write_address=4, write_registers=[7], slave=1)
            self.assertFalse(r.isError(), r)
            self.assertEqual(r.registers[2], 7)
            cases = [
                ("read past the map", dict(read_address=4, read_count=2, write_address=4, write_registers=[1]), 2),
                ("write outside the map", dict(read_address=0, read_count=1, write_address=9, write_registers=[1]), 2),
                ("write half a DINT", dict(read_address=0, read_count=1, write_address=1, write_registers=[1]), 3),
                ("write over two accesses", dict(read_address=0, read_count=1, write_address=0, write_registers=[0] * 4),
                 2),
            ]
            for what, fields, code in cases:
                with self.subTest(what):
                    r = c.readwrite_registers(slave=1, **fields)
                    self.assertEqual(getattr(r, "exception_code", None), code, r)
            c.close()

    def test_a_frame_trickled_a_byte_every_0_45_s_is_closed_after_2_s(self):
        with ModbusHost(map_text=FUNCTIONS_MAP) as host:
            s = host.raw_socket()
            frame = read_request(3, 0, 2)
            sent, closed = 0, False
            s.settimeout(0.45)
            while sent < len(frame) and not closed:
                try:
                    s.sendall(frame[sent:sent + 1])
                    sent += 1
                    closed = s.recv(512) == b""
                except socket.timeout:
                    pass
                except (ConnectionResetError, BrokenPipeError):
                    closed = True
            if not closed:
                s.settimeout(GUARD_S)
                self.assertTrue(closed_by_peer(s))
            s.close()
            # 2 s take five bytes at most; the frame has twelve.
            self.assertLess(sent, len(frame), "the whole frame went out before the close")
            self.assertEqual(host.counters()["frames_dropped"], 1)
            self.assertEqual(host.counters()["requests"], 0)


class Slots(unittest.TestCase):
    """Silent connections hold every slot: a new client is refused until
    they have been idle for the eviction age, and then evicts the one idle
    the longest. Four slots and an age of 1 s stand for the 32 and 10 s
    of the defaults."""

    def test_a_good_client_evicts_the_longest_idle_of_the_silent_ones(self):
        slots, age_s = 4, 1.0
        with ModbusHost("--modbus-max-clients", str(slots), "--modbus-evict-after", str(age_s)) as host:
            # The server accepts in order: the silent ones, then at once the
            # one too many, which it refuses while they are fresh.
            silent = [host.raw_socket() for _ in range(slots)]
            refused = host.raw_socket()
            self.assertTrue(closed_by_peer(refused), f"client {slots + 1} was served at once")
            counted = time.monotonic()  # the server took them all before this
            refused.close()
            self.assertEqual(host.counters()["connections"]["now"], slots)
            # The age under test: the silent ones idle longer than it.
            time.sleep(max(0.0, counted + age_s + 0.1 - time.monotonic()))
            c = client(host)
            self.assertFalse(c.read_input_registers(address("LEVEL"), 2, slave=1).isError())
            self.assertTrue(closed_by_peer(silent[0]), "the longest-idle connection was kept")
            c.close()
            counters = host.counters()["connections"]
            self.assertEqual((counters["refused"], counters["evicted"], counters["total"]), (1, 1, slots + 1))
            for s in silent:
                s.close()


class ManyClients(unittest.TestCase):
    """32 clients poll every 10 ms for 10 s without a failure; a 33rd is refused."""

    def test_32_clients_polling_while_the_33rd_is_refused(self):
        with ModbusHost() as host:
            polls, outputs = [], []
            for i in range(32):
                out = open(os.path.join(host.dir, f"mbpoll.{i}.txt"), "w+")  # noqa: SIM115 (closed below)
                outputs.append(out)
                polls.append(subprocess.Popen(
                    ["stdbuf", "-oL", "mbpoll", "-m", "tcp", "-p", str(host.port), "-a", "1", "-t", "3", "-0", "-r", "0", "-c", "10",
                     "-l", "10", "-o", "10", "127.0.0.1"], stdout=out, stderr=subprocess.STDOUT))
            started = time.monotonic()

            def silent_clients():
                silent = []
                for i, out in enumerate(outputs):
                    out.seek(0)
                    text = out.read()
                    if "[0]:" not in text:
                        silent.append(f"client {i}: {text[-300:]!r}")
                return silent

            try:
                wait_for(lambda: not silent_clients(), "32 clients answered")
            except AssertionError:
                self.fail("\n".join(["clients never answered:", *silent_clients()]))
            extra = host.raw_socket()
            extra.sendall(mbap(b"\x04\x00\x00\x00\x01"))
            self.assertTrue(closed_by_peer(extra), "the 33rd client was served")
            extra.close()
            time.sleep(max(0.0, 10 - (time.monotonic() - started)))
            for p in polls:
                p.send_signal(signal.SIGINT)
            for p in polls:
                p.wait(GUARD_S)
            for i, out in enumerate(outputs):
                out.seek(0)
                text = out.read()
                out.close()
                stats = [line for line in text.splitlines() if "frames transmitted" in line]
                self.assertEqual(len(stats), 1, f"client {i}: {text[-500:]}")
                sent, received, errors = (int(stats[0].split()[k]) for k in (0, 3, 5))
                self.assertGreater(sent, 0)
                # SIGINT may catch one request in flight: sent, not yet received.
                self.assertEqual(errors, 0, f"client {i}: {stats[0]}")
                self.assertIn(sent - received, (0, 1), f"client {i}: {stats[0]}")


# Four DINTs side by side in holding registers 0..7 (written once), LEVEL in
# 8..9 to read, HIGH_REQUEST a coil that forces.
SHARED_MAP = """name,table,address,count,type,access
HIGH_LEVEL,holding_register,0,2,DINT,rw
RISE_STEP_PRESET,holding_register,2,2,DINT,rw
FALL_STEP_PRESET,holding_register,4,2,DINT,rw
LOW_LEVEL,holding_register,6,2,DINT,rw
LEVEL,holding_register,8,2,DINT,r
HIGH_REQUEST,coil,0,1,BOOL,force
"""


def words(value):
    return list(struct.unpack(">HH", struct.pack(">i", value)))


class Shared(unittest.TestCase):
    """One host with the web panel and the Modbus server: each front end
    keeps its own watches, a Modbus write is one change set, write against
    force, and a force released by another front end is audited."""

    def http(self, host, method, path, body=None, token=None):
        conn = http.client.HTTPConnection("127.0.0.1", host.http_port, timeout=GUARD_S)
        headers = {"Authorization": "Bearer " + token} if token else {}
        conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
        r = conn.getresponse()
        answer = (r.status, json.loads(r.read() or b"null"))
        conn.close()
        return answer

    def level(self, c):
        r = c.read_holding_registers(8, 2, slave=1)
        self.assertFalse(r.isError(), r)
        return dint(*r.registers)

    def say(self, host, line):
        host.process.stdin.write((line + "\n").encode())
        host.process.stdin.flush()

    def test_front_ends_share_one_host(self):
        with ModbusHost("--http", "127.0.0.1:0", map_text=SHARED_MAP) as host:
            found = wait_for(lambda: re.search(r"web panel: open http://127\.0\.0\.1:(\d+)/", host.output()), "the panel")
            host.http_port = int(found.group(1))
            with open(os.path.join(host.dir, "http-token")) as f:
                token = f.read().strip()
            c = client(host)

            # A web unwatch never takes the Modbus server's watch.
            self.assertEqual(self.http(host, "POST", "/api/watch", {"name": "LEVEL"})[0], 200)
            self.assertEqual(self.http(host, "POST", "/api/unwatch", {"name": "LEVEL"})[0], 200)
            for _ in range(20):
                self.level(c)

            # One request of 4 DINTs reaches the program as one set: 8
            # pollers never see two writes mixed in one read.
            stop, mixed, reads = threading.Event(), [], [0]

            def poll():
                p = client(host)
                while not stop.is_set():
                    r = p.read_holding_registers(0, 8, slave=1)
                    if r.isError():
                        mixed.append(str(r))
                        continue
                    v = [dint(r.registers[i], r.registers[i + 1]) for i in range(0, 8, 2)]
                    if v[0] < 100000:
                        continue  # the program's own values, before the first write
                    reads[0] += 1
                    if v != [v[0] + i for i in range(4)]:
                        mixed.append(v)
                p.close()
            pollers = [threading.Thread(target=poll) for _ in range(8)]
            for t in pollers:
                t.start()
            try:
                for n in range(1000):
                    values = [words(100000 + 4 * n + i) for i in range(4)]
                    r = c.write_registers(0, [w for pair in values for w in pair], slave=1)
                    self.assertFalse(r.isError(), r)
            finally:
                stop.set()
                for t in pollers:
                    t.join()
            self.assertEqual(mixed[:5], [])
            self.assertGreater(reads[0], 0)
            # The presets back, as one terminal set, for the ramp below.
            self.say(host, "release all")
            self.say(host, "write HIGH_LEVEL=50000 RISE_STEP_PRESET=1000 FALL_STEP_PRESET=1000 LOW_LEVEL=29000")
            wait_for(lambda: c.read_holding_registers(0, 8, slave=1).registers == words(50000) + words(1000) * 2 + words(29000),
                     "the presets")

            # write: the ramp goes on from 40000; force: it stays there.
            self.say(host, "force HIGH_REQUEST TRUE")
            wait_for(lambda: 29000 <= self.level(c) < 38000, "the ramp to begin")
            self.say(host, "write LEVEL=40000")
            wait_for(lambda: self.level(c) >= 40000, "the written value")
            wait_for(lambda: self.level(c) == 50000, "the ramp to go on to 50000")
            self.say(host, "force LEVEL=40000")
            wait_for(lambda: self.level(c) == 40000, "the forced value")
            cycles = self.http(host, "GET", "/api/stats")[1]["cycles"]
            wait_for(lambda: self.http(host, "GET", "/api/stats")[1]["cycles"] >= cycles + 25,
                     "25 cycles: five steps of the ramp, were it running")
            self.assertEqual(self.level(c), 40000)
            self.say(host, "release all")
            wait_for(lambda: self.http(host, "GET", "/api/forces")[1]["forces"] == [], "the terminal's release")

            # A Modbus force, released from the web panel.
            self.assertFalse(c.write_coil(0, True, slave=1).isError())
            status, forces = self.http(host, "GET", "/api/forces")
            owner = [f["owner"] for f in forces["forces"] if f["name"] == "HIGH_REQUEST"]
            self.assertEqual(len(owner), 1, forces)
            self.assertTrue(owner[0].startswith("modbus 127.0.0.1:"), owner)
            status, released = self.http(host, "POST", "/api/release", {"name": "HIGH_REQUEST"}, token)
            self.assertEqual((status, released["force"]["owner"]), (200, owner[0]))
            last = audit_trail(os.path.join(host.dir, "audit.jsonl"),
                               until=lambda entries: entries and entries[-1]["action"] == "release")[-1]
            self.assertEqual((last["action"], last["name"], last["owner"], last["forced_by"]),
                             ("release", "HIGH_REQUEST", "web token-file (engineer)", owner[0]))
            c.close()


class StartChecks(unittest.TestCase):
    """A bad map or address stops plc-host before the program starts."""

    def run_host(self, directory, *options):
        return subprocess.run([HOST_PATH, "--dir", directory, "--for", "1s", *options], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=GUARD_S)

    def test_bad_inputs_give_their_exit_status_and_message(self):
        with tempfile.TemporaryDirectory() as directory:
            bad_map = os.path.join(directory, "bad.csv")
            with open(bad_map, "w") as f:
                f.write("name,table,address,count,type,access\nLEVEL,input_register,0,2,DINT,r\nNOPE,coil,0,1,BOOL,rw\n")
            taken = socket.socket()
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            cases = [
                ("bad map", ["--modbus", "0", "--modbus-map", bad_map], 2, "bad.csv:3: unknown variable 'NOPE'"),
                ("missing map", ["--modbus", "0", "--modbus-map", bad_map + ".none"], 2, "cannot read the Modbus map"),
                ("bad port", ["--modbus", "127.0.0.1:70000"], 2, "port must be a number"),
                ("map without --modbus", ["--modbus-map", bad_map], 2, "--modbus"),
                ("port in use", ["--modbus", f"127.0.0.1:{taken.getsockname()[1]}"], 1, "cannot listen on 127.0.0.1"),
            ]
            for what, options, status, message in cases:
                with self.subTest(what):
                    done = self.run_host(directory, *options)
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertIn(message, done.stderr + done.stdout)
                    self.assertNotIn("modbus: serving", done.stdout)
            taken.close()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
