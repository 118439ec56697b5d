# SPDX-License-Identifier: Apache-2.0
"""mqtt_test.py - plc-host as a Sparkplug B edge node, end to end: a real
mosquitto broker with a password file, a Python subscriber, plc-host.

Run one group: python3 mqtt_test.py Births (ctest runs each group as a test
of its own). PLC_HOST_PATH names the plc-host to run."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

from plctest import GUARD_S, private_file, wait_for
from plctest.host import host_path
from plctest.mqtt import Scene, Subscriber, make_certificates, value, variables

HOST_PATH = host_path()

DATATYPES = {"BOOL": 11, "SINT": 1, "UINT": 6, "DINT": 3, "TIME": 10}
VARIABLES = variables()
PUBLISHED = [v for v in VARIABLES if v["type"] in DATATYPES]
BY_NAME = {v["name"]: v for v in VARIABLES}


def metric(payload, name):
    return next(m for m in payload.metrics if m.name == name)


def seqs(messages):
    """The seq of every message the node sent after its first NBIRTH."""
    return [p.seq for kind, _, p in messages if kind in ("DBIRTH", "DDATA", "DDEATH")]


class Births(unittest.TestCase):
    """NBIRTH and DBIRTH at connect, again on a rebirth command; bad commands change nothing."""

    def test_births_carry_every_metric_and_a_rebirth_command_sends_them_again(self):
        with Scene() as scene:
            host = scene.host()
            sub = scene.subscriber
            _, _, nbirth = sub.wait("NBIRTH")
            _, topic, dbirth = sub.wait("DBIRTH")
            self.assertEqual(topic, "spBv1.0/plc/DBIRTH/test-node/program")
            self.assertEqual(nbirth.seq, 0)
            self.assertEqual(dbirth.seq, 1)
            self.assertEqual(metric(nbirth, "bdSeq").datatype, 8)
            self.assertIs(value(metric(nbirth, "Node Control/Rebirth")), False)
            born = {m.name: m for m in dbirth.metrics}
            self.assertEqual(sorted(born), sorted(v["name"] for v in PUBLISHED))
            for v in PUBLISHED:
                m = born[v["name"]]
                self.assertEqual((m.alias, m.datatype), (v["index"], DATATYPES[v["type"]]), v)
                self.assertIsNotNone(value(m), v)
            self.assertTrue(all(0 < m.timestamp and m.timestamp < 2 ** 63 for m in dbirth.metrics))

            # Garbage, unknown metrics and wrong types first: each is logged, the node stays connected.
            bad = [
                ("NCMD", b"\xff\xff\xff not protobuf", False),
                ("NCMD", [{"name": "Node Control/Reboot", "boolean_value": True}], False),
                ("DCMD", b"\x12\x03\x0a", True),
            ]
            for kind, payload, device in bad:
                sub.send(kind, payload, device=device)
            host.wait_output(r"mqtt: (NCMD|DCMD) ignored", count=1)
            before = len(sub.all())
            sub.rebirth()
            _, _, again = sub.wait("NBIRTH", after=before)
            _, _, dagain = sub.wait("DBIRTH", after=before)
            self.assertEqual((again.seq, dagain.seq), (0, 1))
            self.assertEqual(value(metric(again, "bdSeq")), value(metric(nbirth, "bdSeq")))
            self.assertEqual(len(dagain.metrics), len(PUBLISHED))
            self.assertIn("writes are off", host.output())
            self.assertNotIn("lost", host.output())


def ramp_to_50000(sub, after, deadband=0):
    """LEVEL's DDATA values (by alias) from position after until LEVEL is
    within the deadband of the ramp's end, 50000."""
    level = BY_NAME["LEVEL"]["index"]

    def reached():
        seen = [value(m) for kind, _, p in sub.all()[after:] if kind == "DDATA" and p is not None
                for m in p.metrics if m.alias == level]
        return seen if seen and seen[-1] >= 50000 - deadband else None
    return wait_for(reached, "LEVEL at 50000 in DDATA")


class Ramp(unittest.TestCase):
    """A DCMD write starts the ramp; DDATA carries only what changed, in seq order."""

    def test_dcmd_write_ramps_level_and_ddata_holds_only_changes_in_seq_order(self):
        with Scene() as scene:
            host = scene.host("--mqtt-commands")
            sub = scene.subscriber
            _, _, dbirth = sub.wait("DBIRTH")
            self.assertFalse(value(metric(dbirth, "HIGH_REQUEST")))
            start = len(sub.all())
            sub.send("DCMD", [{"name": "HIGH_REQUEST", "datatype": 11, "boolean_value": True}])
            levels = ramp_to_50000(sub, start)
            self.assertEqual(levels, sorted(levels), "the ramp only rises")
            self.assertGreaterEqual(len(set(levels)), 10, levels)
            self.assertTrue(all(29000 <= v <= 50000 and v % 1000 == 0 for v in levels), levels)

            messages = sub.all()
            # seq counts every message after NBIRTH, mod 256.
            numbers = seqs(messages)
            self.assertEqual(numbers, [(numbers[0] + i) % 256 for i in range(len(numbers))])
            # Each DDATA holds, by alias alone, only metrics whose value
            # changed (the written one is also sent again as the answer).
            high = BY_NAME["HIGH_REQUEST"]["index"]
            known = {m.alias: value(m) for m in dbirth.metrics}
            for kind, _, p in messages:
                if kind != "DDATA" or p is None:
                    continue
                self.assertTrue(p.metrics)
                for m in p.metrics:
                    self.assertFalse(m.name)
                    if m.alias != high:
                        self.assertNotEqual(value(m), known[m.alias], m)
                    known[m.alias] = value(m)
            self.assertIs(known[high], True)
            self.assertIn("commands accepted", host.output())

    def test_bad_writes_are_refused_whole_and_answered_with_the_real_value(self):
        with Scene() as scene:
            host = scene.host("--mqtt-commands")
            sub = scene.subscriber
            sub.wait("DBIRTH")
            high = BY_NAME["HIGH_REQUEST"]["index"]
            cases = [
                ("wrong value field", [{"name": "HIGH_REQUEST", "int_value": 1}], "does not match"),
                ("wrong datatype", [{"name": "HIGH_REQUEST", "datatype": 3, "boolean_value": True}], "datatype 3"),
                ("unknown alias beside a good one",
                 [{"alias": high, "boolean_value": True}, {"alias": 99999, "boolean_value": True}], "alias 99999"),
                ("out of range", [{"name": "HIGH_REQUEST", "boolean_value": True},
                                  {"name": "STEP_TIMER.PHASE", "int_value": 300}], "STEP_TIMER.PHASE"),
            ]
            for what, metrics, reason in cases:
                with self.subTest(what):
                    start = len(sub.all())
                    sub.send("DCMD", metrics)
                    host.wait_output("DCMD ignored: .*" + reason)
                    _, _, answer = sub.wait("DDATA", after=start, what="the real value as the answer",
                                            where=lambda p: high in [m.alias for m in p.metrics])
                    self.assertIs(value(next(m for m in answer.metrics if m.alias == high)), False)

    def test_without_commands_dcmd_is_ignored_with_one_line(self):
        with Scene() as scene:
            host = scene.host()
            sub = scene.subscriber
            sub.wait("DBIRTH")
            for _ in range(3):
                sub.send("DCMD", [{"name": "HIGH_REQUEST", "boolean_value": True}])
            host.wait_output("DCMD ignored: writes are off")
            start = len(sub.all())
            sub.rebirth()  # a barrier: the commands before it are handled
            _, _, dbirth = sub.wait("DBIRTH", after=start)
            self.assertIs(value(metric(dbirth, "HIGH_REQUEST")), False)
            self.assertEqual(host.output().count("DCMD ignored"), 1)

    def test_deadband_and_metrics_file(self):
        with Scene() as scene:
            metrics = private_file(os.path.join(scene.folder, "metrics.csv"),
                                   "name,deadband\n# the ramp and what starts it\nHIGH_REQUEST\nLEVEL, 2500\n")
            scene.host("--mqtt-commands", "--mqtt-metrics", metrics)
            sub = scene.subscriber
            _, _, dbirth = sub.wait("DBIRTH")
            self.assertEqual([m.name for m in dbirth.metrics], ["HIGH_REQUEST", "LEVEL"])
            start = len(sub.all())
            sub.send("DCMD", [{"name": "HIGH_REQUEST", "boolean_value": True}])
            levels = [value(metric(dbirth, "LEVEL"))] + ramp_to_50000(sub, start, deadband=2500)
            steps = [b - a for a, b in zip(levels, levels[1:])]
            self.assertTrue(all(step > 2500 for step in steps), levels)


class Deaths(unittest.TestCase):
    """The will after kill -9; DDEATH and NDEATH at a clean stop."""

    def test_ndeath_carries_the_births_bdseq(self):
        for how in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(signal=how.name), Scene() as scene:
                host = scene.host()
                sub = scene.subscriber
                _, _, nbirth = sub.wait("NBIRTH")
                sub.wait("DBIRTH")
                host.stop(how)
                _, _, ndeath = sub.wait("NDEATH")
                self.assertEqual(value(metric(ndeath, "bdSeq")), value(metric(nbirth, "bdSeq")))
                self.assertFalse(ndeath.HasField("seq"))
                ddeaths = sub.all("DDEATH")
                self.assertEqual(len(ddeaths), 0 if how == signal.SIGKILL else 1)


class Program(unittest.TestCase):
    """The terminal's stop and start: DDEATH, no data while stopped, DBIRTH again, seq counting on."""

    def test_stop_and_start_in_place_take_the_device_down_and_up(self):
        with Scene() as scene:
            host = scene.host()
            sub = scene.subscriber
            sub.wait("DBIRTH")
            for command, kind in (("stop", "DDEATH"), ("start", "DBIRTH")):
                start = len(sub.all())
                host.command(command)
                sub.wait(kind, after=start, what=f"{kind} after {command}")
            messages = sub.all()
            kinds = [k for k, _, _ in messages if k in ("DBIRTH", "DDATA", "DDEATH")]
            numbers = seqs(messages)
            self.assertEqual(numbers, [(numbers[0] + i) % 256 for i in range(len(numbers))])
            death = kinds.index("DDEATH")
            self.assertEqual(kinds[death + 1], "DBIRTH", "no data while the program is stopped")
            self.assertEqual(sub.all("NDEATH"), [], "the node stays online")


class Connection(unittest.TestCase):
    """A broker restart brings new births; a wrong password is refused and retried."""

    def test_broker_restart_reconnects_with_new_births(self):
        with Scene() as scene:
            host = scene.host()
            sub = scene.subscriber
            _, _, first = sub.wait("NBIRTH")
            sub.wait("DBIRTH")
            port = scene.broker.port
            scene.broker.stop()
            host.wait_output("connection to .* lost")
            sub.close()
            scene.broker.start(port)
            scene.subscriber = sub = Subscriber(scene.broker)
            self.assertTrue(sub.subscribed.wait(GUARD_S))
            _, _, second = sub.wait("NBIRTH")
            _, _, dbirth = sub.wait("DBIRTH")
            self.assertEqual(value(metric(second, "bdSeq")), value(metric(first, "bdSeq")) + 1)
            self.assertEqual(len(dbirth.metrics), len(PUBLISHED))
            host.wait_output("mqtt: connected", count=2)

    def test_mqtts_reports_with_the_brokers_ca_and_refuses_another(self):
        with Scene(tls=True) as scene:
            url = f"mqtts://127.0.0.1:{scene.broker.tls_port}"
            other_ca = make_certificates(tempfile.mkdtemp(dir=scene.folder))["ca.pem"]
            refused = scene.host("--mqtt-ca", other_ca, url=url)
            refused.wait_output("cannot reach mqtts://.*retrying", count=2)
            refused.stop()
            self.assertEqual(scene.subscriber.all("NBIRTH"), [])
            scene.host("--mqtt-ca", scene.certificates["ca.pem"], url=url)
            _, _, dbirth = scene.subscriber.wait("DBIRTH")
            self.assertEqual(len(dbirth.metrics), len(PUBLISHED))

    def test_a_broker_that_never_answers_holds_up_nothing(self):
        with Scene() as scene, socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(4)  # connections queue in the kernel; nothing reads them
            host = scene.host(url=f"mqtt://127.0.0.1:{silent.getsockname()[1]}")
            host.wait_output(r"mqtt: reporting to")

            def cycles_counted():  # asks for the stats line until the cycles have moved on
                host.command("stats")
                counts = [int(n) for n in re.findall(r"stats: (\d+) cycles.*mqtt .*\"connected\": ?false", host.output())]
                return len(counts) >= 2 and counts[-1] > counts[0]
            wait_for(cycles_counted, "the program running on", step_s=0.2)
            self.assertEqual(host.stop(), 0)

    def test_wrong_password_is_refused_retried_and_logged(self):
        with Scene() as scene:
            host = scene.host(credentials=("plc", "wrong"))
            host.wait_output("refused the connection: .*retrying", count=2)
            self.assertNotIn("wrong", host.output(), "the password is never shown")
            self.assertEqual(scene.subscriber.all(), [])


class StartChecks(unittest.TestCase):
    """Bad input: exit 2 with the reason, before anything starts."""

    def test_each_bad_input_exits_2_with_its_reason(self):
        folder = tempfile.mkdtemp(prefix="plc_mqtt_checks_")
        good = private_file(os.path.join(folder, "good"), "plc\npw\n")
        shared = os.path.join(folder, "shared")
        with open(shared, "w") as f:
            f.write("plc\npw\n")
        os.chmod(shared, 0o644)
        one_line = private_file(os.path.join(folder, "one_line"), "plc\n")
        unknown = private_file(os.path.join(folder, "unknown.csv"), "LEVEL\nNO_SUCH_VARIABLE\n")
        bool_deadband = private_file(os.path.join(folder, "bool.csv"), "HIGH_REQUEST,1\n")
        cases = [
            ("scheme", ["--mqtt", "http://127.0.0.1:1883"], "mqtt:// or mqtts://"),
            ("port", ["--mqtt", "mqtt://127.0.0.1:99999"], "port"),
            ("no host", ["--mqtt", "mqtt://:1883"], "no host"),
            ("password in the URL", ["--mqtt", "mqtt://u:p@127.0.0.1"], "process list"),
            ("credentials shared", ["--mqtt", "mqtt://127.0.0.1", "--mqtt-credentials", shared], "chmod 600"),
            ("credentials one line", ["--mqtt", "mqtt://127.0.0.1", "--mqtt-credentials", one_line], "two lines"),
            ("unknown metric", ["--mqtt", "mqtt://127.0.0.1", "--mqtt-metrics", unknown], "line 2: unknown variable"),
            ("deadband on a BOOL", ["--mqtt", "mqtt://127.0.0.1", "--mqtt-metrics", bool_deadband], "numeric"),
            ("commands without credentials", ["--mqtt", "mqtt://127.0.0.1", "--mqtt-commands"], "needs --mqtt-credentials"),
            ("ca without tls", ["--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", good], "mqtts://"),
            ("node with a slash", ["--mqtt", "mqtt://127.0.0.1", "--mqtt-node", "a/b"], "not allowed"),
            ("keepalive", ["--mqtt", "mqtt://127.0.0.1", "--mqtt-keepalive", "1"], "keepalive"),
        ]
        try:
            for what, options, reason in cases:
                with self.subTest(what):
                    r = subprocess.run([HOST_PATH, "--dir", os.path.join(folder, "run"), *options],
                                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=GUARD_S)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertIn(reason, r.stderr + r.stdout)
                    self.assertNotIn("running", r.stdout)
                    self.assertFalse(os.path.exists(os.path.join(folder, "run")), "nothing started")
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
