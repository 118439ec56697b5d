# SPDX-License-Identifier: Apache-2.0
"""plctest.web - plc-host with its web panel, for the API, browser and
program tests: a scratch retain directory, the panel on a free loopback port
(or the one given), and HTTP helpers that return (status, JSON body)."""
import http.client
import json
import os

from plctest import GUARD_S, Scratch, wait_for
from plctest.host import Host

PANEL_LINE = r"web panel: open http://127\.0\.0\.1:(\d+)/"
TOKEN_LINE = r"web panel: token for changes written to (\S+)"


class PanelHost(Host):
    def __init__(self, host_path=None, extra_args=(), http="127.0.0.1:0", cold=True):
        """http: the --http value (None: no panel); a fixed port lets a
        second host take the place of a stopped one."""
        scratch = Scratch("plc_web_test_")
        args = ["--dir", scratch.join("retain")] + (["--cold"] if cold else [])
        if http is not None:
            args += ["--http", http]
        super().__init__(*args, *extra_args, path=host_path, scratch=scratch)
        self.port = None
        self.token = None
        self.runs = set()

    def wait_ready(self):
        self.port = int(self.wait_line(PANEL_LINE).group(1))
        self.token_path = self.wait_line(TOKEN_LINE).group(1)
        with open(self.token_path) as f:
            self.token = f.read().strip()
        return self

    def request(self, method, path, body=None, headers=None, token=True, timeout=GUARD_S):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        all_headers = {}
        if token and self.token:
            all_headers["Authorization"] = "Bearer " + self.token
        all_headers.update(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        try:
            conn.request(method, path, body=body, headers=all_headers)
            response = conn.getresponse()
            data = response.read()
        finally:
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

    def values(self, *names):
        status, body = self.get("/api/values?names=" + ",".join(names))
        assert status == 200, body
        return {v["name"]: v["value"] for v in body["values"]}

    def value(self, name):
        return self.values(name)[name]

    def wait_until(self, check, guard=GUARD_S, what="condition"):
        return wait_for(check, what, guard_s=guard, step_s=0.05)

    def retain_path(self, *parts):
        return os.path.join(self.dir, "retain", *parts)
