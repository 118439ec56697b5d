# SPDX-License-Identifier: Apache-2.0
"""lifecycle_test.py - the program slot end to end: plc-host with its web
panel and Modbus server, the program stopped, started, restarted and
replaced through the terminal and the API while both front ends stay up.

The ramp's retained cells are its edge memories: after a warm start the
start edges do not fire again, so the presets (HIGH_LEVEL 50000, the rise
step) are not loaded and read 0; after a cold start they are loaded. That is
how the tests tell a start that kept the retained values from one that did
not. Usage: lifecycle_test.py PLC_HOST BUILD_DIR"""
import json
import os
import socket
import sys
import unittest
import uuid

from plctest import GUARD_S, audit_trail
from plctest.modbus import SERVING_LINE, RawClient as Modbus
from plctest.web import PanelHost

HOST_PATH = BUILD_DIR = None


def variant(name):
    return os.path.join(BUILD_DIR, "variants", name, "libplc_module.so")


def multipart(fields):
    """(content type, body) for [(name, filename or None, bytes)]."""
    boundary = uuid.uuid4().hex
    body = b""
    for name, filename, data in fields:
        disposition = 'form-data; name="%s"' % name
        if filename:
            disposition += '; filename="%s"' % filename
        body += b"--" + boundary.encode() + b"\r\nContent-Disposition: " + disposition.encode() + b"\r\n"
        if filename:
            body += b"Content-Type: application/octet-stream\r\n"
        body += b"\r\n" + data + b"\r\n"
    body += b"--" + boundary.encode() + b"--\r\n"
    return "multipart/form-data; boundary=" + boundary, body


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.host = PanelHost(HOST_PATH, extra_args=["--modbus", "127.0.0.1:0"]).wait_ready()
        self.modbus_port = int(self.host.wait_line(SERVING_LINE).group(1))
        for name in ("HIGH_LEVEL", "RISE_STEP_PRESET"):
            status, body = self.host.post("/api/watch", {"name": name})
            self.assertEqual(status, 200, body)

    def tearDown(self):
        self.host.stop()

    # ---- helpers ----
    def program(self):
        status, body = self.host.get("/api/program")
        self.assertEqual(status, 200, body)
        return body["program"]

    def terminal(self, line, answer):
        """Sends a command and waits for its answer line ("program: ...")."""
        self.host.command(line, answer)

    def wait_value(self, name, expected):
        self.host.wait_until(lambda: self.host.value(name) == expected, guard=GUARD_S,
                             what="%s == %r (now %r)" % (name, expected, self.host.value(name)))

    def upload(self, module_path, cold=False, extra=()):
        with open(module_path, "rb") as f:
            fields = [("module", "../../evil name.so", f.read())]
        if cold:
            fields.append(("cold", None, b"true"))
        fields += list(extra)
        content_type, body = multipart(fields)
        return self.host.request("POST", "/api/program", body=body, headers={"Content-Type": content_type},
                                 timeout=GUARD_S)

    # ---- tests ----
    def test_stop_start_restart_from_the_terminal_and_the_api(self):
        first = self.program()
        self.assertEqual(first["state"], "running")
        self.assertEqual(len(first["sha256"]), 64)
        self.wait_value("HIGH_LEVEL", 50000)
        modbus = Modbus(self.modbus_port)
        self.host.wait_until(lambda: modbus.read_dint(9) == 50000, guard=GUARD_S, what="HIGH_LEVEL over Modbus")

        self.terminal("stop", r"program: program stopped")
        self.assertEqual(self.program()["state"], "stopped")
        self.assertEqual(modbus.read_dint(9), ("exception", 4), "a stopped program has no values to read")
        self.assertEqual(modbus.write_coil(0, True), ("exception", 4), "nor cells to write")
        status, stats = self.host.get("/api/stats")
        self.assertEqual(status, 200, "the panel is served while the program is stopped")
        self.assertEqual(self.host.post("/api/program/stop", {})[0], 409)

        status, body = self.host.post("/api/program/start", {})
        self.assertEqual(status, 200, body)
        self.assertNotEqual(body["program"]["run"], first["run"])
        self.wait_value("RISE_STEP_PRESET", 0)  # warm: the retained edge memories kept the presets from loading
        self.assertEqual(self.host.value("HIGH_LEVEL"), 0)
        self.host.wait_until(lambda: modbus.read_dint(9) == 0, guard=GUARD_S, what="Modbus served again")

        self.terminal("restart cold", r"program: program restarted cold")
        self.wait_value("HIGH_LEVEL", 50000)
        self.assertEqual(self.host.post("/api/program/start", {})[0], 409, "already running")
        self.assertEqual(self.host.post("/api/program/stop", {}, token=False)[0], 401)
        self.assertEqual(self.host.post("/api/program/start", {"cold": "yes"})[0], 400)
        self.terminal("program", r"program: running, .*run [0-9a-f]{16} since")
        modbus.close()
        expected = {("terminal", "stop", False), ("web token-file (engineer)", "start", False),
                    ("web token-file (engineer)", "stop", True)}
        audit_trail(os.path.join(self.host.dir, "retain", "audit.jsonl"),
                    until=lambda trail: expected <= {(e["owner"], e["name"], e["value"].startswith("refused"))
                                                     for e in trail if e["action"] == "program"},
                    what="the program commands in the audit trail")

    def test_new_builds_checked_swapped_and_rolled_back(self):
        modbus = Modbus(self.modbus_port)
        self.wait_value("HIGH_LEVEL", 50000)
        before = self.program()

        status, body = self.upload(variant("step"))
        self.assertEqual(status, 200, body)
        self.assertIn("retained values kept", body["message"])
        step = body["program"]
        self.assertNotEqual(step["sha256"], before["sha256"])
        self.assertEqual(step["entry"], 2)
        self.assertTrue(step["module"].endswith("/programs/2/libplc_module.so"), step["module"])
        self.wait_value("HIGH_LEVEL", 0)  # the retained edge memories came over
        self.assertEqual(modbus.read_dint(9), 0, "the Modbus client connected before the swap is still served")
        status, body = self.host.post("/api/program/restart", {"cold": True})
        self.assertEqual(status, 200, body)
        self.wait_value("RISE_STEP_PRESET", 250)  # the new build's step

        with open(os.path.join(BUILD_DIR, "plc_module_modbus.csv"), "rb") as f:
            served_map = f.read()
        map_lines = served_map.splitlines(keepends=True)
        refused = [
            (variant("retain-level"), (), 409, "retained layout differs"),
            (__file__, (), 422, "cannot load the module"),
            (variant("crash-at-load"), (), 422, "the module crashed while being checked"),
            (variant("step"), [("modbus_map", "m.csv", served_map.replace(b"HIGH_LEVEL,", b"NO_SUCH_CELL,"))],
             422, "the Modbus map does not fit"),
            (variant("step"), [("modbus_map", "m.csv", b"".join(map_lines[:-1]))],
             422, "no longer maps the same variables"),
            (variant("step"), [("variables", "v.csv", b"index,name,type code,type name,size\n0,HIGH_REQUEST,15,BOOL,1\n")],
             422, "does not match its variable list"),
            (variant("slow-cycle"), (), 422, "back in place and running"),
        ]
        for path, extra, code, reason in refused:
            status, body = self.upload(path, extra=extra)
            self.assertEqual(status, code, (path, body))
            self.assertIn(reason, body["error"])
            now = self.program()
            self.assertEqual((now["state"], now["sha256"]), ("running", step["sha256"]), path)
        # The last refusal put the old program back with a warm start from its own retain files.
        self.wait_value("RISE_STEP_PRESET", 0)

        status, body = self.upload(variant("retain-level"), cold=True)
        self.assertEqual(status, 200, body)
        status, body = self.host.post("/api/program/rollback", {})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["program"]["sha256"], step["sha256"])
        entries = os.listdir(os.path.join(self.host.dir, "retain", "programs"))
        self.assertLessEqual(len([e for e in entries if e.isdigit()]), 3, entries)
        self.assertFalse([e for e in entries if e.startswith(".")], "no upload left behind")
        modbus.close()

    def test_uploads_that_break_a_bound(self):
        content_type, _ = multipart([])
        headers = {"Authorization": "Bearer " + self.host.token, "Content-Type": content_type}
        cases = [
            # (Content-Length sent, body bytes actually sent, status)
            (64 * 1024 * 1024 + 1, b"", 413),
            (4000, b"--x\r\nContent-Disposition: form-data; name=\"module\"; filename=\"m\"\r\n\r\nabc", 400),
        ]
        for length, sent, status in cases:
            s = socket.create_connection(("127.0.0.1", self.host.port), timeout=GUARD_S)
            head = "POST /api/program HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n" % (
                self.host.port, length)
            head += "".join("%s: %s\r\n" % item for item in headers.items()) + "\r\n"
            s.sendall(head.encode() + sent)
            s.shutdown(socket.SHUT_WR)  # cut short
            answer = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            s.close()
            self.assertRegex(answer.decode(errors="replace"), r"^HTTP/1\.1 %d " % status, (length, answer[:200]))
        self.assertEqual(self.program()["state"], "running")
        for extra in ([("path", None, b"/etc")], [("cold", None, b"yes")]):
            self.assertEqual(self.upload(variant("step"), extra=extra)[0], 400, extra)
        self.assertEqual(self.program()["entry"], None, "nothing was loaded")


if __name__ == "__main__":
    HOST_PATH, BUILD_DIR = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2)
