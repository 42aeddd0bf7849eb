"""The real-mode chip image answers a PC on UART0 through the TCP bridge,
paced to the wall clock: the start write is acknowledged, and a read of the
line register answers a well-formed frame with the current line. (The line
a second after the start is checked in virtual time by the scenario
table.)"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

VELTOR = os.environ["VELTOR"]
IMAGE = os.environ["VELTOR_IMAGE_REAL"]


def reply(sock):
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = sock.recv(64)
        assert chunk, "the connection closed before a reply"
        data += chunk
        assert len(data) < 64, data
    return data.decode("ascii").strip()


def read_console(console):
    console.seek(0)
    return console.read()


def main():
    with tempfile.TemporaryFile() as console:
        sim = subprocess.Popen(
            [VELTOR, "--image", IMAGE, "--rt", "--stop-at", "60",
             "--uart0", "tcp:0"],
            stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.PIPE,
            text=True)
        try:
            port = None
            for line in sim.stderr:
                m = re.match(r"uart0: (?:tcp )?127\.0\.0\.1:(\d+)", line)
                if m:
                    port = int(m.group(1))
                    break
            assert port, "the simulator did not say where UART0 is"
            # The link polls UART0 (and traces each empty poll) once the
            # driver has set the port up; bytes sent before would be lost
            # on the line, as on the chip.
            while b"got ff\n" not in read_console(console):
                assert sim.poll() is None, "the simulator ended"
                time.sleep(0.05)
            with socket.create_connection(("127.0.0.1", port)) as sock:
                sock.settimeout(30)
                sock.sendall(b":010600000118\r\n")
                assert reply(sock) == ":010601000117"
                time.sleep(1.0)
                sock.sendall(b":010300030001B8\r\n")
                answer = reply(sock)
            m = re.fullmatch(r":010301([0-9A-F]{2})([0-9A-F]{2})", answer)
            assert m, answer
            line = int(m.group(1), 16)
            assert 0 <= line <= 50, answer
            # The start is taken at the controller's next 200 ms period of
            # virtual time, however slowly the simulator runs.
            while not all(text in read_console(console)
                          for text in (b"starting trajectory\n",
                                       b"CurrLine 0\n")):
                assert sim.poll() is None, "the simulator ended"
                time.sleep(0.05)
            sim.send_signal(signal.SIGINT)
            sim.communicate(timeout=60)
            assert sim.returncode == 0, sim.returncode
        finally:
            if sim.poll() is None:
                sim.kill()
                sim.wait()


if __name__ == "__main__":
    main()
    sys.exit(0)
