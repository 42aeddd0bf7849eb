#!/usr/bin/env python3
"""Single steps across an exception, over the GDB remote protocol: the
scenario it_msr_basepri on `veltor --image --gdb`, stopped at a breakpoint
at the start of it_msr, then stepped: where IRQ 4 becomes due (after the
MSR that lowers BASEPRI, inside an IT block) the step takes it and halts at
the handler's first instruction, IT bits clear and stacked with the frame;
continued, the run prints the same trace as a run with no debugger.

  step_test.py --veltor V --gcc G
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_arch  # noqa: E402

IT_BITS = 0x0600FC00
HANG_GUARD_S = 60


class Remote:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD_S)
        self.buf = b""

    def _byte(self):
        while not self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("the debugger port closed")
            self.buf += chunk
        b, self.buf = self.buf[:1], self.buf[1:]
        return b

    def command(self, text):
        data = text.encode()
        self.sock.sendall(b"$%s#%02x" % (data, sum(data) & 0xFF))
        while True:  # the acknowledgement, then the reply
            b = self._byte()
            if b == b"$":
                break
        body = b""
        while True:
            b = self._byte()
            if b == b"#":
                break
            body += b
        self._byte()
        self._byte()
        self.sock.sendall(b"+")
        return body.decode()

    def register(self, n):
        return int.from_bytes(bytes.fromhex(self.command("p%x" % n)), "little")

    def word(self, address):
        return int.from_bytes(bytes.fromhex(self.command("m%x,4" % address)), "little")


def symbol(elf, name):
    out = subprocess.run(["arm-none-eabi-nm", elf], capture_output=True, text=True,
                         check=True).stdout
    return int(re.search(r"^([0-9a-f]+) \w %s$" % re.escape(name), out, re.M).group(1), 16)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--veltor", required=True)
    parser.add_argument("--gcc", default="arm-none-eabi-gcc")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as d:
        source = os.path.join(HERE, "scenarios", "it_msr_basepri.c")
        elf = run_arch.build(args, source, "lpc1768", d)
        plain = subprocess.run([args.veltor, "--image", elf, "--no-rt", "--stop-at", "10"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=HANG_GUARD_S).stdout
        proc = subprocess.Popen([args.veltor, "--image", elf, "--no-rt", "--stop-at", "10",
                                 "--gdb", "0"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            port = None
            for line in proc.stderr:
                m = re.match(r"gdb: 127\.0\.0\.1:(\d+)", line)
                if m:
                    port = int(m.group(1))
                    break
            assert port, "no debugger port"
            remote = Remote(port)
            start = symbol(elf, "it_msr")
            handler = symbol(elf, "arch_vector")
            assert remote.command("Z0,%x,2" % start) == "OK"
            reply = remote.command("c")
            assert reply.startswith(("S05", "T05")), reply
            assert remote.register(15) == start
            assert remote.command("z0,%x,2" % start) == "OK"
            trail = []
            for _ in range(12):
                remote.command("s")
                pc = remote.register(15)
                trail.append(pc)
                if pc == handler:
                    break
            assert trail[-1] == handler, "the steps went %s" % [hex(p) for p in trail]
            before = trail[-2]
            xpsr = remote.register(16)
            assert xpsr & 0x1FF == 16 + 4, hex(xpsr)
            assert xpsr & IT_BITS == 0, "the handler inherited the IT state: %#x" % xpsr
            assert remote.register(14) == 0xFFFFFFF9
            sp = remote.register(13)
            stacked_pc, stacked_xpsr = remote.word(sp + 24), remote.word(sp + 28)
            assert stacked_pc == before, (hex(stacked_pc), hex(before))
            assert stacked_xpsr & IT_BITS != 0, "no IT state stacked: %#x" % stacked_xpsr
            remote.command("c")  # to the end: told as the program's exit
            remote.sock.close()
            out, _ = proc.communicate(timeout=HANG_GUARD_S)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert out == plain, "stepped run:\n%s\nrun through:\n%s" % (out, plain)
        assert "M msr in it block v=00000110\n" in out, out
    return 0


if __name__ == "__main__":
    sys.exit(main())
