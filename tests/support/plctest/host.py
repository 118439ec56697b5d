# SPDX-License-Identifier: Apache-2.0
"""plctest.host - plc-host as a child process: started with the given
options in a scratch folder of its own (or one the test names), its
standard output and error each kept in a file there, stopped with SIGTERM.

The stop rule: SIGTERM, as the service manager stops it, then a wait of
GUARD_S for the exit and a kill only past that. A test of the terminal's
own `quit` sends it with command(). The path of plc-host comes from the
test (its command line) or PLC_HOST_PATH."""
import os
import re
import signal
import subprocess

from plctest import GUARD_S, Scratch, wait_for


def host_path():
    return os.environ["PLC_HOST_PATH"]


class Host:
    def __init__(self, *options, path=None, folder=None, scratch=None, stdin=subprocess.PIPE, keep_stdout=True):
        """options: plc-host's arguments; the output files go to folder (the
        test's), or to scratch (a Scratch the host removes at stop), or to a
        scratch folder of the host's own. keep_stdout=False sends standard
        output nowhere (a long run's table or JSON lines)."""
        self.scratch = scratch if scratch or folder else Scratch("plc_host_")
        self.dir = folder or self.scratch.path
        self.path = path or host_path()
        self.args = [self.path, *[str(o) for o in options]]
        self.out_path = os.path.join(self.dir, "stdout.txt")
        self.err_path = os.path.join(self.dir, "stderr.txt")
        self._out = open(self.out_path if keep_stdout else os.devnull, "wb")
        self._err = open(self.err_path, "wb")
        self.process = subprocess.Popen(self.args, stdin=stdin, stdout=self._out, stderr=self._err)
        self.returncode = None
        self._final = None  # the output, kept once the scratch folder is gone

    # ---- what it says ----
    @staticmethod
    def _read(path):
        try:
            with open(path, "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def stdout(self):
        return self._final[0] if self._final else self._read(self.out_path)

    def stderr(self):
        return self._final[1] if self._final else self._read(self.err_path)

    def output(self):
        """Standard output, then standard error."""
        return self.stdout() + self.stderr()

    @property
    def stdout_lines(self):
        return self.stdout().splitlines()

    @property
    def stderr_lines(self):
        return self.stderr().splitlines()

    def alive(self):
        """True while it runs; AssertionError with its output once it ended."""
        if self.process.poll() is not None:
            raise AssertionError(f"plc-host ended with {self.process.returncode}: {self.output()[-3000:]}")
        return True

    def wait_line(self, pattern, count=1, guard_s=GUARD_S, stream=None):
        """The count-th match of pattern in the output (stream: stdout or
        stderr, default both), waiting while the host runs."""
        read = stream or self.output

        def found():
            matches = list(re.finditer(pattern, read()))
            if len(matches) >= count:
                return matches[count - 1]
            self.alive()
            return None
        return wait_for(found, f"{count} x {pattern!r} in the host's output", guard_s)

    # ---- what it is told ----
    def command(self, line, answer=None, guard_s=GUARD_S):
        """Sends a terminal command; with answer (a pattern), waits for one
        more match of it than there was before and returns that match."""
        before = len(re.findall(answer, self.output())) if answer else 0
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()
        if answer:
            return self.wait_line(answer, before + 1, guard_s)
        return None

    def wait_exit(self, guard_s=GUARD_S):
        return self.process.wait(guard_s)

    def stop(self, sig=signal.SIGTERM, keep_dir=False):
        """Stops it (if it still runs) and returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(GUARD_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.returncode = self.process.returncode
        if self.process.stdin:
            try:
                self.process.stdin.close()
            except (BrokenPipeError, OSError):
                pass
        for f in (self._out, self._err):
            f.close()
        if self.scratch and not keep_dir:
            self.remove()
        return self.returncode

    def remove(self):
        """Removes the scratch folder, keeping what the host said."""
        if self.scratch:
            self._final = (self.stdout(), self.stderr())
            self.scratch.remove()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        status = self.stop()
        output = self.output()
        # A clean stop exits 0; a sanitizer's report (or a crash) does not.
        if exc[0] is None and status != 0:
            raise AssertionError(f"plc-host ended with {status}: {output[-3000:]}")
        return False
