# SPDX-License-Identifier: Apache-2.0
"""plctest.web - plc-host with its web panel, for the API, browser and
program tests: a scratch retain directory, the panel on a free loopback port
(or the one given), its users (made with `plc-host user` before the start),
and HTTP helpers that return (status, JSON body)."""
import http.client
import json
import os
import re
import subprocess

from plctest import GUARD_S, Scratch, audit_trail, wait_for
from plctest import host as host_module
from plctest.host import Host

PANEL_LINE = r"web panel: open http://127\.0\.0\.1:(\d+)/"
TOKEN_LINE = r"web panel: token for changes written to (\S+)"


def user_command(path, retain_dir, *args, password=None):
    """plc-host user ARGS in retain_dir: (exit status, stdout, stderr)."""
    done = subprocess.run([path, "user", *args, "--dir", retain_dir], input=(password or "") + "\n",
                          capture_output=True, text=True, timeout=GUARD_S)
    return done.returncode, done.stdout, done.stderr


def make_users(path, retain_dir, users):
    """users: {name: (role, password)}; each gets an API token as well.
    Returns {name: token}."""
    tokens = {}
    for name, (role, password) in users.items():
        code, _, err = user_command(path, retain_dir, "add", name, role, password=password)
        assert code == 0, err
        code, out, err = user_command(path, retain_dir, "token", name)
        assert code == 0, err
        tokens[name] = out.strip()
    return tokens


def make_certificates(folder):
    """A CA, a server certificate it signed for 127.0.0.1 and localhost,
    and a key of another certificate: {name: path}."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True, timeout=GUARD_S)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=plc-host test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "ext")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out", "other.pem",
            "-days", "2", "-subj", "/CN=other")
    return {name: os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server.key", "other.key", "ext")}


class PanelHost(Host):
    def __init__(self, host_path=None, extra_args=(), http="127.0.0.1:0", cold=True, users=None, folder=None):
        """http: the --http value (None: no panel); a fixed port lets a
        second host take the place of a stopped one. users: {name: (role,
        password)} made before the start (their tokens in self.tokens).
        folder: the test's own (a host after another one in the same retain
        directory), which the test removes."""
        scratch = None if folder else Scratch("plc_web_test_")
        retain = os.path.join(folder, "retain") if folder else scratch.join("retain")
        self.tokens = make_users(host_path or host_module.host_path(), retain, users) if users else {}
        args = ["--dir", retain] + (["--cold"] if cold else [])
        if http is not None:
            args += ["--http", http]
        super().__init__(*args, *extra_args, path=host_path, scratch=scratch, folder=folder)
        self.port = None
        self.token = None
        self.runs = set()

    def wait_ready(self):
        self.port = int(self.wait_line(PANEL_LINE).group(1))
        if not self.tokens:  # without users the panel makes the one token of earlier versions
            self.token_path = self.wait_line(TOKEN_LINE).group(1)
            with open(self.token_path) as f:
                self.token = f.read().strip()
        return self

    def sign_in(self, user, password, source="127.0.0.1"):
        """(status, body, the session cookie or None)."""
        status, body = self.request("POST", "/api/login", {"user": user, "password": password}, token=False,
                                    source=source)
        cookie = None
        for name, value in self.last_headers:
            if name.lower() == "set-cookie":
                cookie = value
        return status, body, cookie

    def request(self, method, path, body=None, headers=None, token=True, timeout=GUARD_S, cookie=None,
                source="127.0.0.1"):
        """token: True for self.token, False for none, or the token itself;
        cookie: a Set-Cookie value the panel gave (its first part is sent)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout, source_address=(source, 0))
        all_headers = {}
        if token is True and self.token:
            all_headers["Authorization"] = "Bearer " + self.token
        elif isinstance(token, str):
            all_headers["Authorization"] = "Bearer " + token
        if cookie:
            all_headers["Cookie"] = cookie.split(";", 1)[0]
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

    def audit(self, until=lambda entries: True, what="the audit trail's lines"):
        """The audit trail's complete lines once until(lines) holds."""
        return audit_trail(self.retain_path("audit.jsonl"), until, what)
