#!/usr/bin/env python3
"""Boots the qemu image on QEMU's mps2-an385 and drives it from outside:
characters into its serial port, the semihosting console out.

Emulated time is tied to the instruction count (-icount), so the firmware's
ticks and the order of events do not depend on the host's speed; wall-clock
limits only bound how long a test may take.

Usage: qemu_run.py --elf IMAGE [--qemu qemu-system-arm] TestName
"""
import argparse
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
START_REQUEST = b":010600000118\r\n"
WALL_LIMIT = 60.0
ICOUNT = "shift=5"  # 32 ns an instruction: about the 25 MHz core's pace


class Emulator:
    """One QEMU run: serial port 0 on a socket, serial port 1 in a file,
    console (semihosting) on standard output, QMP on a socket."""

    def __init__(self, semihosting=True, arguments=()):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.uart0 = os.path.join(d, "uart0.sock")
        self.qmp_path = os.path.join(d, "qmp.sock")
        self.uart1 = os.path.join(d, "uart1.txt")
        cmd = [ARGS.qemu, "-M", "mps2-an385", "-display", "none", "-monitor", "none",
               "-icount", ICOUNT,
               "-chardev", "socket,id=uart0,path=%s,server=on,wait=off" % self.uart0,
               "-serial", "chardev:uart0",
               "-chardev", "file,id=uart1,path=%s" % self.uart1,
               "-serial", "chardev:uart1",
               "-qmp", "unix:%s,server=on,wait=off" % self.qmp_path,
               "-kernel", ARGS.elf]
        if semihosting:
            config = "enable=on,target=native,arg=veltor"
            for a in arguments:
                config += ",arg=" + a
            cmd += ["-semihosting-config", config]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.deadline = time.monotonic() + WALL_LIMIT
        self.console = bytearray()
        self.lock = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.serial = self._connect(self.uart0)

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            with self.lock:
                if not chunk:
                    self.lock.notify_all()
                    return
                self.console += chunk
                self.lock.notify_all()

    def _connect(self, path):
        while time.monotonic() < self.deadline:
            if os.path.exists(path):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    s.connect(path)
                    return s
                except OSError:
                    s.close()
            if self.proc.poll() is not None:
                raise RuntimeError("QEMU stopped: " + self.proc.stderr.read().decode())
            time.sleep(0.02)
        raise TimeoutError("no socket " + path)

    def wait_for(self, pattern):
        """Waits until the console text matches `pattern`; returns the match."""
        regex = re.compile(pattern)
        with self.lock:
            while True:
                m = regex.search(self.console.decode(errors="replace"))
                if m:
                    return m
                remaining = self.deadline - time.monotonic()
                if remaining <= 0 or self.proc.poll() is not None:
                    raise AssertionError("console never showed %r; it shows:\n%s" % (
                        pattern, self.console.decode(errors="replace")[-2000:]))
                self.lock.wait(min(remaining, 0.2))

    def text(self):
        with self.lock:
            return self.console.decode(errors="replace")

    def send(self, data):
        self.serial.sendall(data)

    def qmp(self, command, **arguments):
        if not hasattr(self, "qmp_sock"):
            self.qmp_sock = self._connect(self.qmp_path)
            self.qmp_file = self.qmp_sock.makefile("rw")
            json.loads(self.qmp_file.readline())  # greeting
            self.qmp("qmp_capabilities")
        self.qmp_file.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
        self.qmp_file.flush()
        while True:
            reply = json.loads(self.qmp_file.readline())
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise RuntimeError(reply["error"])

    def read_word(self, address):
        out = self.qmp("human-monitor-command", **{"command-line": "xp /1wx %#x" % address})
        return int(out.split(":")[1].split()[0], 16)

    def console_writes(self):
        """(tick, bytes) of each console write, from the records the board
        writes on UART1 with --trace-console."""
        records = [tuple(int(v) for v in line.split())
                   for line in open(self.uart1).read().splitlines() if line.strip()]
        data = bytes(self.console)
        writes = []
        offset = 0
        for tick, length in records:
            if offset + length > len(data):
                break
            writes.append((tick, data[offset:offset + length]))
            offset += length
        return writes

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.serial.close()
        if hasattr(self, "qmp_sock"):
            self.qmp_file.close()
            self.qmp_sock.close()
        self.dir.cleanup()


def symbol(name):
    for line in subprocess.run([ARGS.nm, ARGS.elf], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise KeyError(name)


class Trajectory(unittest.TestCase):
    def setUp(self):
        self.emulator = Emulator(arguments=["--trace-console"])
        self.addCleanup(self.emulator.close)

    def test_start_request_over_the_serial_port_runs_the_trajectory(self):
        e = self.emulator
        e.wait_for(r"\Anao apague esta linha\nHardware setup completed\.\n")
        e.send(START_REQUEST)
        e.wait_for(r"CurrLine 5\n")
        text = e.text()
        start = text.index("starting trajectory\n")
        self.assertLess(text.index("start program\n"), start)
        after = text[start:]
        lines = [l for l in after.splitlines() if l.startswith("CurrLine")]
        self.assertEqual(lines[:6], ["CurrLine %d" % n for n in range(6)])
        # Each line's setpoint reaches the PIC link before the next period.
        first = after.index("CurrLine 0\n")
        self.assertIn("X=0 Y=0 Z=0\n", after[first:after.index("CurrLine 1\n")])
        self.assertGreaterEqual(after.count("X=0 Y=0 Z=0\n"), 5)
        self.assertNotRegex(text, r"(?i)overflow|fault")
        # Tasks print concurrently; no line may carry pieces of another.
        whole_line = re.compile(
            r"nao apague esta linha|Hardware setup completed\.|got [0-9a-f]+|"
            r"Register \d+ Value \d+|start program|starting trajectory|"
            r"CurrLine \d+|X=-?\d+ Y=-?\d+ Z=-?\d+|:[0-9A-F]+|")
        for line in text.splitlines()[:-1]:
            with self.subTest(line=line):
                self.assertTrue(whole_line.fullmatch(line.replace("\r", "")), repr(line))

    def test_trajectory_lines_are_200_ms_apart_in_emulated_time(self):
        e = self.emulator
        e.wait_for(r"Hardware setup completed\.\n")
        e.send(START_REQUEST)
        e.wait_for(r"CurrLine 6\n")
        ticks = {}
        for tick, data in e.console_writes():
            m = re.match(rb"CurrLine (\d+)\n", data)
            if m:
                ticks[int(m.group(1))] = tick
        self.assertTrue(all(n in ticks for n in range(6)), ticks)
        gaps = [ticks[n + 1] - ticks[n] for n in range(5)]
        # 1 ms ticks: SysTick reloads every configCPU_CLOCK_HZ / 1000 core
        # clocks of the board's 25 MHz core.
        for gap in gaps:
            self.assertTrue(198 <= gap <= 202, gaps)


class NoDebugger(unittest.TestCase):
    """Without semihosting every console request traps as it would on a chip
    with no debugger attached: the firmware must run on regardless."""

    def setUp(self):
        self.emulator = Emulator(semihosting=False)
        self.addCleanup(self.emulator.close)

    def test_firmware_runs_on_when_nobody_services_the_console(self):
        e = self.emulator
        line = symbol("stt_line")
        e.send(START_REQUEST)
        value = 0
        while time.monotonic() < e.deadline:
            value = e.read_word(line)
            if value >= 3:
                break
            time.sleep(0.1)
        self.assertGreaterEqual(value, 3, "the trajectory did not advance")
        self.assertEqual(e.text(), "")


class Footprint(unittest.TestCase):
    def setUp(self):
        self.emulator = Emulator(arguments=["--footprint"])
        self.addCleanup(self.emulator.close)

    def test_every_task_keeps_unused_stack_and_the_heap_has_room(self):
        e = self.emulator
        e.wait_for(r"footprint done\n")
        text = e.text()
        print("".join(l + "\n" for l in text.splitlines() if l.startswith("footprint")))
        stacks = re.findall(r"footprint stack (\S+): depth (\d+) words, high-water mark (\d+)",
                            text)
        self.assertEqual([s[0] for s in stacks],
                         ["BlinkLed", "Controller", "NCProcessin", "CommPIC"])
        for name, depth, mark in stacks:
            with self.subTest(task=name):
                self.assertGreater(int(mark), 0, "stack used to its last word")
        heap = re.search(r"footprint heap after start-up: (\d+) bytes free", text)
        self.assertGreater(int(heap.group(1)), 0)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--elf", required=True)
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--nm", default="arm-none-eabi-nm")
    parser.add_argument("tests", nargs="*")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v"] + ARGS.tests + rest)


if __name__ == "__main__":
    main()
