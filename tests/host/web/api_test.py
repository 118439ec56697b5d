#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""api_test.py - the web panel's API against a running plc-host: every
endpoint, the ramp driven through POST /api/force, the table of bad requests
with their statuses (none of which may change anything), the token file and
the bounds on push streams.

    api_test.py PATH_TO_PLC_HOST"""
import http.client
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

from plctest import GUARD_S, Scratch, private_file
from plctest.web import PANEL_LINE, PanelHost, make_certificates, user_command

HOST_PATH = None
LEGACY_OWNER = "web token-file (engineer)"  # the token of http-token


def open_stream(port, rcvbuf=None, source="127.0.0.1"):
    """A raw push-stream connection from the loopback address source;
    returns the socket and the status line."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    return s, head.split(b"\r\n", 1)[0].decode()


def read_events(s, count, guard=10.0):
    """The next count events of a stream as (name, data) pairs."""
    buffer, events = b"", []
    deadline = time.monotonic() + guard
    while len(events) < count and time.monotonic() < deadline:
        chunk = s.recv(65536)
        if not chunk:
            break
        buffer += chunk
        while b"\n\n" in buffer:
            block, buffer = buffer.split(b"\n\n", 1)
            fields = dict(line.split(": ", 1) for line in block.decode().split("\n") if ": " in line)
            if "event" in fields:
                events.append((fields["event"], json.loads(fields["data"])))
    return events


class RunningPanel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = PanelHost(HOST_PATH).wait_ready()

    @classmethod
    def tearDownClass(cls):
        code = cls.host.stop()
        assert code == 0, "plc-host exit status %s, stderr %r" % (code, cls.host.stderr_lines)

    def forced_and_watched(self):
        status, body = self.host.get("/api/variables")
        self.assertEqual(status, 200)
        return ({v["name"] for v in body["variables"] if v["forced"]},
                {v["name"] for v in body["variables"] if v["watched"]})

    def test_1_endpoints(self):
        h = self.host
        status, body = h.get("/api/variables")
        self.assertEqual(status, 200)
        self.assertEqual(body["count"], 191)
        self.assertEqual(body["variables"][28], {"index": 28, "name": "LEVEL", "type": "DINT",
                                                 "forced": False, "watched": False})
        self.assertEqual(h.post("/api/watch", {"name": "LEVEL"}), (200, {"watched": "LEVEL"}))
        self.assertEqual(h.post("/api/watch", {"name": "HIGH_ACTIVE"})[0], 200)
        # The values come with the first buffer after the watch: wait for both.
        h.wait_until(lambda: [type(v) for v in h.values("LEVEL", "HIGH_ACTIVE").values()] == [int, bool],
                     what="values of LEVEL and HIGH_ACTIVE")
        status, body = h.get("/api/values?names=LEVEL,HIGH_ACTIVE,LOW_REQUEST")
        self.assertEqual(status, 200)
        self.assertGreater(body["tick"], 0)
        self.assertEqual([(v["name"], type(v["value"])) for v in body["values"]],
                         [("LEVEL", int), ("HIGH_ACTIVE", bool), ("LOW_REQUEST", type(None))])
        status, body = h.get("/api/history?name=LEVEL&since=0")
        self.assertEqual(status, 200)
        self.assertGreater(len(body["points"]), 0)
        ticks = [p[0] for p in body["points"]]
        self.assertEqual(ticks, sorted(ticks))
        status, later = h.get("/api/history?name=LEVEL&since=%d" % ticks[-1])
        self.assertTrue(all(p[0] > ticks[-1] for p in later["points"]))
        status, body = h.get("/api/log?level=1")
        self.assertEqual(status, 200)
        self.assertGreaterEqual(body["count"], 1)
        self.assertIn("RETAIN memory invalid", body["entries"][0]["text"])
        status, body = h.get("/api/stats")
        self.assertEqual(status, 200)
        self.assertEqual(body["base_period_ms"], 20.0)
        for key in ("cycles", "lost_cycles", "interval_ms", "histogram", "retain", "module_path", "plc_id"):
            self.assertIn(key, body)
        self.assertEqual(h.get("/api/check?name=LEVEL&value=16%23FF")[0], 200)
        stream, status_line = open_stream(h.port)
        with stream:
            self.assertIn("200", status_line)
            names = {name for name, _ in read_events(stream, 5)}
            self.assertTrue({"sets", "values"} <= names, names)
        status, page = h.request("GET", "/", token=False)
        self.assertEqual(status, 200)

    def test_2_ramp_through_force(self):
        h = self.host
        h.post("/api/watch", {"name": "LEVEL"})
        self.assertEqual(h.post("/api/force", {"name": "HIGH_REQUEST", "value": "TRUE"}),
                         (200, {"forced": "HIGH_REQUEST", "value": "TRUE"}))
        h.wait_until(lambda: h.value("LEVEL") == 50000, what="LEVEL at 50000")
        self.assertIn("HIGH_REQUEST", self.forced_and_watched()[0])
        self.assertEqual(h.post("/api/release", {"name": "HIGH_REQUEST"})[0], 200)
        self.assertNotIn("HIGH_REQUEST", self.forced_and_watched()[0])

    def test_3_bad_requests_change_nothing(self):
        h = self.host
        before = self.forced_and_watched()
        port = h.port
        big = json.dumps({"name": "LEVEL", "value": "1" + " " * 5000})
        cases = [
            # (method, path, body, headers, use token, status)
            ("GET", "/no/such/page", None, {}, False, 404),
            ("POST", "/api/nothing", {}, {}, True, 404),
            ("DELETE", "/api/force", None, {}, True, 405),
            ("GET", "/api/force", None, {}, True, 405),
            ("POST", "/api/values", {}, {}, True, 405),
            ("POST", "/api/force", {"name": "LEVEL", "value": 1}, {}, False, 401),
            ("POST", "/api/force", {"name": "LEVEL", "value": 1}, {"Authorization": "Bearer wrong"}, False, 401),
            ("POST", "/api/force", {"name": "LEVEL", "value": 1}, {"Authorization": "Basic abc"}, False, 401),
            ("POST", "/api/force", {"name": "LEVEL", "value": 1}, {"Origin": "http://elsewhere.example"}, True, 403),
            ("POST", "/api/force", {"name": "LEVEL", "value": 1}, {"Origin": "http://127.0.0.1:%d0" % port}, True, 403),
            ("POST", "/api/force", "{not json", {}, True, 400),
            ("POST", "/api/force", "[1, 2]", {}, True, 400),
            ("POST", "/api/force", big, {}, True, 413),
            ("POST", "/api/force", {"name": "NO_SUCH_VARIABLE", "value": 1}, {}, True, 404),
            ("POST", "/api/force", {"value": 1}, {}, True, 400),
            ("POST", "/api/force", {"name": "LEVEL"}, {}, True, 400),
            ("POST", "/api/force", {"name": "LEVEL", "value": None}, {}, True, 400),
            ("POST", "/api/force", {"name": "LEVEL", "value": 1.5}, {}, True, 400),
            ("POST", "/api/force", {"name": "LEVEL", "value": "abc"}, {}, True, 400),
            ("POST", "/api/force", {"name": "LEVEL", "value": "99999999999"}, {}, True, 400),
            ("POST", "/api/force", {"name": "HIGH_REQUEST", "value": "maybe"}, {}, True, 400),
            ("POST", "/api/force", {"name": "LEVEL", "value": 1, "extra": 2}, {}, True, 400),
            ("POST", "/api/watch", {"name": 28}, {}, True, 400),
            ("POST", "/api/unwatch", {"name": "NO_SUCH_VARIABLE"}, {}, True, 404),
            ("POST", "/api/release", {"name": "NO_SUCH_VARIABLE"}, {}, True, 404),
            ("GET", "/api/values?names=LEVEL,NO_SUCH_VARIABLE", None, {}, False, 404),
            ("GET", "/api/history?name=NO_SUCH_VARIABLE", None, {}, False, 404),
            ("GET", "/api/history", None, {}, False, 400),
            ("GET", "/api/history?name=OFF_REQUEST", None, {}, False, 409),
            ("GET", "/api/history?name=LEVEL&since=-1", None, {}, False, 400),
            ("GET", "/api/log?level=4", None, {}, False, 400),
            ("GET", "/api/log?level=0&max=abc", None, {}, False, 400),
            ("GET", "/api/check?name=LEVEL&value=1x", None, {}, False, 400),
            ("GET", "/api/values", None, {"X-Filler": "x" * 9000}, False, None),
        ]
        strings = [v for v in h.get("/api/variables")[1]["variables"] if v["type"] in ("STRING", "TIME")]
        for v in strings:
            bad = "x" * 127 if v["type"] == "STRING" else "5 parsecs"
            cases.append(("POST", "/api/force", {"name": v["name"], "value": bad}, {}, True, 400))
        for method, path, body, headers, use_token, expected in cases:
            with self.subTest(method=method, path=path, body=str(body)[:60], headers=str(headers)[:60]):
                status, answer = h.request(method, path, body=body, headers=headers, token=use_token)
                if expected is None:  # refused by the server's own header bound
                    self.assertTrue(400 <= status < 500, status)
                else:
                    self.assertEqual(status, expected)
                self.assertIsInstance(answer, dict)
                self.assertIsInstance(answer.get("error"), str)
        self.assertEqual(self.forced_and_watched(), before)
        # The panel's own origin is accepted.
        self.assertEqual(h.post("/api/watch", {"name": "LEVEL"},
                                headers={"Origin": "http://127.0.0.1:%d" % port})[0], 200)

    def test_4_token_file(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.host.token_path).st_mode), 0o600)
        self.assertEqual(len(self.host.token), 64)
        output = "\n".join(self.host.stdout_lines + self.host.stderr_lines)
        self.assertNotIn(self.host.token, output)

    def test_5_push_stream_bounds(self):
        h = self.host
        # A client that never reads is closed; another one keeps getting
        # values. One watched variable is a slow stream: the check goes by
        # what the client takes, not by a full queue.
        self.assertEqual(h.post("/api/watch", {"name": "LEVEL"})[0], 200)
        stalled_before = h.get("/api/stats")[1]["connections"]["stalled_streams"]
        # Meanwhile a body that trickles in, a byte a second, is cut after 10 s.
        body_end = {}

        def trickle_body():
            with socket.create_connection(("127.0.0.1", h.port), timeout=30,
                                          source_address=("127.0.4.1", 0)) as s:
                s.sendall(b"POST /api/watch HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                          b"Content-Length: 100\r\n\r\n{" % (h.port, h.token.encode()))
                s.settimeout(1)
                try:
                    for _ in range(30):
                        try:
                            body_end["answer"] = s.recv(200)
                            break
                        except socket.timeout:
                            s.sendall(b" ")
                except OSError as e:
                    body_end["answer"] = str(e).encode()
                body_end["after"] = time.monotonic() - started

        started = time.monotonic()
        body = threading.Thread(target=trickle_body)
        body.start()
        self.addCleanup(body.join)
        stalled, line = open_stream(h.port, rcvbuf=4096)
        reader, line2 = open_stream(h.port)
        self.assertIn("200", line)
        try:
            def closed():
                self.assertTrue(read_events(reader, 1), "the reading client got nothing")
                return h.get("/api/stats")[1]["push"]["clients"] == 1
            h.wait_until(closed, guard=15, what="the never-reading client to be closed")
            self.assertGreaterEqual(time.monotonic() - started, 9, "closed before it had 10 s to read")
            self.assertEqual(h.get("/api/stats")[1]["connections"]["stalled_streams"], stalled_before + 1)
            body.join(timeout=30)
            self.assertLess(body_end["after"], 20, body_end)
            self.assertNotIn(b"200 OK", body_end["answer"])
            stalled.settimeout(30)
            try:
                while stalled.recv(65536):
                    pass  # what the kernel still held, then the end of the stream
            except ConnectionResetError:
                pass
        finally:
            stalled.close()
            reader.close()
        # At most 24 streams (from addresses of their own: 8 connections per
        # address); the next is refused with 503.
        streams = []
        try:
            h.wait_until(lambda: h.get("/api/stats")[1]["push"]["clients"] == 0, what="the streams to end")
            for k in range(24):
                s, line = open_stream(h.port, source="127.0.1.%d" % (k + 1))
                streams.append(s)
                self.assertIn("200", line)
            s, line = open_stream(h.port, source="127.0.1.100")
            s.close()
            self.assertIn("503", line)
        finally:
            for s in streams:
                s.close()

    def test_6_foreign_sites_and_methods(self):
        h = self.host
        port = h.port
        cases = [
            # (method, path, extra headers, status): the Host check comes first, reads included.
            ("GET", "/api/stats", {"Host": "evil.example:%d" % port}, 421),
            ("GET", "/", {"Host": "evil.example"}, 421),
            ("GET", "/api/events", {"Host": "evil.example:%d" % port}, 421),
            ("POST", "/api/force", {"Host": "evil.example:%d" % port}, 421),
            ("GET", "/api/stats", {"Host": "127.0.0.1:%d" % (port + 1)}, 421),
            ("GET", "/api/stats", {"Host": "127.0.0.1"}, 421),
            ("GET", "/api/stats", {"Host": "127.0.0.1:%dx" % port}, 421),
            ("GET", "/api/stats", {"Host": "[::1]:%d" % port}, 421),
            ("GET", "/api/stats", {"Host": ""}, 421),
            ("GET", "/api/stats", {"Host": "localhost.evil.example:%d" % port}, 421),
            ("GET", "/api/stats", {"Host": "localhost:%d" % port}, 200),
            ("GET", "/api/stats", {"Host": "LOCALHOST:%d" % port}, 200),
            # A preflight is refused like any other method the endpoint does not take.
            ("OPTIONS", "/api/force", {"Origin": "http://evil.example", "Access-Control-Request-Method": "POST",
                                       "Access-Control-Request-Headers": "authorization"}, 405),
            ("OPTIONS", "/api/stats", {"Origin": "http://evil.example"}, 405),
            ("PUT", "/api/stats", {}, 405),
            ("GET", "/api/stats", dict(("X-Filler-%d" % k, "x") for k in range(70)), 431),
            ("GET", "/api/stats", dict(("X-Filler-%d" % k, "x") for k in range(50)), 200),
            ("GET", "/api/stats", {"X-Filler": "x" * 9216}, 431),
            ("GET", "/api/stats", {"X-Filler": "x" * 7900}, 200),
            ("GET", "/api/stats", {"Origin": "http://evil.example"}, 200),
        ]
        # Two Host headers, the panel's among them: which one counts is not clear.
        for hosts in ((b"127.0.0.1:%d" % port, b"evil.example"), (b"evil.example", b"127.0.0.1:%d" % port)):
            with self.subTest(hosts=hosts), socket.create_connection(("127.0.0.1", port), timeout=GUARD_S) as s:
                s.sendall(b"GET /api/stats HTTP/1.1\r\nHost: %s\r\nHost: %s\r\n\r\n" % hosts)
                self.assertTrue(s.makefile("rb").readline().startswith(b"HTTP/1.1 400"))
        for method, path, headers, expected in cases:
            with self.subTest(method=method, path=path, headers=str(headers)[:70]):
                status, body = h.request(method, path, headers=headers, token=method == "POST",
                                         body={} if method == "POST" else None)
                self.assertEqual(status, expected)
                self.assertIsInstance(body, dict)
                if expected != 200:
                    self.assertIsInstance(body.get("error"), str)
                names = [k.lower() for k, _ in h.last_headers]
                self.assertFalse([n for n in names if n.startswith("access-control-")], names)
        # HEAD: the headers of GET, no body.
        for path in ("/", "/api/stats", "/panel.js", "/api/events"):
            with self.subTest(head=path):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.request("HEAD", path)
                response = conn.getresponse()
                self.assertEqual(response.status, 200)
                self.assertEqual(response.read(), b"")
                conn.close()
                if path != "/api/events":
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                    conn.request("GET", path)
                    full = conn.getresponse()
                    self.assertEqual(full.getheader("Content-Type"), response.getheader("Content-Type"))
                    if path != "/api/stats":  # the figures change between the two
                        self.assertEqual(int(response.getheader("Content-Length")), len(full.read()))
                    conn.close()

    def test_7_slow_clients_do_not_lock_out_a_good_one(self):
        h = self.host
        port = h.port
        stop = threading.Event()

        def trickle(source):
            # One header byte a second; cut off, it connects again at once.
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=5,
                                                  source_address=(source, 0)) as s:
                        s.sendall(b"GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
                        while not stop.wait(1):
                            s.sendall(b"x")
                except OSError:
                    stop.wait(0.05)

        slow = [threading.Thread(target=trickle, args=("127.0.0.%d" % (2 + k),), daemon=True)
                for k in range(100)]
        for t in slow:
            t.start()
        try:
            h.wait_until(lambda: h.get("/api/stats")[1]["connections"]["cut"] > 0,
                         what="the slow clients to fill the workers")
            answered, probes = 0, 100
            for _ in range(probes):
                started = time.monotonic()
                try:
                    status, _ = h.request("GET", "/api/stats", token=False, timeout=5)
                    answered += status == 200 and time.monotonic() - started <= 1.0
                except OSError:
                    pass
                time.sleep(0.1)
            self.assertGreaterEqual(answered, 95, "good client answered within 1 s")
        finally:
            stop.set()
            for t in slow:
                t.join(timeout=10)

    def test_8_requests_per_address(self):
        h = self.host
        h.wait_until(lambda: h.get("/api/stats")[1]["push"]["clients"] == 0, what="earlier streams to end")
        held = [open_stream(h.port, source="127.0.3.1") for _ in range(8)]
        try:
            self.assertEqual([line.split()[1] for _, line in held], ["200"] * 8)
            ninth, line = open_stream(h.port, source="127.0.3.1")
            with ninth:
                answer = line.encode()
                while True:
                    chunk = ninth.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 503"), answer[:80])
            self.assertIn("127.0.3.1", json.loads(answer[answer.index(b"{"):])["error"])
            # Another address is served meanwhile.
            self.assertEqual(h.get("/api/stats")[0], 200)
        finally:
            for s, _ in held:
                s.close()

    def test_9_each_client_owns_its_watches(self):
        h = self.host
        streams, ids = [], []
        h.wait_until(lambda: h.get("/api/stats")[1]["push"]["clients"] == 0, what="earlier streams to end")
        try:
            for _ in range(2):
                s, line = open_stream(h.port)
                streams.append(s)
                self.assertIn("200", line)
                name, hello = read_events(s, 1)[0]
                self.assertEqual(name, "hello")
                ids.append(hello["client"])
            a, b = ids
            watched = lambda name: {v["name"]: v["watched"] for v in h.get("/api/variables")[1]["variables"]}[name]
            # Watching is reading: no token.
            for client in (a, b):
                self.assertEqual(h.post("/api/watch", {"name": "LOW_LEVEL", "client": client}, token=False),
                                 (200, {"watched": "LOW_LEVEL"}))
            self.assertEqual(h.post("/api/unwatch", {"name": "LOW_LEVEL", "client": a}, token=False)[0], 200)
            self.assertTrue(watched("LOW_LEVEL"), "client b still watches it")
            self.assertEqual(h.post("/api/unwatch", {"name": "LOW_LEVEL", "client": b}, token=False)[0], 200)
            self.assertFalse(watched("LOW_LEVEL"))
            # 256 watches per client; the next one is refused with the bound.
            names = [v["name"] for v in h.get("/api/variables")[1]["variables"]]
            others = h.get("/api/stats")[1]["front_ends"]["web"]["watches"]  # the address's own, of earlier tests
            for name in names:
                self.assertEqual(h.post("/api/watch", {"name": name, "client": a}, token=False)[0], 200)
            cases = [({"name": "LEVEL", "client": "no spaces"}, 400), ({"name": "LEVEL", "client": 7}, 400),
                     ({"name": "NO_SUCH_VARIABLE", "client": a}, 404)]
            for body, status in cases:
                self.assertEqual(h.post("/api/watch", body, token=False)[0], status, body)
            stats = h.get("/api/stats")[1]
            self.assertEqual(stats["front_ends"]["web"]["watches"], len(names) + others)
            for name in names:
                h.post("/api/unwatch", {"name": name, "client": a}, token=False)
        finally:
            for s in streams:
                s.close()
        self.assertTrue(h.get("/api/values?names=LEVEL")[1]["values"][0]["value"] is not None)

    def test_10_writes_sets_and_forces_with_owners(self):
        h = self.host
        set_ = {"values": [{"name": "LOW_LEVEL", "value": 28000}, {"name": "HIGH_LEVEL", "value": "51000"}]}
        self.assertEqual(h.post("/api/force", set_), (200, {"forced": ["LOW_LEVEL", "HIGH_LEVEL"]}))
        status, body = h.get("/api/forces")
        self.assertEqual(status, 200)
        self.assertEqual([(f["name"], f["value"], f["owner"]) for f in body["forces"]],
                         [("HIGH_LEVEL", "51000", LEGACY_OWNER), ("LOW_LEVEL", "28000", LEGACY_OWNER)])
        refused = [
            ({"values": [{"name": "LEVEL", "value": 1}, {"name": "NO_SUCH_VARIABLE", "value": 1}]}, 404),
            ({"values": [{"name": "LEVEL", "value": 1}, {"name": "LEVEL_OUT", "value": 70000}]}, 400),
            ({"values": [{"name": "LEVEL", "value": 1}, {"name": "LOW_LEVEL", "value": 5}]}, 400),  # forced
            ({"values": []}, 400),
            ({"values": [{"name": "LEVEL"}]}, 400),
            ({"name": "LEVEL", "value": 1, "values": []}, 400),
        ]
        for body, status in refused:
            self.assertEqual(h.post("/api/write", body)[0], status, body)
        self.assertEqual(len(h.get("/api/forces")[1]["forces"]), 2, "nothing changed")
        self.assertEqual(h.post("/api/write", {"name": "LEVEL", "value": 12345}),
                         (200, {"written": "LEVEL", "value": "12345"}))
        status, body = h.post("/api/release", {"name": "LOW_LEVEL"})
        self.assertEqual((body["force"]["owner"], body["force"]["value"]), (LEGACY_OWNER, "28000"))
        status, body = h.post("/api/release", {})
        self.assertEqual([f["name"] for f in body["forces"]], ["HIGH_LEVEL"])
        self.assertEqual(h.get("/api/forces"), (200, {"forces": []}))
        expected = [("force", "LOW_LEVEL"), ("force", "HIGH_LEVEL"), ("write", "LEVEL"),
                    ("release", "LOW_LEVEL"), ("release", "HIGH_LEVEL")]
        trail = h.audit(until=lambda entries: len(entries) >= 5 and
                        (entries[-1]["action"], entries[-1]["name"]) == expected[-1])
        self.assertEqual([(e["action"], e["name"]) for e in trail[-5:]], expected)



USERS = {"vic": ("viewer", "viewer-pass"), "olga": ("operator", "operator-pass"),
         "emil": ("engineer", "engineer-pass")}


class Roles(unittest.TestCase):
    """Users with roles: what each may do, sign-in and its cookie, tokens,
    wrong tries, and the audit trail naming people."""

    @classmethod
    def setUpClass(cls):
        cls.folder = Scratch("plc_web_roles_")
        alarms = cls.folder.join("alarms.toml")
        with open(alarms, "w") as f:
            f.write('[[alarm]]\nname = "RUNNING"\nvariable = "RUN_FLAG"\nis = true\npriority = "low"\n')
        cls.host = PanelHost(HOST_PATH, ["--http-session-limit", "600", "--alarms", alarms],
                             users=USERS).wait_ready()
        cls.cookies = {}
        for name, (role, password) in USERS.items():
            status, body, cookie = cls.host.sign_in(name, password)
            assert status == 200 and body == {"user": name, "role": role}, (status, body)
            cls.cookies[name] = cookie

    @classmethod
    def tearDownClass(cls):
        code = cls.host.stop()
        cls.folder.remove()
        assert code == 0, "plc-host exit status %s, stderr %r" % (code, cls.host.stderr_lines)

    def audit(self, until=lambda entries: True):
        return self.host.audit(until)

    def test_each_role_against_each_change(self):
        h = self.host
        upload = {"Content-Type": "multipart/form-data; boundary=x"}
        # path, body, extra headers, the role needed; the engineer comes last
        # in each row, so that stop is followed by start.
        table = [("/api/watch", {"name": "LEVEL"}, {}, "viewer"),
                 ("/api/unwatch", {"name": "LEVEL"}, {}, "viewer"),
                 ("/api/write", {"name": "LEVEL", "value": 5}, {}, "operator"),
                 ("/api/force", {"name": "OFF_REQUEST", "value": "FALSE"}, {}, "operator"),
                 ("/api/release", {"name": "OFF_REQUEST"}, {}, "operator"),
                 ("/api/release", {}, {}, "operator"),
                 ("/api/alarms/shelve", {"name": "RUNNING", "reason": "pump swap", "duration": "1h"}, {},
                  "operator"),
                 ("/api/alarms/unshelve", {"name": "RUNNING"}, {}, "operator"),
                 ("/api/alarms/ack", {"all": True}, {}, "operator"),
                 ("/api/program/stop", {}, {}, "engineer"),
                 ("/api/program/start", {}, {}, "engineer"),
                 ("/api/program/restart", {"cold": False}, {}, "engineer"),
                 ("/api/program/rollback", {}, {}, "engineer"),
                 ("/api/program", "--x--\r\n", upload, "engineer")]
        order = ["viewer", "operator", "engineer"]
        callers = [("anonymous", None, None), ("vic", "viewer", "cookie"), ("olga", "operator", "cookie"),
                   ("olga", "operator", "token"), ("emil", "engineer", "cookie")]
        for path, body, headers, needed in table:
            for name, role, how in callers:
                with self.subTest(path=path, body=body, caller=name, how=how):
                    credential = {"cookie": self.cookies[name]} if how == "cookie" else \
                        {"token": h.tokens[name]} if how == "token" else {}
                    status, answer = h.request("POST", path, body=body, headers=headers,
                                               **{"token": False, **credential})
                    if role is None and needed != "viewer":
                        self.assertEqual(status, 401, answer)
                    elif role is not None and order.index(role) < order.index(needed):
                        self.assertEqual(status, 403, answer)
                        self.assertIn("needs the role " + needed, answer["error"])
                    else:
                        self.assertNotIn(status, (401, 403), answer)
        self.assertEqual(h.get("/api/forces")[1]["forces"], [])
        owners = {(e["action"], e["owner"]) for e in self.audit()}
        self.assertIn(("force", "web olga (operator)"), owners)
        self.assertIn(("shelve", "web olga (operator)"), owners)
        self.assertIn(("unshelve", "web olga (operator)"), owners)
        self.assertIn(("program", "web emil (engineer)"), owners)

    def test_cookie_sign_out_and_forgeries(self):
        h = self.host
        status, body, cookie = h.sign_in("olga", "operator-pass")
        self.assertEqual(status, 200)
        flags = [part.strip() for part in cookie.split(";")]
        self.assertRegex(flags[0], r"^plc_session=[0-9a-f]{64}$")
        self.assertEqual(set(flags[1:]), {"Path=/", "HttpOnly", "SameSite=Strict"})  # no Secure over HTTP
        self.assertEqual(h.request("GET", "/api/me", token=False, cookie=cookie)[1]["user"], "olga")
        self.assertEqual(h.request("POST", "/api/logout", {}, token=False, cookie=cookie)[0], 200)
        forged = "plc_session=" + "0" * 64
        for dead in (cookie, forged, "plc_session=<script>", "plc_session=" + "a" * 5000):
            with self.subTest(cookie=dead[:40]):
                status, me = h.request("GET", "/api/me", token=False, cookie=dead)
                self.assertEqual((status, me["user"]), (200, None))
                self.assertEqual(h.request("POST", "/api/force", {"name": "LEVEL", "value": 1}, token=False,
                                           cookie=dead)[0], 401)

    def test_wrong_tries_wait_per_address(self):
        h = self.host
        before = h.get("/api/stats")[1]["front_ends"]["web"]
        # From 127.0.0.2: wrong passwords, then 429 with a wait that grows.
        statuses, waits = [], []
        for _ in range(6):
            status, _, _ = h.sign_in("olga", "guess", source="127.0.0.2")
            statuses.append(status)
            if status == 429:
                waits.append(int(dict((k.lower(), v) for k, v in h.last_headers)["retry-after"]))
                break
        self.assertEqual(statuses[:3], [401, 401, 401])
        self.assertEqual(statuses[-1], 429)
        self.assertGreaterEqual(waits[0], 1)
        # Right password too: it waits as well, from that address only.
        self.assertEqual(h.sign_in("olga", "operator-pass", source="127.0.0.2")[0], 429)
        self.assertEqual(h.request("GET", "/api/stats", token="f" * 64, source="127.0.0.2")[0], 429)
        self.assertEqual(h.sign_in("olga", "operator-pass")[0], 200)
        self.assertEqual(h.request("GET", "/api/stats", token="f" * 64, source="127.0.0.3")[0], 401)
        after = h.get("/api/stats")[1]["front_ends"]["web"]
        self.assertGreaterEqual(after["sign_in_failures"] - before["sign_in_failures"], 3)
        self.assertGreaterEqual(after["bad_tokens"] - before["bad_tokens"], 1)
        self.assertGreaterEqual(after["throttled"] - before["throttled"], 2)
        def refusals(entries):
            return [e for e in entries if e["action"] == "sign-in" and e["value"].startswith("refused")]
        refused = refusals(self.audit(until=lambda entries: any(e["owner"] == "web 127.0.0.2"
                                                                for e in refusals(entries))))
        self.assertIn(("web 127.0.0.2", "olga"), {(e["owner"], e["name"]) for e in refused})
        # Neither password nor token is ever written down.
        with open(h.retain_path("audit.jsonl")) as f:
            trail = f.read()
        self.assertNotIn("operator-pass", trail)
        self.assertNotIn(h.tokens["olga"], trail + h.output())


class SignInLifetimes(unittest.TestCase):
    def test_expiry_removal_and_anonymous_none(self):
        users = {"olga": ("operator", "operator-pass"), "vic": ("viewer", "viewer-pass")}
        host = PanelHost(HOST_PATH, ["--http-session-limit", "2", "--http-anonymous", "none"], users=users)
        try:
            host.wait_ready()
            # Nothing for anonymous callers but the page and the sign-in.
            self.assertEqual(host.request("GET", "/api/variables", token=False)[0], 401)
            self.assertEqual(host.request("GET", "/", token=False)[0], 200)
            self.assertEqual(host.request("GET", "/api/variables", token=host.tokens["vic"])[0], 200)
            # A sign-in ends by itself at its limit, however busy it is.
            cookie = host.sign_in("olga", "operator-pass")[2]
            host.wait_until(lambda: host.request("GET", "/api/me", token=False, cookie=cookie)[1]["user"] is None,
                            what="the sign-in's end")
            # A removed user's sign-in and token end while the host runs.
            cookie = host.sign_in("vic", "viewer-pass")[2]
            code, _, err = user_command(HOST_PATH, host.retain_path(), "remove", "vic")
            self.assertEqual(code, 0, err)
            host.wait_until(lambda: host.request("GET", "/api/variables", token=host.tokens["vic"])[0] == 401,
                            what="the removed user's token refused")
            self.assertEqual(host.request("GET", "/api/variables", token=False, cookie=cookie)[0], 401)
            host.audit(until=lambda entries: ("user", "vic", "removed") in
                       {(e["action"], e["name"], e["value"]) for e in entries}, what="the removal in the audit trail")
        finally:
            self.assertEqual(host.stop(), 0)


class Https(unittest.TestCase):
    def setUp(self):
        self.folder = Scratch("plc_web_tls_")
        self.addCleanup(self.folder.remove)
        self.files = make_certificates(self.folder.path)

    def test_certificates_refused_at_start(self):
        f = self.files
        tls = lambda cert, key: ["--https", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key]
        for args, reason in ((tls(f["server.pem"], f["other.key"]), "does not belong to the certificate"),
                             (tls(f["ext"], f["server.key"]), "cannot be used"),
                             (tls(f["server.pem"], "/no/such.key"), "cannot be used"),
                             (tls(f["server.key"], f["server.key"]), "cannot be used"),
                             (["--https", "127.0.0.1:0", "--tls-cert", f["server.pem"]], "--tls-key"),
                             (["--tls-cert", f["server.pem"], "--tls-key", f["server.key"]], "need --https")):
            with self.subTest(args=args):
                host = PanelHost(HOST_PATH, args + ["--for", "1s"], http=None)
                self.assertEqual(host.process.wait(timeout=GUARD_S), 2)
                host.stop()
                self.assertIn(reason, host.stderr())

    def test_served_over_tls_and_redirected_from_http(self):
        f = self.files
        host = PanelHost(HOST_PATH, ["--https", "127.0.0.1:0", "--tls-cert", f["server.pem"], "--tls-key",
                                     f["server.key"]], users={"olga": ("operator", "operator-pass")})
        self.addCleanup(host.stop)
        port = int(host.wait_line(r"web panel: open https://127\.0\.0\.1:(\d+)/").group(1))
        plain = int(host.wait_line(r"web panel: http://127\.0\.0\.1:(\d+)/ sends browsers to HTTPS").group(1))

        def curl(*args):
            done = subprocess.run(["curl", "-s", "-i", "--cacert", f["ca.pem"], *args], capture_output=True,
                                  text=True, timeout=GUARD_S)
            return done.returncode, done.stdout
        code, answer = curl("https://127.0.0.1:%d/api/me" % port)
        self.assertEqual(code, 0)
        self.assertIn("strict-transport-security: max-age=", answer.lower())
        code, answer = curl("-d", '{"user": "olga", "password": "operator-pass"}',
                            "https://127.0.0.1:%d/api/login" % port)
        self.assertRegex(answer, r"(?i)set-cookie: plc_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict; Secure")
        self.assertNotEqual(curl("--tls-max", "1.1", "https://127.0.0.1:%d/api/me" % port)[0], 0)
        code, answer = curl("http://127.0.0.1:%d/api/stats?x=1" % plain)
        self.assertTrue(answer.startswith("HTTP/1.1 308"), answer)
        self.assertIn("Location: https://127.0.0.1:%d/api/stats?x=1" % port, answer)


class StartOptions(unittest.TestCase):
    def setUp(self):
        self.folder = Scratch("plc_web_options_")
        self.scratch = self.folder.path

    def tearDown(self):
        self.folder.remove()

    def run_host(self, args, http="127.0.0.1:0"):
        return PanelHost(HOST_PATH, args, http=http)

    def test_given_token_file(self):
        token_file = os.path.join(self.scratch, "token")
        private_file(token_file, "  my-own-token-of-20\n")
        host = self.run_host(["--http-token-file", token_file])
        try:
            host.port = int(host.wait_line(PANEL_LINE).group(1))
            host.wait_line(r"single token is deprecated", stream=host.stderr)
            host.token = "my-own-token-of-20"
            self.assertEqual(host.post("/api/watch", {"name": "LEVEL"})[0], 200)
            self.assertFalse(os.path.exists(os.path.join(host.dir, "retain", "http-token")))
        finally:
            host.stop()

    def test_refused_at_start(self):
        empty = os.path.join(self.scratch, "empty")
        open(empty, "w").close()
        short = private_file(os.path.join(self.scratch, "short"), "only-15-chars-x\n")
        readable = os.path.join(self.scratch, "readable")
        with open(readable, "w") as f:
            f.write("a-token-long-enough-but-readable\n")
        os.chmod(readable, 0o644)
        users_dir = os.path.join(self.scratch, "users")
        os.mkdir(users_dir)
        code, _, err = user_command(HOST_PATH, users_dir, "add", "ok", "viewer", password="long-enough")
        self.assertEqual(code, 0, err)
        good_users = os.path.join(users_dir, "http-users")
        with open(good_users) as f:
            good_line = f.read().splitlines()[-1]
        # A users file edited by hand: the place of its first bad line.
        bad_users = []
        for k, (text, line) in enumerate([("x\n", 2), (good_line.replace(" viewer ", " boss ") + "\n", 2),
                                          (good_line.replace("$argon2id$", "$plain$") + "\n", 2),
                                          (good_line + "\n\n" + good_line + "\n", 4), ("<b> viewer - -\n", 2)]):
            path = private_file(os.path.join(self.scratch, "users%d" % k), "# users\n" + text)
            bad_users.append((path, "%s:%d: " % (path, line)))
        loose_users = os.path.join(self.scratch, "loose_users")
        shutil.copy(good_users, loose_users)
        os.chmod(loose_users, 0o640)
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        # A busy port is status 1 as for every listener (a restart may mend
        # it); bad input is 2.
        refused = [([], "127.0.0.1:%d" % taken.getsockname()[1], 1),  # in use
                   ([], "1.2.3:80", 2), ([], "127.0.0.1:70000", 2), ([], "host.example:80", 2), ([], "80x", 2),
                   (["--http-token-file", empty], "0", 2),
                   (["--http-token-file", "/no/such/file"], "0", 2),
                   (["--http-token-file", empty], None, 2),
                   (["--http-token-file", short], "0", 2), (["--http-token-file", readable], "0", 2),
                   (["--http-users", good_users], None, 2)]
        refused = [(args, http, status, None) for args, http, status in refused]
        refused += [(["--http-users", path], "0", 2, where) for path, where in bad_users]
        refused.append((["--http-users", loose_users], "0", 2, loose_users + ": "))
        # A variable list with markup for a name: refused with its line.
        with open(os.path.join(os.path.dirname(HOST_PATH), "plc_module_variables.csv")) as f:
            lines = f.read().splitlines()
        lines[2] = lines[2].replace("LOW_REQUEST", "<img src=x onerror=alert(1)><b>BIG</b>")
        markup = os.path.join(self.scratch, "markup.csv")
        with open(markup, "w") as f:
            f.write("\n".join(lines) + "\n")
        refused.append((["--vars", markup], "0", 2, markup + ":3: name '<img"))
        for args, http, status, message in refused:
            with self.subTest(args=args, http=http):
                host = self.run_host(args + ["--for", "1s"], http=http)
                self.assertEqual(host.process.wait(timeout=GUARD_S), status)
                host.stop()
                if message:
                    self.assertIn(message, host.stderr())

    def test_allowed_host_names(self):
        host = self.run_host(["--http-allow-host", "plc.example", "--http-allow-host", "Panel.Example"])
        try:
            host.wait_ready()
            for name, expected in (("plc.example", 200), ("panel.example", 200), ("other.example", 421)):
                with self.subTest(name=name):
                    self.assertEqual(host.request("GET", "/api/stats", token=False,
                                                  headers={"Host": "%s:%d" % (name, host.port)})[0], expected)
        finally:
            host.stop()
        for bad in ("a/b", "", "x" * 300, "evil.example:80"):
            with self.subTest(bad=bad):
                refused = self.run_host(["--http-allow-host", bad, "--for", "1s"])
                self.assertEqual(refused.process.wait(timeout=GUARD_S), 2)
                refused.stop()

    def test_warning_when_not_loopback(self):
        host = self.run_host([], http="0.0.0.0:0")
        try:
            host.wait_line(r"warning: the web panel listens on 0\.0\.0\.0:\d+", stream=host.stderr)
        finally:
            host.stop()


if __name__ == "__main__":
    HOST_PATH = sys.argv.pop(1)
    unittest.main(verbosity=2)
