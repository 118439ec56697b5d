# SPDX-License-Identifier: Apache-2.0
"""durable_slot_test.py - the program slot across restarts of plc-host: the
program that ran is the one that runs after a stop or a kill -9 at any step
of a swap, with its own retained values; the store stays bounded; reset
goes back to the installed program.

The kills come from the host's own test hook (PLC_HOST_CRASH_AT=STEP: the
host sends itself SIGKILL at that step). The ramp's retained cells are its
edge memories: a start that restored them reads HIGH_LEVEL 0, one from the
initial values 50000. Usage: durable_slot_test.py PLC_HOST BUILD_DIR"""
import hashlib
import os
import subprocess
import sys
import unittest

from plctest import GUARD_S, Scratch
from plctest.host import Host
from plctest.web import PanelHost
from lifecycle_test import multipart

HOST_PATH = BUILD_DIR = None
RETAIN_LINE = r"retain: (.*)"


def variant(name):
    return os.path.join(BUILD_DIR, "variants", name, "libplc_module.so")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class FolderHost(PanelHost):
    """plc-host with its panel on the retain directory of a folder the test
    keeps across runs; crash_at: the step it kills itself at."""

    def __init__(self, folder, crash_at=None, extra_args=(), env=None):
        env = dict(env or {})
        if crash_at:
            env["PLC_HOST_CRASH_AT"] = crash_at
        saved = {k: os.environ.get(k) for k in env}
        os.environ.update(env)
        try:
            Host.__init__(self, "--dir", os.path.join(folder, "retain"), "--http", "127.0.0.1:0", *extra_args,
                          path=HOST_PATH, folder=folder)
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        self.port = self.token = None
        self.tokens = {}  # no users: the panel's one token file
        self.runs = set()

    def ready(self):
        self.wait_ready()
        status, body = self.post("/api/watch", {"name": "HIGH_LEVEL"})
        assert status == 200, body
        return self

    def program(self):
        status, body = self.get("/api/program")
        assert status == 200, body
        return body["program"]

    def upload(self, path, name, cold=False):
        with open(path, "rb") as f:
            fields = [("module", name, f.read())]
        if cold:
            fields.append(("cold", None, b"true"))
        content_type, body = multipart(fields)
        return self.request("POST", "/api/program", body=body, headers={"Content-Type": content_type},
                            timeout=GUARD_S)

    def saved_once(self):
        """Waits until the program has run long enough to leave a retain file."""
        self.wait_until(lambda: os.path.exists(self.retain_path("retain_buffer_file")), what="a retain file")

    def killed_by(self, action):
        """Runs an action the crash hook ends the host in; waits for the end."""
        try:
            action()
        except (ConnectionError, OSError, Exception):
            pass
        self.wait_exit()
        assert self.process.returncode == -9, (self.process.returncode, self.output()[-2000:])
        self.stop()


class DurableSlotTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch("plc_slot_test_")
        self.folder = self.scratch.path
        self.installed = sha256(os.path.join(BUILD_DIR, "libplc_module.so"))

    def tearDown(self):
        self.scratch.remove()

    def start(self, ready=True, **kw):
        host = FolderHost(self.folder, **kw)
        self.addCleanup(host.stop)
        return host.ready() if ready else host

    def store(self):
        return sorted(os.listdir(os.path.join(self.folder, "retain", "programs")))

    def test_an_upload_is_resumed_after_a_restart_and_reset_returns(self):
        host = self.start()
        host.saved_once()
        status, body = host.upload(variant("step"), "pump-v2.so")
        self.assertEqual(status, 200, body)
        self.assertIn("pump-v2.so (sha256 %s)" % sha256(variant("step")), body["message"])
        listed = {e["entry"]: (e["name"], e["sha256"], e["owner"], e["outcome"]) for e in body["program"]["store"]}
        self.assertEqual(listed[2], ("pump-v2.so", sha256(variant("step")), "web token-file (engineer)", "in place"))
        self.assertEqual(listed[1][3], "rollback goes back to it")
        self.assertEqual(host.stop(), 0)

        host = self.start()
        first = host.stdout_lines[0]
        self.assertRegex(first, r"^program: programs/2 pump-v2\.so \(sha256 %s…\), loaded \S+ \S+ by web token-file \(engineer\)$"
                         % sha256(variant("step"))[:4])
        self.assertEqual(host.program()["sha256"], sha256(variant("step")))
        self.assertIn("values restored", host.wait_line(RETAIN_LINE).group(1))
        host.command("program reset", r"program: .*back to the installed program")
        self.assertEqual(host.program()["sha256"], self.installed)
        self.assertEqual(host.stop(), 0)

        host = self.start()
        self.assertRegex(host.stdout_lines[0], r"^program: installed libplc_module\.so .*, reset \S+ \S+ by terminal$")
        self.assertEqual(host.program()["sha256"], self.installed)

    def test_a_kill_at_any_step_of_a_swap_leaves_one_program_with_its_own_values(self):
        # (what is done, the step killed at, which program runs after the restart)
        load = ("load", lambda h: h.upload(variant("retain-level"), "level.so", cold=True))
        back = ("rollback", lambda h: h.post("/api/program/rollback", {}))
        cases = [
            (load, "entry-committed", "old"),
            (load, "retain-kept", "old"),
            (load, "intent-written", "old"),
            (load, "new-started", "old"),
            (load, "record-written", "new"),
            (back, "intent-written", "old"),
            (back, "retain-restored", "old"),
            (back, "new-started", "old"),
            (back, "record-written", "new"),
        ]
        for (what, action), step, after in cases:
            with self.subTest(what=what, step=step):
                self.scratch.remove()
                os.makedirs(self.folder)
                host = self.start()
                host.saved_once()
                # A rollback goes back within one run of plc-host: the
                # upload before it passes the step once.
                if what == "rollback":
                    host.stop()
                    host = self.start(crash_at=step if step == "retain-restored" else step + "#2")
                if what == "rollback":
                    self.assertEqual(host.upload(variant("step"), "step.so")[0], 200)
                    host.saved_once()
                old = host.program()["sha256"]
                if what == "load":
                    host.stop()
                    host = self.start(crash_at=step)
                host.killed_by(lambda: action(host))

                host = self.start()
                now = host.program()
                self.assertEqual(now["state"], "running")
                retain = host.wait_line(RETAIN_LINE).group(1)
                if after == "old":
                    self.assertEqual(now["sha256"], old)
                    self.assertIn("values restored", retain, "the old program with its retained values")
                    host.wait_until(lambda: host.value("HIGH_LEVEL") == 0, what="the retained edges kept")
                else:
                    self.assertNotEqual(now["sha256"], old)
                    if what == "rollback":
                        self.assertIn("values restored", retain)
                entries = self.store()
                self.assertLessEqual(len([e for e in entries if e.isdigit()]), 4, entries)
                self.assertFalse([e for e in entries if e.startswith(".")], entries)
                host.stop()

    def run_once(self, *args):
        """plc-host without front ends for a moment on the folder's retain
        directory: (exit status, output)."""
        host = Host("--dir", os.path.join(self.folder, "retain"), "--for", "0.5s", *args, path=HOST_PATH,
                    folder=self.folder, stdin=subprocess.DEVNULL)
        status = host.wait_exit()
        output = host.output()
        host.stop()
        return status, output

    def test_retained_data_is_matched_to_its_program(self):
        retain = os.path.join(self.folder, "retain", "retain_buffer_file")
        self.assertEqual(self.run_once("--id", "")[0], 0)  # a file without an identifier
        status, output = self.run_once()
        self.assertEqual(status, 0, output)
        self.assertIn("retain_buffer_file was written without an identifier", output)
        self.assertIn("retain: values restored from retain_buffer_file", output)
        status, output = self.run_once()
        self.assertNotIn("without an identifier", output, "rewritten once, with the identifier")
        self.assertIn("retain: values restored from retain_buffer_file", output)

        with open(retain, "rb") as f:
            before = f.read()
        level = variant("retain-level")
        status, output = self.run_once("--module", level, "--vars", os.path.join(BUILD_DIR, "plc_module_variables.csv"))
        self.assertEqual(status, 0, output)
        self.assertIn("kept as retain_buffer_file.other-layout, not restored", output)
        self.assertIn("retain: no valid retain file, defaults used", output)
        with open(retain + ".other-layout", "rb") as f:
            self.assertEqual(f.read(), before, "kept as it was")

        os.remove(retain)
        os.mkfifo(retain)
        status, output = self.run_once()
        self.assertEqual(status, 2, output)
        self.assertIn("retain_buffer_file is not a regular file", output)

    def test_a_truncated_module_or_a_misfit_list_refuses_the_start(self):
        with open(os.path.join(BUILD_DIR, "libplc_module.so"), "rb") as f:
            cut = f.read()[:20000]
        truncated = os.path.join(self.folder, "cut.so")
        with open(truncated, "wb") as f:
            f.write(cut)
        one_entry = os.path.join(self.folder, "one.csv")
        with open(one_entry, "w") as f:
            f.write("index,name,type code,type name,size\n0,HIGH_REQUEST,15,BOOL,1\n")
        for args, code, reason in [
            (["--module", truncated], 3, "the module crashed while being checked"),
            (["--vars", one_entry], 2, "the module has 191 variables, its variable list 1"),
        ]:
            status, output = self.run_once(*args)
            self.assertEqual(status, code, output)
            self.assertIn(reason, output)

    def test_the_store_stays_bounded_through_a_loop_of_crashes(self):
        # PLC_SLOT_CRASH_LOOPS: tests/long/run runs many more.
        loops = int(os.environ.get("PLC_SLOT_CRASH_LOOPS", "6"))
        steps = ["entry-committed", "retain-kept", "intent-written", "new-started", "record-written",
                 "entry-renamed-away", None]
        builds = [variant("step"), os.path.join(BUILD_DIR, "libplc_module.so")]
        host = self.start()
        host.saved_once()
        host.stop()
        for i in range(loops):
            # The kill may come at any of them, the tidying at start included.
            host = self.start(ready=False, crash_at=steps[i % len(steps)])
            try:
                host.ready()
                host.upload(builds[i % 2], "build-%d.so" % i)
                host.wait_until(lambda: host.program()["state"] == "running", what="the program running")
            except Exception:
                self.assertEqual(host.process.wait(GUARD_S), -9, host.output()[-2000:])
            host.stop()
        host = self.start()
        self.assertIn("values restored", host.wait_line(RETAIN_LINE).group(1))
        self.assertIn(host.program()["sha256"], [sha256(b) for b in builds])
        entries = self.store()
        self.assertLessEqual(len([e for e in entries if e.isdigit()]), 4, entries)
        self.assertFalse([e for e in entries if e.startswith(".")], entries)

    def test_frozen_storage_holds_no_request_and_start_works_once_it_thaws(self):
        # The frozen storage (tests/helpers/frozen_storage_preload.cpp): every
        # sync waits while plc-test-frozen exists in the retain directory.
        # Each answer below comes while the storage is still frozen.
        preload = os.path.join(BUILD_DIR, "tests", "libfrozen_storage_preload.so")
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"LD_PRELOAD": preload, "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}
        host = self.start(env=env)
        host.saved_once()
        freeze = host.retain_path("plc-test-frozen")
        open(freeze, "w").close()
        self.addCleanup(lambda: os.path.exists(freeze) and os.remove(freeze))
        self.assertEqual(host.post("/api/force", {"name": "HIGH_REQUEST", "value": True})[0], 200)
        status, body = host.post("/api/program/stop", {})
        self.assertEqual(status, 202, body)
        self.assertIn("waiting for the final retain save", body["message"])
        now = host.program()
        self.assertEqual((now["state"], now["waiting"]), ("stopping", "waiting for the final retain save"))
        self.assertEqual(host.post("/api/program/start", {})[0], 409, "busy while the save is pending")
        self.assertEqual(host.post("/api/force", {"name": "HIGH_REQUEST", "value": True})[0], 400, "stopped")
        for path in ("/api/stats", "/api/values?names=HIGH_LEVEL", "/api/program"):
            self.assertEqual(host.get(path)[0], 200, path)
        host.command("stats", r"stats: ")
        self.assertTrue(os.path.exists(freeze), "all of it answered while frozen")

        os.remove(freeze)
        host.wait_until(lambda: host.program()["state"] == "stopped", what="the stop done once thawed")
        status, body = host.post("/api/program/start", {})
        self.assertEqual(status, 200, body)

    def test_a_fifo_at_the_retain_path_refuses_a_start_at_once(self):
        host = self.start()
        self.assertEqual(host.post("/api/program/stop", {})[0], 200)
        retain = host.retain_path("retain_buffer_file")
        os.replace(retain, retain + ".kept")
        os.mkfifo(retain)
        status, body = host.post("/api/program/start", {})
        self.assertGreaterEqual(status, 400, body)
        self.assertIn("retain_buffer_file is not a regular file", body["error"])
        os.remove(retain)
        os.replace(retain + ".kept", retain)
        self.assertEqual(host.post("/api/program/start", {})[0], 200, "the slot takes commands again")

    def test_a_refused_build_takes_no_slot_and_the_store_stays_bounded(self):
        host = self.start()
        for _ in range(5):
            status, body = host.upload(variant("slow-cycle"), "slow.so")
            self.assertEqual(status, 422, body)
        self.assertEqual([e for e in self.store() if e.isdigit()], ["1"], "only the adopted installed program")
        for name in ("a.so", "b.so", "c.so", "d.so", "e.so"):
            self.assertEqual(host.upload(variant("step"), name)[0], 200)
        entries = [e for e in self.store() if e.isdigit()]
        self.assertLessEqual(len(entries), 3, entries)


if __name__ == "__main__":
    HOST_PATH, BUILD_DIR = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2)
