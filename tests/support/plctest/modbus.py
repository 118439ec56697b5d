# SPDX-License-Identifier: Apache-2.0
"""plctest.modbus - plc-host with its Modbus server on a free loopback
port, the default map read to find variables by name, a pymodbus client, and
a raw client of hand-made frames for what pymodbus will not send."""
import csv
import json
import os
import socket
import struct

from plctest import GUARD_S, Scratch, wait_for
from plctest.host import Host, host_path

SERVING_LINE = r"modbus: serving unit \d+ on 127\.0\.0\.1:(\d+)"


def default_map_path():
    return os.path.join(os.path.dirname(host_path()), "plc_module_modbus.csv")


def read_map(path=None):
    with open(path or default_map_path(), newline="") as f:
        lines = [line for line in f if not line.startswith("#")]
    return {row["name"]: row for row in csv.DictReader(lines)}


class ModbusHost(Host):
    """plc-host --modbus 127.0.0.1:0 plus extra options, as a context manager."""

    def __init__(self, *options, map_text=None, path=None):
        self._options, self._map_text, self._path = list(options), map_text, path

    def __enter__(self):
        scratch = Scratch("plc_modbus_test_")
        args = ["--modbus", "127.0.0.1:0", "--dir", scratch.path, *self._options]
        if self._map_text is not None:
            with open(scratch.join("map.csv"), "w") as f:
                f.write(self._map_text)
            args += ["--modbus-map", scratch.join("map.csv")]
        super().__init__(*args, path=self._path, scratch=scratch)
        self.port = int(self.wait_line(SERVING_LINE).group(1))
        return self

    def counters(self):
        """The server's figures, from the stats line the terminal's `stats`
        command prints (`...; modbus {json}`)."""
        marker = "; modbus {"
        seen = self.stdout().count(marker)
        self.command("stats")
        wait_for(lambda: self.stdout().count(marker) > seen, "a stats line with the Modbus figures")
        line = self.stdout().split(marker)[seen + 1]
        return json.JSONDecoder().raw_decode("{" + line)[0]

    def raw_socket(self, timeout_s=GUARD_S):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout_s)


def client(port, timeout_s=GUARD_S):
    """A connected pymodbus client of 127.0.0.1:port."""
    from pymodbus.client import ModbusTcpClient
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=timeout_s, retries=0)
    assert c.connect(), "cannot connect"
    return c


def closed_by_peer(sock):
    """True when the server closes the connection (EOF or reset) before the socket's timeout."""
    try:
        while True:
            if not sock.recv(512):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class RawClient:
    """One Modbus TCP connection with hand-made frames."""

    def __init__(self, port, unit=1, timeout_s=GUARD_S):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout_s)
        self.unit = unit
        self.transaction = 0

    def request(self, pdu):
        """The answer's PDU to one request's PDU."""
        self.transaction += 1
        self.sock.sendall(struct.pack(">HHHB", self.transaction, 0, len(pdu) + 1, self.unit) + pdu)
        header = self._exactly(7)
        length = struct.unpack(">H", header[4:6])[0]
        return self._exactly(length - 1)

    def _exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise AssertionError("the Modbus server closed the connection")
            data += chunk
        return data

    def read_dint(self, address):
        """The DINT at an input register (high word first), or ('exception', code)."""
        answer = self.request(struct.pack(">BHH", 4, address, 2))
        if answer[0] & 0x80:
            return ("exception", answer[1])
        return struct.unpack(">i", answer[2:6])[0]

    def write_coil(self, address, on):
        answer = self.request(struct.pack(">BHH", 5, address, 0xFF00 if on else 0))
        return ("exception", answer[1]) if answer[0] & 0x80 else "ok"

    def close(self):
        self.sock.close()
