#!/usr/bin/env python3
"""Figures of whole processes, each scenario run several times in turn: the
CPU time (user and system, from the kernel's accounting of the child) beside
the wall time, median and range.

  bench_process.py start --veltor VELTOR [--runs N]
      `veltor --stop-at 0`, and an idle hour of the built-in firmware
      (`--no-rt --stop-at 3600`): what every run pays to start.
  bench_process.py tcp --veltor VELTOR_REAL [--seconds S] [--runs N]
      the real-mode build with UART0 on TCP (`--uart0 tcp:0 --no-rt`), a
      client sending read requests back to back, each as soon as the reply
      to the one before came (or 50 ms of wall time passed without one).
  bench_process.py qemu --qemu-elf ELF --image ELF --veltor VELTOR
                        [--seconds S] [--runs N] [--qemu QEMU] [--nm NM]
      the same firmware time, idle, on QEMU's mps2-an385 (the qemu image,
      -icount shift=5 as the QEMU tests run it, and -icount shift=auto), on
      the emulated Cortex-M3 (`veltor --image`) and on the host CPU
      (`veltor`). QEMU is stopped when the kernel's tick count, read through
      QMP, reaches the firmware time.
"""
import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

READ_REQUEST = b":010300030001B8\r\n"


def machine_load():
    with open("/proc/loadavg") as f:
        one, five, fifteen = f.read().split()[:3]
    return "load average %s %s %s (1, 5, 15 min) on %d CPUs" % (
        one, five, fifteen, os.cpu_count())


def wait_child(proc):
    """Waits for `proc`; returns its CPU seconds (user and system)."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime


def run_plain(argv):
    """Runs argv to its end; returns (cpu, wall)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    cpu = wait_child(proc)
    wall = time.monotonic() - start
    if proc.returncode != 0:
        raise RuntimeError("%s: exit status %d" % (" ".join(argv), proc.returncode))
    return cpu, wall


def run_tcp(argv):
    """Runs the real-mode build on TCP with a client sending requests back
    to back; returns (cpu, wall)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    port = None
    for line in proc.stderr:
        m = re.match(rb"uart0: tcp 127\.0\.0\.1:(\d+)", line)
        if m:
            port = int(m.group(1))
            break
    if port is None:
        proc.kill()
        wait_child(proc)
        raise RuntimeError("%s: no TCP port announced" % " ".join(argv))
    sock = socket.create_connection(("127.0.0.1", port))
    sock.settimeout(0.05)
    try:
        sock.sendall(READ_REQUEST)
        while True:
            try:
                data = sock.recv(4096)
            except socket.timeout:
                data = b"\n"  # no reply yet: ask again
            except OSError:
                break
            if not data:
                break
            if b"\n" in data:
                try:
                    sock.sendall(READ_REQUEST)
                except OSError:
                    break
    finally:
        sock.close()
        proc.stderr.close()
    cpu = wait_child(proc)
    wall = time.monotonic() - start
    if proc.returncode != 0:
        raise RuntimeError("%s: exit status %d" % (" ".join(argv), proc.returncode))
    return cpu, wall


def tick_symbol(nm, elf):
    """The address of the kernel's tick count in `elf`."""
    out = subprocess.run([nm, "-C", elf], check=True, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        parts = line.split(maxsplit=2)
        if len(parts) == 3 and re.search(r"(^|::)tickCount$", parts[2]):
            return int(parts[0], 16)
    raise KeyError("no tick count in " + elf)


def qmp_command(f, command, **arguments):
    import json
    f.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
    f.flush()
    while True:
        reply = json.loads(f.readline())
        if "return" in reply:
            return reply["return"]
        if "error" in reply:
            raise RuntimeError(reply["error"])


def run_qemu(qemu, elf, icount, tick_address, seconds):
    """Boots the qemu image until its tick count reaches `seconds` of
    firmware time (1 ms ticks); returns (cpu, wall)."""
    import json
    with tempfile.TemporaryDirectory() as d:
        qmp_path = os.path.join(d, "qmp.sock")
        start = time.monotonic()
        proc = subprocess.Popen(
            [qemu, "-M", "mps2-an385", "-display", "none", "-monitor", "none",
             "-icount", icount, "-serial", "null", "-serial", "null",
             "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
             "-semihosting-config", "enable=on,target=native,arg=veltor",
             "-kernel", elf],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            try:
                sock.connect(qmp_path)
                break
            except OSError:
                if proc.poll() is not None:
                    raise RuntimeError("QEMU stopped at start")
                time.sleep(0.01)
        f = sock.makefile("rw")
        json.loads(f.readline())
        qmp_command(f, "qmp_capabilities")
        target = int(seconds * 1000)
        while True:
            out = qmp_command(f, "human-monitor-command",
                              **{"command-line": "xp /1wx %#x" % tick_address})
            if int(out.split(":")[1].split()[0], 16) >= target:
                break
            time.sleep(0.01)
        wall = time.monotonic() - start
        proc.kill()
        cpu = wait_child(proc)
        f.close()
        sock.close()
        return cpu, wall


def report(rows, runs, before):
    print("%d runs of each, in turn; before: %s" % (runs, before))
    print("after: %s" % machine_load())
    print("median (min-max) of the runs:")
    print("%-52s %10s %26s %26s %24s %24s" % (
        "scenario", "firmware s", "CPU s", "wall s", "firmware s / CPU s",
        "firmware s / wall s"))

    def text(values, fmt):
        return ("%s (%s-%s)" % (fmt, fmt, fmt)) % (
            statistics.median(values), min(values), max(values))

    for name, seconds, cpus, walls in rows:
        per_cpu = [seconds / c if c > 0 else 0 for c in cpus]
        per_wall = [seconds / w if w > 0 else 0 for w in walls]
        digits = "%.4f" if max(cpus + walls) < 10 else "%.2f"
        rate = "%.0f" if seconds >= 1 else "%.1f"
        print("%-52s %10g %26s %26s %24s %24s" % (
            name, seconds, text(cpus, digits), text(walls, digits),
            text(per_cpu, rate) if seconds > 0 else "-",
            text(per_wall, rate) if seconds > 0 else "-"))


def measure(scenarios, runs):
    """Runs each (name, seconds, function) `runs` times in turn."""
    before = machine_load()
    results = {name: ([], []) for name, _, _ in scenarios}
    for _ in range(runs):
        for name, _, fn in scenarios:
            cpu, wall = fn()
            results[name][0].append(cpu)
            results[name][1].append(wall)
    report([(name, seconds) + results[name] for name, seconds, _ in scenarios],
           runs, before)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("what", choices=["start", "tcp", "qemu"])
    parser.add_argument("--veltor")
    parser.add_argument("--image")
    parser.add_argument("--qemu-elf")
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--nm", default="arm-none-eabi-nm")
    parser.add_argument("--seconds", type=float, default=None)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if not 1 <= args.runs <= 99:
        parser.error("--runs wants 1 to 99")
    for needed in {"start": ["veltor"], "tcp": ["veltor"],
                   "qemu": ["veltor", "image", "qemu_elf"]}[args.what]:
        if getattr(args, needed) is None:
            parser.error("%s needs --%s" % (args.what, needed.replace("_", "-")))
    v = args.veltor
    if args.what == "start":
        measure([
            ("veltor --stop-at 0", 0,
             lambda: run_plain([v, "--stop-at", "0"])),
            ("veltor --no-rt --stop-at 3600 (an idle hour)", 3600,
             lambda: run_plain([v, "--no-rt", "--stop-at", "3600"])),
        ], args.runs)
    elif args.what == "tcp":
        s = args.seconds or 60
        measure([
            ("real mode on --uart0 tcp:0, requests back to back", s,
             lambda: run_tcp([v, "--uart0", "tcp:0", "--no-rt", "--stop-at", str(s)])),
        ], args.runs)
    else:
        s = args.seconds or 10
        tick = tick_symbol(args.nm, args.qemu_elf)
        measure([
            ("QEMU mps2-an385, -icount shift=5", s,
             lambda: run_qemu(args.qemu, args.qemu_elf, "shift=5", tick, s)),
            ("QEMU mps2-an385, -icount shift=auto", s,
             lambda: run_qemu(args.qemu, args.qemu_elf, "shift=auto", tick, s)),
            ("chip image on the emulated Cortex-M3 (--image)", s,
             lambda: run_plain([v, "--image", args.image, "--no-rt", "--stop-at", str(s)])),
            ("built-in firmware on the host CPU", s,
             lambda: run_plain([v, "--no-rt", "--stop-at", str(s)])),
        ], args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
