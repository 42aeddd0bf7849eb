"""Starts the simulator (the real-mode build, where UART0 carries the link)
with UART0 on a free TCP port or a pseudo-terminal, and stops it.

    with Simulator("build/host-real/sim/veltor") as sim:
        ...sim.host, sim.port (TCP) or sim.device (pty)...

The simulator's own messages (standard error) are read all along and the
last ones kept (`sim.messages`); the firmware's console (standard output)
goes to `console` (a path) or is dropped, since the real-mode link traces
every empty poll of UART0.
"""
import collections
import os
import re
import signal
import subprocess
import threading
import time

_ATTACHED = re.compile(
    r"^uart0: (?:(?:tcp )?(?P<host>[0-9.]+):(?P<port>\d+)|(?:pty )?"
    r"(?P<device>/\S+))\s*$")


class SimulatorError(Exception):
    """The simulator did not start, or ended with a failure."""


class Simulator:
    def __init__(self, program, *, uart0="tcp:0", args=(), console=None,
                 start_timeout=30.0, keep_messages=200):
        self.program = os.fspath(program)
        self.uart0 = uart0
        self.args = list(args)
        self.console = console
        self.start_timeout = start_timeout
        self.host = None
        self.port = None
        self.device = None
        self.returncode = None
        self.messages = collections.deque(maxlen=keep_messages)
        self._process = None
        self._reader = None
        self._attached = threading.Event()
        self._console_file = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, exc_type, exc, tb):
        code = self.stop()
        if exc_type is None and code != 0:
            raise SimulatorError(
                f"{self.program} ended with status {code}: "
                + " | ".join(list(self.messages)[-5:]))

    def start(self):
        if self._process is not None:
            raise SimulatorError("already started")
        if self.console is not None:
            self._console_file = open(self.console, "wb")
            stdout = self._console_file
        else:
            stdout = subprocess.DEVNULL
        try:
            self._process = subprocess.Popen(
                [self.program, "--uart0", self.uart0, *self.args],
                stdin=subprocess.DEVNULL, stdout=stdout,
                stderr=subprocess.PIPE)
        except OSError as e:
            self._close_console()
            raise SimulatorError(f"{self.program}: {e.strerror}") from None
        self._reader = threading.Thread(target=self._read_messages,
                                        daemon=True)
        self._reader.start()
        if not self._attached.wait(self.start_timeout) or (
                self.port is None and self.device is None):
            code = self.stop()
            raise SimulatorError(
                f"{self.program} did not attach UART0 (status {code}): "
                + " | ".join(self.messages))
        return self

    def _read_messages(self):
        # A line at a time, each cut at 4 KiB: memory stays flat however
        # much the simulator says.
        stream = self._process.stderr
        while True:
            raw = stream.readline(4096)
            if not raw:
                break
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.messages.append(line)
            if not self._attached.is_set():
                m = _ATTACHED.match(line)
                if m:
                    if m.group("port"):
                        self.host = m.group("host")
                        self.port = int(m.group("port"))
                    else:
                        self.device = m.group("device")
                    self._attached.set()
        self._attached.set()  # the simulator ended before attaching

    def stop(self, timeout=10.0):
        """Ends the run as Ctrl-C would and returns its exit status."""
        if self._process is None:
            return self.returncode
        if self._process.poll() is None:
            self._process.send_signal(signal.SIGINT)
            try:
                self._process.wait(timeout)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        if self._reader is not None:
            self._reader.join(timeout)
        self._process.stderr.close()
        self.returncode = self._process.returncode
        self._process = None
        self._close_console()
        return self.returncode

    def _close_console(self):
        if self._console_file is not None:
            self._console_file.close()
            self._console_file = None

