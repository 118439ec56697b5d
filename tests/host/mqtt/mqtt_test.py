# SPDX-License-Identifier: Apache-2.0
"""mqtt_test.py - plc-host as a Sparkplug B edge node, end to end: a real
mosquitto broker with a password file, a Python subscriber, plc-host, and
in the Checker group a second reader on npm's sparkplug-payload.

Run one group: python3 mqtt_test.py Births (ctest runs each group as a test
of its own). PLC_HOST_PATH names the plc-host to run, PLC_NODE_MODULES the
npm packages' folder, PLC_MQTT_OUTAGE_S how long the Outage group keeps the
broker away (default 3 s; the benchmark takes 30)."""
import os
import re
import shutil
import time
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import unittest

from plctest import GUARD_S, private_file, wait_for
from plctest.host import host_path
from plctest.mqtt import Broker, Checker as Checker_, Scene, Subscriber, make_certificates, value, variables

HOST_PATH = host_path()
VARIABLES_CSV = os.path.join(os.path.dirname(HOST_PATH), "plc_module_variables.csv")

DATATYPES = {"BOOL": 11, "SINT": 1, "UINT": 6, "DINT": 3, "TIME": 10}
VARIABLES = variables()
# The default metric set: the program's own variables, not block members.
PUBLISHED = [v for v in VARIABLES if v["type"] in DATATYPES and "." not in v["name"]]
# How long the broker is away in the outage test (the benchmark takes 30 s).
OUTAGE_S = float(os.environ.get("PLC_MQTT_OUTAGE_S", "3"))
BY_NAME = {v["name"]: v for v in VARIABLES}


def metric(payload, name):
    return next(m for m in payload.metrics if m.name == name)


def seqs(messages):
    """The seq of every message the node sent after its first NBIRTH."""
    return [p.seq for kind, _, p in messages if kind in ("DBIRTH", "DDATA", "DDEATH", "NDATA")]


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
            self.assertEqual(metric(nbirth, "bdSeq").datatype, 4)
            self.assertIs(value(metric(nbirth, "Node Control/Rebirth")), False)
            self.assertIn("Properties/OS", [m.name for m in nbirth.metrics])
            born = {m.name: m for m in dbirth.metrics}
            self.assertEqual(sorted(born), sorted(v["name"] for v in PUBLISHED))
            for v in PUBLISHED:
                m = born[v["name"]]
                self.assertEqual((m.alias, m.datatype), (v["index"], DATATYPES[v["type"]]), v)
                self.assertIsNotNone(value(m), v)
                self.assertEqual(list(m.properties.keys), ["readOnly"])
                self.assertIs(m.properties.values[0].boolean_value, True, "no --mqtt-commands")
            self.assertTrue(all(0 < m.timestamp and m.timestamp < 2 ** 63 for m in dbirth.metrics))

            # Garbage, unknown metrics and wrong types first: each is logged, the node stays connected.
            bad = [
                ("NCMD", b"\xff\xff\xff not protobuf", False),
                ("NCMD", [{"name": "Node Control/Reboot", "boolean_value": True}], False),
                ("DCMD", b"\x12\x03\x0a", True),
            ]
            for kind, payload, device in bad:
                sub.send(kind, payload, device=device)
            host.mqtt_status(lambda s: s["commands_refused"]["bad_payload"] == 2 and
                             s["commands_refused"]["unknown_metric"] == 1, "the bad commands counted")
            before = len(sub.all())
            sub.rebirth()
            _, _, again = sub.wait("NBIRTH", after=before)
            _, _, dagain = sub.wait("DBIRTH", after=before)
            self.assertEqual((again.seq, dagain.seq), (0, 1))
            self.assertEqual(value(metric(again, "bdSeq")), value(metric(nbirth, "bdSeq")))
            self.assertEqual(len(dagain.metrics), len(PUBLISHED))
            self.assertNotIn("connection to", host.output())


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
                self.assertFalse(any(m.is_historical for m in p.metrics), "the broker was never away")
                for m in p.metrics:
                    self.assertFalse(m.name)
                    if m.alias != high:
                        self.assertNotEqual(value(m), known[m.alias], m)
                    known[m.alias] = value(m)
            self.assertIs(known[high], True)
            self.assertIn("commands accepted", host.output())

    def test_each_refusal_is_counted_on_its_own_and_answered_with_the_real_values(self):
        with Scene() as scene:
            host = scene.host("--mqtt-commands")
            sub = scene.subscriber
            sub.wait("DBIRTH")
            high, level_out = BY_NAME["HIGH_REQUEST"]["index"], BY_NAME["LEVEL_OUT"]["index"]
            cases = [  # (what, metrics, counter, aliases answered)
                ("wrong value field", [{"name": "HIGH_REQUEST", "int_value": 1}], "wrong_type", [high]),
                ("wrong datatype", [{"name": "HIGH_REQUEST", "datatype": 3, "boolean_value": True}], "wrong_type",
                 [high]),
                ("unknown alias beside a good one",
                 [{"alias": high, "boolean_value": True}, {"alias": 99999, "boolean_value": True}], "unknown_metric",
                 [high]),
                ("name and alias disagree", [{"name": "HIGH_REQUEST", "alias": level_out, "boolean_value": True}],
                 "name_alias_mismatch", [high]),
                ("out of range", [{"name": "HIGH_REQUEST", "boolean_value": True},
                                  {"name": "LEVEL_OUT", "int_value": 70000}], "refused_value", [high, level_out]),
            ]
            for what, metrics, counter, answered in cases:
                with self.subTest(what):
                    before = host.mqtt_status()["commands_refused"][counter]
                    start = len(sub.all())
                    sub.send("DCMD", metrics)
                    host.mqtt_status(lambda s: s["commands_refused"][counter] == before + 1, f"{counter} counted")
                    _, _, answer = sub.wait("DDATA", after=start, what="the real values as the answer",
                                            where=lambda p: set(answered) <= {m.alias for m in p.metrics})
                    answers = {m.alias: value(m) for m in answer.metrics}
                    self.assertIs(answers[high], False, "nothing was applied")
            output = host.output()
            self.assertEqual(output.count("DCMD ignored: HIGH_REQUEST"), 1, "a kind of refusal once a minute")
            for reason in ("alias 99999", "not its own", "LEVEL_OUT"):
                self.assertIn(reason, output)

    def test_without_commands_dcmd_is_answered_and_logged_once(self):
        with Scene() as scene:
            host = scene.host()
            sub = scene.subscriber
            sub.wait("DBIRTH")
            high = BY_NAME["HIGH_REQUEST"]["index"]
            for _ in range(3):
                start = len(sub.all())
                sub.send("DCMD", [{"name": "HIGH_REQUEST", "boolean_value": True}])
                _, _, answer = sub.wait("DDATA", after=start, where=lambda p: high in [m.alias for m in p.metrics])
                self.assertIs(value(answer.metrics[0]), False)
            host.mqtt_status(lambda s: s["commands_refused"]["writes_off"] == 3, "three refusals counted")
            self.assertEqual(host.output().count("DCMD ignored"), 1)

    def test_deadband_and_metrics_file(self):
        with Scene() as scene:
            metrics = private_file(os.path.join(scene.folder, "metrics.csv"),
                                   "name,deadband\n# the ramp and what starts it\nHIGH_REQUEST\n"
                                   "LEVEL, 2500,mm,Tank level, from the top\n")
            scene.host("--mqtt-commands", "--mqtt-metrics", metrics)
            sub = scene.subscriber
            _, _, dbirth = sub.wait("DBIRTH")
            self.assertEqual([m.name for m in dbirth.metrics], ["HIGH_REQUEST", "LEVEL"])
            properties = metric(dbirth, "LEVEL").properties
            self.assertEqual(dict(zip(properties.keys, [value(v) for v in properties.values])),
                             {"engUnit": "mm", "description": "Tank level, from the top", "readOnly": False})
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

    def test_bdseq_goes_on_across_restarts_and_wraps_at_256(self):
        with Scene() as scene:
            sub = scene.subscriber
            first = scene.host()
            _, _, nbirth = sub.wait("NBIRTH")
            self.assertEqual(value(metric(nbirth, "bdSeq")), 0, "the first connect ever")
            first.stop()
            # The stored count as a host left it at 255: the next connect wraps to 0.
            with sqlite3.connect(os.path.join(first.dir, "mqtt_node.sqlite3")) as db:
                db.execute("UPDATE node SET value = 255 WHERE key = 'bdSeq'")
            for expected in (0, 1):
                start = len(sub.all())
                host = scene.host(dir=first.dir)
                _, _, nbirth = sub.wait("NBIRTH", after=start)
                self.assertEqual(value(metric(nbirth, "bdSeq")), expected)
                host.stop()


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
            self.assertEqual(len([line for line in host.output().splitlines()
                                  if re.search("connection to .* lost|cannot reach", line)]), 1, "one line for the loss")

    def test_a_takeover_of_the_client_id_is_logged_as_such(self):
        with Scene() as scene:
            host = scene.host()
            scene.subscriber.wait("NBIRTH")
            import paho.mqtt.client as paho
            intruder = paho.Client(client_id=f"plc-host-plc-test-node")
            intruder.username_pw_set("plc", "s3cret-for-tests")
            intruder.connect("127.0.0.1", scene.broker.port)
            try:
                host.wait_output("another client connected with this node's id")
            finally:
                intruder.disconnect()

    def test_mqtts_reports_with_the_brokers_ca_and_says_what_failed_otherwise(self):
        with Scene(tls=True) as scene:
            url = f"mqtts://127.0.0.1:{scene.broker.tls_port}"
            other_ca = make_certificates(tempfile.mkdtemp(dir=scene.folder))["ca.pem"]
            ca = scene.certificates["ca.pem"]
            cases = [
                ("unknown CA", other_ca, url, "not signed by a known CA"),
                ("name mismatch", ca, f"mqtts://localhost:{scene.broker.tls_port}", "not for this host name"),
                ("not TLS", ca, f"mqtts://127.0.0.1:{scene.broker.port}", "does not speak TLS"),
            ]
            expired = dict(scene.certificates, **{"server.pem": scene.certificates["expired.pem"]})
            old_broker = Broker(tempfile.mkdtemp(dir=scene.folder), expired).start()
            cases.append(("expired", ca, f"mqtts://127.0.0.1:{old_broker.tls_port}", "has expired"))
            try:
                for what, ca_file, where, reason in cases:
                    with self.subTest(what):
                        refused = scene.host("--mqtt-ca", ca_file, url=where)
                        refused.wait_output("cannot reach mqtts://.*" + reason + ".*retrying")
                        refused.stop()
            finally:
                old_broker.stop()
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

    def test_an_ipv6_broker_shows_in_brackets(self):
        with Scene() as scene:
            host = scene.host(url="mqtt://[::1]:1")
            host.wait_output(r"cannot reach mqtt://\[::1\]:1 ")
            self.assertIn("reporting to mqtt://[::1]:1 as", host.output())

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
        not_pem = private_file(os.path.join(folder, "not.pem"), "no certificate here\n")
        tls = make_certificates(folder)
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
            ("empty node", ["--mqtt", "mqtt://127.0.0.1", "--mqtt-node", ""], "1 to 64 characters"),
            ("empty primary host", ["--mqtt", "mqtt://127.0.0.1", "--mqtt-primary-host", ""], "1 to 64 characters"),
            ("CA not PEM", ["--mqtt", "mqtts://127.0.0.1", "--mqtt-ca", not_pem], "--mqtt-ca"),
            ("key of another certificate", ["--mqtt", "mqtts://127.0.0.1", "--mqtt-cert", tls["server.pem"],
                                            "--mqtt-key", tls["ca.key"]], "--mqtt-key"),
            ("certificate not PEM", ["--mqtt", "mqtts://127.0.0.1", "--mqtt-cert", not_pem, "--mqtt-key",
                                     tls["ca.key"]], "--mqtt-cert"),
            ("certificate without key", ["--mqtt", "mqtts://127.0.0.1", "--mqtt-cert", tls["server.pem"]],
             "--mqtt-key"),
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


class PrimaryHost(unittest.TestCase):
    """--mqtt-primary-host: births only while the host application is online, by its STATE's timestamps."""

    def test_births_follow_the_primary_hosts_state_and_a_stale_state_is_not_believed(self):
        with Scene() as scene:
            sub = scene.subscriber
            sub.state("scada", False, 2000)  # retained, as a host's will leaves it
            host = scene.host("--mqtt-primary-host", "scada")
            host.mqtt_status(lambda s: s["connected"] and s["primary_host"]["state_timestamp"] == 2000,
                             "the retained STATE read")
            sub.state("scada", True, 1000)  # online, but older than what the node has seen
            host.wait_output("older than the last one seen")
            self.assertEqual(sub.all("NBIRTH"), [], "no birth while the host is offline")

            sub.state("scada", True, 3000)
            _, _, first = sub.wait("NBIRTH")
            sub.wait("DBIRTH")
            start = len(sub.all())
            sub.state("scada", False, 4000)
            _, _, death = sub.wait("NDEATH", after=start)
            self.assertEqual(value(metric(death, "bdSeq")), value(metric(first, "bdSeq")))
            status = host.mqtt_status(lambda s: s["connected"] and s["bdSeq"] == value(metric(first, "bdSeq")) + 1,
                                      "a new connection, waiting")
            self.assertFalse(status["born"])
            self.assertFalse(status["primary_host"]["online"])

            start = len(sub.all())
            sub.state("scada", True, 5000)
            _, _, second = sub.wait("NBIRTH", after=start)
            self.assertEqual(value(metric(second, "bdSeq")), value(metric(first, "bdSeq")) + 1)
            sub.wait("DBIRTH", after=start)
            sub.state("scada", False, 4500)  # a stale will: ignored
            host.mqtt_status(lambda s: s["primary_host"]["stale_states_ignored"] == 2, "the stale will ignored")
            self.assertTrue(host.mqtt_status()["born"])
            self.assertEqual([m for m in sub.all()[start:] if m[0] == "NDEATH"], [])


class Outage(unittest.TestCase):
    """A broker away during the ramp: every change kept on disk, sent as historical after the births, in order."""

    def test_changes_during_an_outage_come_back_as_historical_data_in_time_order(self):
        with Scene() as scene:
            host = scene.host("--mqtt-commands", "--mqtt-metrics",
                              private_file(os.path.join(scene.folder, "m.csv"), "HIGH_REQUEST\nLEVEL\n"))
            sub = scene.subscriber
            sub.wait("DBIRTH")
            level = BY_NAME["LEVEL"]["index"]
            start = len(sub.all())
            sub.send("DCMD", [{"name": "HIGH_REQUEST", "boolean_value": True}])
            sub.wait("DDATA", after=start, where=lambda p: any(m.alias == level and value(m) >= 31000
                                                               for m in p.metrics))
            port = scene.broker.port
            scene.broker.stop()
            host.mqtt_status(lambda s: not s["connected"] and s["store"]["held"] > 0, "changes stored")
            time.sleep(OUTAGE_S)  # the outage itself, not a wait for a result
            held = host.mqtt_status(lambda s: True)["store"]["held"]
            before_outage = sub.all()
            sub.close()
            scene.broker.start(port)
            scene.subscriber = sub = Subscriber(scene.broker)
            self.assertTrue(sub.subscribed.wait(GUARD_S))
            sub.wait("DBIRTH")
            host.mqtt_status(lambda s: s["store"]["held"] == 0 and s["store"]["replayed"] >= held,
                             "the store sent")
            ramp_to_50000(sub, 0)
            historical, live = [], []
            for kind, _, p in before_outage + sub.all():
                if kind == "DDATA":
                    for m in p.metrics:
                        if m.alias == level:
                            (historical if m.is_historical else live).append((m.timestamp, value(m)))
            self.assertTrue(historical, "historical values sent")
            self.assertEqual(historical, sorted(historical), "in time order")
            self.assertEqual(host.mqtt_status()["store"]["dropped"], 0)
            # Before, during and after the outage, every step of the ramp is there: no hole.
            seen = sorted(set(v for _, v in historical + live))
            steps = {b - a for a, b in zip(seen, seen[1:])}
            self.assertEqual(steps, {1000}, seen)

    def test_a_restart_of_the_host_during_an_outage_keeps_the_stored_values(self):
        with Scene() as scene:
            metrics = private_file(os.path.join(scene.folder, "m.csv"), "HIGH_REQUEST\nLEVEL\n")
            first = scene.host("--mqtt-commands", "--mqtt-metrics", metrics)
            sub = scene.subscriber
            sub.wait("DBIRTH")
            port = scene.broker.port
            scene.broker.stop()
            first.wait_output("connection to .* lost")
            first.command("write HIGH_REQUEST TRUE")  # the ramp, while nothing can be sent
            kept = first.mqtt_status(lambda s: s["store"]["held"] >= 5, "changes stored")["store"]["held"]
            first.stop()
            second = scene.host("--mqtt-commands", "--mqtt-metrics", metrics, dir=first.dir)
            second.wait_output("stored values to send once born")
            sub.close()
            scene.broker.start(port)
            scene.subscriber = sub = Subscriber(scene.broker)
            self.assertTrue(sub.subscribed.wait(GUARD_S))
            status = second.mqtt_status(lambda s: s["store"]["held"] == 0 and s["store"]["replayed"] >= kept,
                                        "the first run's values sent")
            self.assertEqual(status["store"]["dropped"], 0)
            level = BY_NAME["LEVEL"]["index"]
            historical = [value(m) for k, _, p in sub.all() if k == "DDATA" for m in p.metrics
                          if m.alias == level and m.is_historical]
            self.assertTrue(historical and historical == sorted(historical), historical)


class NewBuild(unittest.TestCase):
    """A build loaded in place with a renamed variable: DDEATH, then a DBIRTH with the new list's metrics."""

    def test_a_renamed_variable_is_published_under_its_new_name(self):
        with Scene() as scene:
            renamed = os.path.join(scene.folder, "renamed.csv")
            with open(VARIABLES_CSV) as f, open(renamed, "w") as out:
                out.write(f.read().replace(",LEVEL,", ",TANK_LEVEL,"))
            module = os.path.join(os.path.dirname(HOST_PATH), "variants", "step", "libplc_module.so")
            host = scene.host()
            sub = scene.subscriber
            _, _, old = sub.wait("DBIRTH")
            self.assertIn("LEVEL", [m.name for m in old.metrics])
            start = len(sub.all())
            host.command(f"load {module} {renamed}")
            sub.wait("DDEATH", after=start)
            _, _, new = sub.wait("DBIRTH", after=start)
            names = [m.name for m in new.metrics]
            self.assertIn("TANK_LEVEL", names)
            self.assertNotIn("LEVEL", names)
            kinds = [k for k, _, _ in sub.all()[start:] if k in ("DDEATH", "DBIRTH")]
            self.assertEqual(kinds[:2], ["DDEATH", "DBIRTH"])


class Checker(unittest.TestCase):
    """A second reader (npm's sparkplug-payload) checks every message of a run against the rules."""

    def test_every_message_of_a_run_keeps_the_rules(self):
        with Scene() as scene:
            checker = Checker_(scene.broker)
            host = scene.host("--mqtt-commands")
            sub = scene.subscriber
            sub.wait("DBIRTH")
            start = len(sub.all())
            sub.send("DCMD", [{"name": "HIGH_REQUEST", "boolean_value": True}])
            ramp_to_50000(sub, start)
            sub.send("DCMD", [{"name": "LEVEL_OUT", "int_value": 70000}])  # refused, answered
            start = len(sub.all())
            sub.rebirth()
            sub.wait("DBIRTH", after=start)
            for command, kind in (("stop", "DDEATH"), ("start", "DBIRTH")):
                start = len(sub.all())
                host.command(command)
                sub.wait(kind, after=start)
            host.stop()
            sub.wait("NDEATH")
            status, report = checker.finish()
            self.assertEqual(report["errors"], [])
            self.assertEqual(status, 0)
            for kind in ("NBIRTH", "DBIRTH", "DDATA", "DDEATH", "NDEATH"):
                self.assertGreater(report["messages"].get(kind, 0), 0, kind)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
