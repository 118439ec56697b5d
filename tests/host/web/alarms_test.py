#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""alarms_test.py - alarms and the lasting history through a running
plc-host: the states over the API and the push stream as the value of a
variable moves (deadband, acknowledge, shelve and its expiry), the audit
lines, the table of bad requests, and the history kept across a clean stop,
a kill -9 and a damaged database file.

    alarms_test.py PATH_TO_PLC_HOST"""
import json
import os
import signal
import sys
import time
import unittest

from plctest import Scratch
from plctest.web import PanelHost

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_test import open_stream, read_events  # noqa: E402

HOST_PATH = None

ALARMS = """
[[alarm]]
name = "LEVEL_HIGH"
variable = "LEVEL"
above = 100
deadband = 10
priority = "high"
message = "Level above 100"

[[alarm]]
name = "RUNNING"
variable = "RUN_FLAG"
is = true
priority = "low"
"""


def alarm_file(directory):
    path = os.path.join(directory, "alarms.toml")
    with open(path, "w") as f:
        f.write(ALARMS)
    return path


def start_host(extra, folder, users=None):
    return PanelHost(HOST_PATH, extra, folder=folder, users=users).wait_ready()


class AlarmStates(unittest.TestCase):
    def setUp(self):
        folder = Scratch("plc_alarms_test_")
        self.addCleanup(folder.remove)
        self.host = start_host(["--alarms", alarm_file(folder.path), "--record", "LEVEL"], folder.path,
                               users={"alice": ("operator", "operator-pass"), "vic": ("viewer", "viewer-pass")})
        self.host.token = self.host.tokens["alice"]  # the operator's token for every change below
        self.addCleanup(lambda: self.assertEqual(self.host.stop(), 0))

    def alarm(self, name):
        status, body = self.host.get("/api/alarms")
        self.assertEqual(status, 200, body)
        return next(a for a in body["alarms"] if a["name"] == name)

    def wait_state(self, name, state):
        return self.host.wait_until(lambda: self.alarm(name)["state"] == state and self.alarm(name),
                                    what="%s %s" % (name, state))

    def force(self, value):
        status, body = self.host.post("/api/force", {"name": "LEVEL", "value": value})
        self.assertEqual(status, 200, body)

    def test_states_follow_the_value_and_the_operator(self):
        stream, head = open_stream(self.host.port)
        self.assertIn("200", head)
        self.wait_state("RUNNING", "active_unacknowledged")
        self.force(150)
        high = self.wait_state("LEVEL_HIGH", "active_unacknowledged")
        self.assertEqual((high["priority"], high["value"], high["message"]), ("high", 150, "Level above 100"))
        self.assertGreater(high["last_active"], 0)
        counts = self.host.get("/api/alarms")[1]["counts"]
        self.assertEqual((counts["high"], counts["low"], counts["unacknowledged"]), (1, 1, 2))

        # Acknowledging is an operator's action, audited under the caller's name.
        status, body = self.host.post("/api/alarms/ack", {"name": "LEVEL_HIGH"}, token=False)
        self.assertEqual(status, 401, body)
        status, body = self.host.post("/api/alarms/ack", {"name": "LEVEL_HIGH"}, token=self.host.tokens["vic"])
        self.assertEqual(status, 403, body)
        self.assertEqual(self.host.post("/api/alarms/ack", {"name": "level_high"}),
                         (200, {"acknowledged": ["LEVEL_HIGH"]}))
        self.wait_state("LEVEL_HIGH", "active_acknowledged")
        self.force(95)   # inside the deadband: still active
        self.host.wait_until(lambda: self.host.value("LEVEL") == 95, what="LEVEL 95")
        self.assertEqual(self.alarm("LEVEL_HIGH")["state"], "active_acknowledged")
        self.force(80)
        self.wait_state("LEVEL_HIGH", "normal")

        # Shelved for a second, back by itself, unacknowledged as it is active.
        status, body = self.host.post("/api/alarms/shelve", {"name": "RUNNING", "reason": "pump swap",
                                                             "duration": "1s"})
        self.assertEqual(status, 200, body)
        shelved = self.alarm("RUNNING")
        if shelved["state"] == "shelved":
            self.assertEqual((shelved["shelved"]["by"], shelved["shelved"]["reason"]), ("web alice (operator)", "pump swap"))
        self.wait_state("RUNNING", "active_unacknowledged")
        self.assertEqual(self.host.post("/api/alarms/ack", {"all": True}), (200, {"acknowledged": ["RUNNING"]}))

        events = [data for name, data in read_events(stream, 60, guard=5) if name == "alarm"]
        causes = [(e["name"], e["cause"]) for e in events]
        for expected in [("LEVEL_HIGH", "active"), ("LEVEL_HIGH", "ack"), ("LEVEL_HIGH", "return"),
                         ("RUNNING", "shelve"), ("RUNNING", "expiry"), ("RUNNING", "ack")]:
            self.assertIn(expected, causes)
        stream.close()

        def history_has_all():
            status, body = self.host.get("/api/alarms/history?name=LEVEL_HIGH")
            return status == 200 and len(body["events"]) >= 3 and body
        history = self.host.wait_until(history_has_all, what="the alarm history")
        self.assertEqual([e["cause"] for e in history["events"][:3]], ["return", "ack", "active"])
        self.assertEqual(history["events"][1]["by"], "web alice (operator)")
        status, body = self.host.get("/api/alarms/history?priority=low")
        self.assertTrue(body["events"])
        self.assertTrue(all(e["name"] == "RUNNING" for e in body["events"]))

        stats = self.host.get("/api/stats")[1]["front_ends"]["lasting history"]
        self.assertEqual((stats["state"], stats["recorded_variables"]), ("recording", 1), stats)
        expected = {("ack", "LEVEL_HIGH"), ("shelve", "RUNNING"), ("ack", "RUNNING")}
        self.host.audit(until=lambda entries: expected <= {(e["action"], e["name"]) for e in entries},
                        what="the alarm actions in the audit trail")

    def test_bad_requests_say_why_and_change_nothing(self):
        cases = [
            ("POST", "/api/alarms/ack", {"name": "NOPE"}, 400),
            ("POST", "/api/alarms/unshelve", {"name": "NOPE"}, 400),
            ("POST", "/api/alarms/ack", {"name": "RUNNING", "all": True}, 400),
            ("POST", "/api/alarms/ack", {"all": False}, 400),
            ("POST", "/api/alarms/ack", "not json", 400),
            ("POST", "/api/alarms/shelve", {"name": "RUNNING", "duration": "1h"}, 400),
            ("POST", "/api/alarms/shelve", {"name": "RUNNING", "reason": "x", "duration": "8d"}, 400),
            ("POST", "/api/alarms/shelve", {"name": "RUNNING", "reason": "x", "duration": "soon"}, 400),
            ("POST", "/api/alarms/shelve", {"name": "NOPE", "reason": "x", "duration": 60}, 400),
            ("POST", "/api/alarms/unshelve", {"name": "RUNNING"}, 409),
            ("POST", "/api/alarms/ack", {"name": "RUNNING", "colour": 1}, 400),
            ("GET", "/api/alarms/history?from=10&to=5", None, 400),
            ("GET", "/api/alarms/history?from=0&to=1e10", None, 400),
            ("GET", "/api/alarms/history?from=yesterday", None, 400),
            ("GET", "/api/alarms/history?limit=0", None, 400),
            ("GET", "/api/history/range?name=LEVEL&from=10&to=5", None, 400),
            ("GET", "/api/history/range?name=LEVEL_OUT", None, 409),
            ("GET", "/api/history/range?name=NOPE", None, 404),
            ("GET", "/api/history/range?name=LEVEL&points=100000", None, 400),
            ("GET", "/api/history.csv?name=LEVEL&from=x", None, 400),
        ]
        self.wait_state("RUNNING", "active_unacknowledged")
        for method, path, body, expected in cases:
            status, answer = self.host.request(method, path, body=body)
            self.assertEqual(status, expected, (method, path, body, answer))
            self.assertTrue(answer.get("error"), (path, answer))
        self.assertEqual(self.alarm("RUNNING")["state"], "active_unacknowledged")


class LastingHistory(unittest.TestCase):
    def setUp(self):
        self.folder = Scratch("plc_history_test_")
        self.addCleanup(self.folder.remove)
        self.hosts = []
        self.addCleanup(lambda: [host.stop() for host in self.hosts])

    def start(self):
        host = start_host(["--record", "LEVEL"], self.folder.path)
        self.hosts.append(host)
        return host

    def csv_times(self, host, since):
        def points():
            status, body = host.request("GET", "/api/history.csv?name=LEVEL&from=%f" % since, token=False)
            return status == 200 and body
        body = host.wait_until(points, what="the CSV export")
        lines = body.decode().splitlines()
        self.assertEqual(lines[0], "time,unix_seconds,LEVEL")
        return [(float(t), float(v)) for _, t, v in (line.split(",") for line in lines[1:])]

    def test_history_survives_a_clean_stop_and_a_kill(self):
        first = self.start()
        since = time.time() - 5
        forced = []
        for value in range(1, 31):
            first.post("/api/force", {"name": "LEVEL", "value": value * 100})
            forced.append((time.time(), value * 100))
            time.sleep(0.1)
        # Killed at once: what was forced more than two batches before is kept.
        first.process.send_signal(signal.SIGKILL)
        killed_at = time.time()
        first.stop()
        self.hosts.remove(first)

        second = self.start()
        values = {v for _, v in self.csv_times(second, since)}
        kept = [v for t, v in forced if t < killed_at - 2.0]
        self.assertTrue(kept)
        self.assertTrue(set(kept) <= values, (kept, sorted(values)))
        # The range beyond memory comes from the database, after the restart too.
        status, body = second.get("/api/history?name=LEVEL&from=%f&to=%f&points=100" % (since, time.time() + 1))
        self.assertEqual(status, 200, body)
        self.assertEqual(body["source"], "database")
        self.assertTrue(any(b[2] >= max(kept) for b in body["buckets"]))
        self.assertEqual(second.post("/api/force", {"name": "LEVEL", "value": 4242})[0], 200)
        second.wait_until(lambda: 4242 in {v for _, v in self.csv_times(second, since)}, what="4242 written")
        self.assertEqual(second.stop(), 0)
        self.hosts.remove(second)

        third = self.start()
        self.assertIn(4242, {v for _, v in self.csv_times(third, since)})

    def test_a_damaged_database_is_moved_aside_and_recording_goes_on(self):
        os.makedirs(self.folder.join("retain"))
        with open(self.folder.join("retain", "history.sqlite"), "wb") as f:
            f.write(b"not a database at all\n" * 300)
        host = self.start()
        host.wait_line(r"history: .*history\.sqlite is damaged .*moved aside to .*damaged-", stream=host.stderr)
        self.assertTrue(any(name.startswith("history.sqlite.damaged-") for name in os.listdir(host.retain_path())))
        host.post("/api/force", {"name": "LEVEL", "value": 77})
        host.wait_until(lambda: 77 in {v for _, v in self.csv_times(host, time.time() - 60)}, what="77 recorded")


if __name__ == "__main__":
    HOST_PATH = sys.argv.pop(1)
    unittest.main(verbosity=2)
