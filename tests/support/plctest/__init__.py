# SPDX-License-Identifier: Apache-2.0
"""plctest - what every Python test of plc-host shares: the one timeout
policy (GUARD_S), waiting on a condition (wait_for), a free loopback port,
the scratch folder, and the host launcher (plctest.host). The front ends'
helpers live beside it: plctest.web (the panel's HTTP API), plctest.modbus
(the Modbus client and map), plctest.mqtt (the broker and a Sparkplug
subscriber).

Timeouts: one guard of 60 s for anything the tests wait on, multiplied by
PLC_TEST_TIME_SCALE (e.g. 3 on a slow or heavily loaded machine). A guard is
a ceiling, never a figure a test measures: waits end as soon as their
condition holds."""
import json
import os
import shutil
import socket
import tempfile
import time

TIME_SCALE = float(os.environ.get("PLC_TEST_TIME_SCALE", "1") or "1")
GUARD_S = 60.0 * TIME_SCALE


def wait_for(condition, what, guard_s=GUARD_S, step_s=0.02):
    """condition()'s first true value, polled every step_s; AssertionError
    naming what after guard_s. condition may raise to end the wait early."""
    deadline = time.monotonic() + guard_s
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {guard_s:.0f} s waiting for {what}")
        time.sleep(step_s)


def audit_trail(path, until=lambda entries: True, what="the audit trail's lines"):
    """The complete lines of the audit trail at path once until(lines)
    holds: the host's writer thread writes them after the change is done."""
    def read():
        try:
            with open(path) as f:
                lines = f.read().split("\n")[:-1]
        except FileNotFoundError:
            return None
        entries = [json.loads(line) for line in lines if line]
        return (entries,) if until(entries) else None
    return wait_for(read, what)[0]


def free_port():
    """A loopback port nobody listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Scratch:
    """A fresh folder under the system's temporary directory, removed with
    everything in it by remove() (or at the end of a with block)."""

    def __init__(self, prefix="plc_test_"):
        self.path = tempfile.mkdtemp(prefix=prefix)

    def join(self, *parts):
        return os.path.join(self.path, *parts)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()
        return False


def private_file(path, text):
    """A file only its owner may read (credentials, tokens)."""
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(text)
    return path
