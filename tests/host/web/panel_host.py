# SPDX-License-Identifier: Apache-2.0
"""panel_host.py - plc-host with its web panel as a child process, for the
API and browser tests: a scratch retain directory, the panel on a free
loopback port, and small HTTP helpers that return (status, JSON body)."""
import http.client
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time


class PanelHost:
    def __init__(self, host_path, extra_args=(), http="127.0.0.1:0"):
        """http: the --http value (None: no panel); a fixed port lets a
        second host take the place of a stopped one."""
        self.dir = tempfile.mkdtemp(prefix="plc_web_test_")
        args = [host_path, "--dir", os.path.join(self.dir, "retain"), "--cold"]
        if http is not None:
            args += ["--http", http]
        self.process = subprocess.Popen(args + list(extra_args), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.stdout_lines, self.stderr_lines = [], []
        self._readers = [threading.Thread(target=self._collect, args=(s, l), daemon=True)
                         for s, l in ((self.process.stdout, self.stdout_lines),
                                      (self.process.stderr, self.stderr_lines))]
        for r in self._readers:
            r.start()
        self.port = None
        self.token = None
        self.runs = set()

    def _collect(self, stream, lines):
        for line in stream:
            lines.append(line.rstrip("\n"))

    def wait_for_line(self, pattern, lines=None, guard=30.0):
        """The first match of pattern in the output, waiting up to guard s."""
        lines = self.stdout_lines if lines is None else lines
        deadline = time.monotonic() + guard
        while time.monotonic() < deadline:
            for line in list(lines):
                m = re.search(pattern, line)
                if m:
                    return m
            if self.process.poll() is not None and not any(r.is_alive() for r in self._readers):
                break
            time.sleep(0.05)
        raise AssertionError("no line matching %r; stdout %r stderr %r"
                             % (pattern, self.stdout_lines, self.stderr_lines))

    def wait_ready(self):
        self.port = int(self.wait_for_line(r"web panel: open http://127\.0\.0\.1:(\d+)/").group(1))
        path = self.wait_for_line(r"web panel: token for changes written to (\S+)").group(1)
        with open(path) as f:
            self.token = f.read().strip()
        self.token_path = path
        return self

    def request(self, method, path, body=None, headers=None, token=True, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        all_headers = {}
        if token and self.token:
            all_headers["Authorization"] = "Bearer " + self.token
        all_headers.update(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        conn.request(method, path, body=body, headers=all_headers)
        response = conn.getresponse()
        data = response.read()
        conn.close()
        try:
            parsed = json.loads(data) if data else None
        except ValueError:
            parsed = data
        if isinstance(parsed, dict):
            # Every JSON answer names the program's run; the tests compare the rest.
            run = parsed.pop("run", None)
            assert isinstance(run, str), "answer without its run: %r" % (data,)
            self.runs.add(run)
        self.last_headers = response.getheaders()
        return response.status, parsed

    def get(self, path):
        return self.request("GET", path, token=False)

    def post(self, path, body, **kw):
        return self.request("POST", path, body=body, **kw)

    def value(self, name):
        status, body = self.get("/api/values?names=" + name)
        assert status == 200, body
        return body["values"][0]["value"]

    def wait_until(self, check, guard=30.0, what="condition"):
        deadline = time.monotonic() + guard
        while time.monotonic() < deadline:
            result = check()
            if result:
                return result
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what)

    def stop(self, keep_dir=False):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for r in self._readers:
            r.join(timeout=5)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except (BrokenPipeError, OSError):
                pass
        if not keep_dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        return self.process.returncode
