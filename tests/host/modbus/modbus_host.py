# SPDX-License-Identifier: Apache-2.0
"""modbus_host.py - a running plc-host with its Modbus server, for the
end-to-end tests: started on a free port in a scratch directory, stopped
with SIGTERM; the default map read to find variables by name."""
import csv
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

HOST_PATH = os.environ["PLC_HOST_PATH"]
DEFAULT_MAP = os.path.join(os.path.dirname(HOST_PATH), "plc_module_modbus.csv")
GUARD_S = 60  # generous: the machine may be busy


def wait_for(condition, what, guard_s=GUARD_S, step_s=0.02):
    deadline = time.monotonic() + guard_s
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step_s)
    raise AssertionError(f"timed out waiting for {what}")


def read_map(path=DEFAULT_MAP):
    with open(path, newline="") as f:
        lines = [line for line in f if not line.startswith("#")]
    return {row["name"]: row for row in csv.DictReader(lines)}


class ModbusHost:
    """plc-host --modbus 127.0.0.1:0 plus extra options, as a context manager."""

    def __init__(self, *options, map_text=None):
        self.options = list(options)
        self.map_text = map_text

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="plc_modbus_test_")
        args = [HOST_PATH, "--modbus", "127.0.0.1:0", "--dir", self.dir, *self.options]
        if self.map_text is not None:
            map_path = os.path.join(self.dir, "map.csv")
            with open(map_path, "w") as f:
                f.write(self.map_text)
            args += ["--modbus-map", map_path]
        # The terminal's table goes to a file nobody has to keep reading.
        self.out_path = os.path.join(self.dir, "stdout.txt")
        self.out = open(self.out_path, "wb")
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=self.out, stderr=subprocess.STDOUT)
        found = wait_for(self._serving_line, "the server's start line")
        self.port = int(found.group(1))
        return self

    def _serving_line(self):
        if self.process.poll() is not None:
            raise AssertionError(f"plc-host ended with {self.process.returncode}: {self.output()[-2000:]}")
        return re.search(r"modbus: serving unit \d+ on 127\.0\.0\.1:(\d+)", self.output())

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def __exit__(self, *exc):
        status = self.process.poll()
        if status is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                status = self.process.wait(GUARD_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdin.close()
        self.out.close()
        output = self.output()
        shutil.rmtree(self.dir, ignore_errors=True)
        # A clean stop exits 0; a sanitizer's report (or a crash) does not.
        if exc[0] is None and status != 0:
            raise AssertionError(f"plc-host ended with {status}: {output[-3000:]}")
        return False

    def counters(self):
        """The server's figures, from the stats line the terminal's `stats`
        command prints (`...; modbus {json}`)."""
        marker = "; modbus {"
        seen = self.output().count(marker)
        self.process.stdin.write(b"stats\n")
        self.process.stdin.flush()
        wait_for(lambda: self.output().count(marker) > seen, "a stats line with the Modbus figures")
        line = self.output().split(marker)[seen + 1]
        return json.JSONDecoder().raw_decode("{" + line)[0]

    def raw_socket(self, timeout_s=GUARD_S):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout_s)
        return s


def closed_by_peer(sock):
    """True when the server closes the connection (EOF or reset) before the guard."""
    try:
        while True:
            data = sock.recv(512)
            if not data:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
