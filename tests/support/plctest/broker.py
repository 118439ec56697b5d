# SPDX-License-Identifier: Apache-2.0
"""plctest.broker - a mosquitto broker of the test's own on a free loopback
port, anonymous clients refused (user USER, password PASSWORD), with a TLS
listener signed by a CA of the test's own when asked. The one place a broker
is started from: the Python tests use Broker, the C++ tests run

    python3 -m plctest.broker FOLDER

which starts one in FOLDER, prints "broker PORT" and runs until its standard
input closes."""
import os
import pwd
import socket
import subprocess
import sys

from plctest import GUARD_S, TIME_SCALE, free_port, wait_for

USER, PASSWORD = "plc", "s3cret-for-tests"


def make_certificates(folder):
    """A CA of the test's own and the broker's certificate for 127.0.0.1,
    signed by it (server.pem; expired.pem: the same, expired)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    paths = {name: os.path.join(folder, name) for name in ("ca.key", "ca.pem", "server.key", "server.csr",
                                                            "server.pem", "ext.cnf")}
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=plc test CA",
            "-keyout", paths["ca.key"], "-out", paths["ca.pem"])
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", paths["server.key"], "-out", paths["server.csr"])
    with open(paths["ext.cnf"], "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", paths["server.csr"], "-CA", paths["ca.pem"], "-CAkey", paths["ca.key"],
            "-CAcreateserial", "-days", "2", "-extfile", paths["ext.cnf"], "-out", paths["server.pem"])
    # The same certificate, valid for one day in 2020 only.
    db = os.path.join(folder, "ca_db")
    os.makedirs(db, exist_ok=True)
    open(os.path.join(db, "index.txt"), "w").close()
    with open(os.path.join(db, "serial"), "w") as f:
        f.write("01\n")
    ca_conf = os.path.join(folder, "ca.cnf")
    with open(ca_conf, "w") as f:
        f.write(f"[ca]\ndefault_ca = test\n[test]\ndatabase = {db}/index.txt\nserial = {db}/serial\n"
                f"new_certs_dir = {db}\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n")
    paths["expired.pem"] = os.path.join(folder, "expired.pem")
    openssl("ca", "-batch", "-config", ca_conf, "-cert", paths["ca.pem"], "-keyfile", paths["ca.key"],
            "-in", paths["server.csr"], "-out", paths["expired.pem"], "-startdate", "20200101000000Z",
            "-enddate", "20200102000000Z", "-extfile", paths["ext.cnf"])
    return paths


class Broker:
    """mosquitto on 127.0.0.1:PORT (and, with certificates, a TLS listener
    on tls_port), anonymous clients refused."""

    def __init__(self, folder, certificates=None):
        self.folder = folder
        self.port = None
        self.tls_port = None
        self.certificates = certificates
        self.process = None
        passwords = os.path.join(folder, "passwords")
        subprocess.run(["mosquitto_passwd", "-b", "-c", passwords, USER, PASSWORD], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(passwords, 0o600)
        self.passwords = passwords

    def start(self, port=None):
        """On a free port (or the one it had, for a restart)."""
        for _ in range(20):
            self.port = port or free_port()
            conf = os.path.join(self.folder, "mosquitto.conf")
            with open(conf, "w") as f:
                f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous false\npassword_file {self.passwords}\n"
                        f"user {pwd.getpwuid(os.getuid()).pw_name}\npersistence false\n")
                if self.certificates:
                    self.tls_port = free_port()
                    c = self.certificates
                    f.write(f"listener {self.tls_port} 127.0.0.1\ncafile {c['ca.pem']}\n"
                            f"certfile {c['server.pem']}\nkeyfile {c['server.key']}\n")
            self.log = open(os.path.join(self.folder, "broker.log"), "ab")
            self.process = subprocess.Popen(["mosquitto", "-c", conf], stdout=self.log, stderr=subprocess.STDOUT)
            try:
                wait_for(self._listening, "the broker's listener", guard_s=15 * TIME_SCALE)
                return self
            except AssertionError:
                self.stop()
                if port:
                    raise
        raise AssertionError("no broker could be started")

    def _listening(self):
        if self.process.poll() is not None:
            raise AssertionError("mosquitto ended")
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(GUARD_S)
        self.log.close()


def main(folder):
    broker = Broker(folder).start()
    print(f"broker {broker.port}", flush=True)
    try:
        sys.stdin.read()  # until the test closes the pipe (or ends)
    finally:
        broker.stop()


if __name__ == "__main__":
    main(sys.argv[1])
