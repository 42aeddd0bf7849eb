#!/usr/bin/env python3
"""Stops inside an IT block on `veltor --image --gdb`, the scenario
it_stops: a breakpoint on the second and on the fourth instruction of an
`itete eq` block halts exactly there, before the instruction, with the IT
state of the instructions left (ARMv7-M A7.3.3 ITSTATE, ITAdvance()) and
the registers of the instructions before it; single steps from there halt
at each instruction in turn. Then gdb-multiarch steps through the block
with `stepi` as a user does. Continued, each session prints the run's
output without a debugger.

  it_stops_test.py --veltor V --gcc G [--gdb GDB]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_arch  # noqa: E402
from step_test import HANG_GUARD_S, Remote, symbol  # noqa: E402

LABELS = ["it_at", "it_1", "it_2", "it_3", "it_4", "it_after"]


def it_state(xpsr):
    """EPSR's IT bits as the 8-bit ITSTATE: IT[7:2] at 15:10, IT[1:0] at 26:25."""
    return ((xpsr >> 8) & 0xFC) | ((xpsr >> 25) & 3)


def it_states(it_halfword):
    """ITSTATE before each instruction of the block, from the IT encoding
    (firstcond, mask) by ITAdvance(), independent of either CPU model."""
    state = it_halfword & 0xFF
    states = []
    while state & 0xF:
        states.append(state)
        state = 0 if state & 7 == 0 else (state & 0xE0) | ((state << 1) & 0x1F)
    return states


def start(args, elf, extra=()):
    proc = subprocess.Popen([args.veltor, "--image", elf, "--no-rt", "--stop-at", "10",
                             "--gdb", "0"] + list(extra), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        m = re.match(r"gdb: 127\.0\.0\.1:(\d+)", line)
        if m:
            return proc, int(m.group(1))
    proc.kill()
    raise AssertionError("no debugger port")


def finish(proc):
    out, _ = proc.communicate(timeout=HANG_GUARD_S)
    return out


def check_stop(remote, at, state, regs, where):
    pc = remote.register(15)
    xpsr = remote.register(16)
    got = {r: remote.register(r) for r in regs}
    assert pc == at, "%s: halted at %#x, not %#x" % (where, pc, at)
    assert it_state(xpsr) == state, "%s: ITSTATE %#04x, want %#04x (xpsr %#x)" % (
        where, it_state(xpsr), state, xpsr)
    assert got == regs, "%s: registers %s, want %s" % (where, got, regs)


def raw_session(args, elf, addr, states, plain):
    proc, port = start(args, elf)
    try:
        remote = Remote(port)
        # First call, eq: stopped before it_2 (the second instruction), r1
        # already incremented by it_1, nothing else.
        assert remote.command("Z0,%x,2" % addr["it_2"]) == "OK"
        reply = remote.command("c")
        assert reply.startswith(("S05", "T05")), reply
        check_stop(remote, addr["it_2"], states[1], {0: 1, 1: 1, 2: 0}, "breakpoint it_2, eq")
        # Steps: one instruction each, the IT state advancing.
        remote.command("s")
        check_stop(remote, addr["it_3"], states[2], {1: 1, 2: 0}, "step to it_3, eq")
        remote.command("s")
        check_stop(remote, addr["it_4"], states[3], {1: 1, 2: 0x14}, "step to it_4, eq")
        remote.command("s")
        check_stop(remote, addr["it_after"], 0, {1: 1, 2: 0x14}, "step out, eq")
        # A branch ends a step at its target: the return to the caller.
        remote.command("s")
        check_stop(remote, addr["it_after"] + 2, 0, {0: 0x15}, "step to the return")
        back = remote.register(14) & ~1
        remote.command("s")
        check_stop(remote, back, 0, {0: 0x15}, "step over the return")
        # Second call, ne: the breakpoint again (continued from elsewhere),
        # then a breakpoint on the last instruction, continued from one
        # inside the block.
        assert remote.command("Z0,%x,2" % addr["it_4"]) == "OK"
        reply = remote.command("c")
        assert reply.startswith(("S05", "T05")), reply
        check_stop(remote, addr["it_2"], states[1], {0: 0, 1: 0, 2: 0}, "breakpoint it_2, ne")
        reply = remote.command("c")
        assert reply.startswith(("S05", "T05")), reply
        check_stop(remote, addr["it_4"], states[3], {1: 2, 2: 0}, "breakpoint it_4, ne")
        assert remote.command("z0,%x,2" % addr["it_2"]) == "OK"
        assert remote.command("z0,%x,2" % addr["it_4"]) == "OK"
        remote.command("c")  # to the end: told as the program's exit
        remote.sock.close()
        out = finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert out == plain, "run with breakpoints:\n%s\nrun through:\n%s" % (out, plain)


def gdb_session(args, elf, addr, states, plain):
    proc, port = start(args, elf)
    try:
        commands = ["set confirm off", "set pagination off",
                    "target remote 127.0.0.1:%d" % port,
                    "break *0x%x" % addr["it_at"], "continue"]
        for _ in range(5):
            commands += ["stepi", 'printf "AT %x %x %x %x\\n", $pc, $xpsr, $r1, $r2']
        commands += ["delete", "continue"]
        cmd = [args.gdb, "-nx", "-batch", elf]
        for c in commands:
            cmd += ["-ex", c]
        run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=HANG_GUARD_S)
        out = finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    stops = [tuple(int(v, 16) for v in m.groups())
             for m in re.finditer(r"^AT (\w+) (\w+) (\w+) (\w+)$", run.stdout, re.M)]
    want_pcs = [addr[n] for n in LABELS[1:]]
    assert [s[0] for s in stops] == want_pcs, "gdb stepped to %s, not %s\n%s%s" % (
        [hex(s[0]) for s in stops], [hex(p) for p in want_pcs], run.stdout, run.stderr)
    assert [it_state(s[1]) for s in stops] == states + [0], [hex(s[1]) for s in stops]
    # eq: it_1 and it_3 run, it_2 and it_4 do not.
    assert [(s[2], s[3]) for s in stops] == [(0, 0), (1, 0), (1, 0), (1, 0x14), (1, 0x14)], stops
    assert out == plain, "run stepped by gdb:\n%s\nrun through:\n%s" % (out, plain)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--veltor", required=True)
    parser.add_argument("--gcc", default="arm-none-eabi-gcc")
    parser.add_argument("--gdb")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as d:
        elf = run_arch.build(args, os.path.join(HERE, "scenarios", "it_stops.c"), "lpc1768", d)
        addr = {n: symbol(elf, n) for n in LABELS}
        it_halfword = int(subprocess.run(
            ["arm-none-eabi-objdump", "-d", "--start-address=0x%x" % addr["it_at"],
             "--stop-address=0x%x" % (addr["it_at"] + 2), elf],
            capture_output=True, text=True, check=True).stdout.split("\n")[-2].split()[1], 16)
        states = it_states(it_halfword)
        assert len(states) == 4 and states[0] == 0x0B, [hex(s) for s in states]
        plain = subprocess.run([args.veltor, "--image", elf, "--no-rt", "--stop-at", "10"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=HANG_GUARD_S).stdout
        assert "M it eq v=00000015\n" in plain and "M it ne v=0000002a\n" in plain, plain
        raw_session(args, elf, addr, states, plain)
        if args.gdb:
            gdb_session(args, elf, addr, states, plain)
    return 0


if __name__ == "__main__":
    sys.exit(main())
