"""Debugger sessions on the chip image, with gdb-multiarch (and a bare
socket where gdb cannot misbehave enough) against the simulator's GDB
server, as a board user works through a probe:

  reset      connect, stop in trj_generateSetpoint, read globals, detach;
             the run goes on to its stop time
  board      the session of a board (extended-remote, monitor reset halt,
             load, break, continue): the kernel's tasks as threads, a
             blocked task's backtrace, a write watchpoint, a fifth
             watchpoint refused, a reset back to ResetISR with the board at
             power-on, load and run to the end, reported as the program's
  peripheral a read of an address no model answers, then continue: the run
             stays controllable and ends at its stop time
  fault      a jump to unmapped memory: shown as SIGSEGV at the fault, then
             the program's end by that signal
  flood      bytes that are not packets streamed while the firmware runs:
             virtual time goes on to the stop time
  signal     SIGTERM to the simulator while the debugger waits: the
             debugger is told the program ended by a signal
  reset_input  `monitor reset halt` after the link's input has started the
             trajectory: the input file is fed again from its start, with
             its times counted from the reset, so the console after the
             reset is the whole console of a run that never reset; a
             scenario's steps run again the same way (and it passes after
             the reset), and a check's time-out too; --gdb without --image
             is refused
  watch_time write watchpoints hit and continued (on the kernel's tick
             count, incremented in the middle of a block, and on stt_line)
             and breakpoints, and single steps: each tick counted once, a
             tick apart; the run's time, instruction count, statistics and
             console those of the run without a debugger
"""
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile

VELTOR = os.environ["VELTOR"]
IMAGE = os.environ["VELTOR_IMAGE"]
GDB = os.environ.get("GDB", "gdb-multiarch")
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "gdb")
TASKS = {"BlinkLed", "Controller", "NCProcessin", "CommPIC", "IDLE"}
# The kernel's tick (configTICK_RATE_HZ of the image).
TICK_S = 0.001
# Only bounds a run that hangs; no result depends on it.
HANG_GUARD_S = 300


def symbol(name):
    out = subprocess.run(["arm-none-eabi-nm", IMAGE], capture_output=True, text=True,
                         check=True).stdout
    return int(re.search(r"^([0-9a-f]+) \w %s$" % re.escape(name), out, re.M).group(1), 16)


class Simulator:
    """The image on the simulator behind its GDB server on a free port."""

    def __init__(self, *options, cwd=None):
        self.proc = subprocess.Popen(
            [VELTOR, "--image", IMAGE, "--gdb", "0"] + list(options),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, cwd=cwd)
        self.port = None
        for line in self.proc.stderr:
            m = re.match(r"gdb: 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = m.group(1)
                break
        assert self.port, "the simulator did not say where its debugger port is"

    def finish(self):
        out, err = self.proc.communicate(timeout=HANG_GUARD_S)
        return self.proc.returncode, out, err

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def gdb(port, commands, source_tasks=True):
    """gdb-multiarch in batch mode on the image; a command that fails does
    not end the session."""
    args = [GDB, "-nx", "-batch"]
    if source_tasks:
        args += ["-x", os.path.join(TOOLS, "veltor.py")]
    args += ["-ex", "target extended-remote 127.0.0.1:" + port]
    for c in commands:
        args += ["-ex", c]
    run = subprocess.run(args + [IMAGE], capture_output=True, text=True,
                         timeout=HANG_GUARD_S, stdin=subprocess.DEVNULL)
    out = run.stdout + run.stderr
    print(out)
    return out


class Rsp:
    """The debugger's side of the remote protocol on a bare socket."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", int(port)))
        self.sock.settimeout(HANG_GUARD_S)
        self.buf = b""

    def send(self, body):
        data = body.encode()
        self.sock.sendall(b"$%s#%02x" % (data, sum(data) & 0xFF))

    def reply(self):
        """The next packet's body (acknowledged)."""
        while True:
            start = self.buf.find(b"$")
            end = self.buf.find(b"#", start + 1) if start >= 0 else -1
            if start >= 0 and end >= 0 and len(self.buf) >= end + 3:
                body = self.buf[start + 1:end]
                self.buf = self.buf[end + 3:]
                self.sock.sendall(b"+")
                return body.decode()
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.buf += chunk


def check(condition, what, out=""):
    if not condition:
        raise AssertionError(what + ("\n" + out if out else ""))


def case_reset():
    sim = Simulator("--no-rt", "--stop-at", "3")
    try:
        out = gdb(sim.port, [
            "print/x $pc",
            "print SystemFrequency",
            "break trj_generateSetpoint",
            "continue",
            "print/x $pc",
            "print stt_line",
            "print SystemFrequency",
            "continue",
            "print stt_line",
            "detach",
        ], source_tasks=False)
        values = dict(re.findall(r"^\$(\d+) = (.*)$", out, re.M))
        generate = out.split("Breakpoint 1 at ")[1].split(":")[0]
        # Halted at reset: the first instruction of the reset handler; the
        # initialised data is not copied into SRAM yet.
        check(int(values["1"], 16) == symbol("ResetISR"), "not at reset", out)
        check(values["2"] == "0", "data before the copy", out)
        check(out.count("hit Breakpoint 1, trj_generateSetpoint") == 2, "two stops", out)
        check(int(values["3"], 16) == int(generate, 16), "stop address", out)
        check(values["4"] == "0" and values["6"] == "0", "stt_line", out)
        check(values["5"] == "72000000", "SystemFrequency", out)
        check("detached" in out, "detach", out)
        status, console, err = sim.finish()
        check(status == 0, "simulator status %d" % status, err)
        check(console.startswith("nao apague esta linha\nHardware setup completed.\n"),
              "console", console)
    finally:
        sim.close()


def case_board():
    with tempfile.NamedTemporaryFile("wb", suffix=".txt", delete=False) as f:
        f.write(b":010600000118\r\n")
        start = f.name
    sim = Simulator("--no-rt", "--stop-at", "3", "--input", start)
    try:
        out = gdb(sim.port, [
            # As on the board through OpenOCD.
            "monitor reset halt",
            "load",
            "break trj_generateSetpoint",
            "continue",
            "info threads",
            # A blocked task, by its name.
            "python import re; found = gdb.execute('thread find BlinkLed', to_string=True); "
            "gdb.execute('thread ' + re.search(r'Thread (\\d+) has', found).group(1))",
            "echo <blocked>\\n",
            "bt",
            "echo </blocked>\\n",
            "echo <all>\\n",
            "thread apply all bt",
            "echo </all>\\n",
            "thread 1",
            "delete",
            "watch stt_line",
            "continue",
            "delete",
            "watch stt_line",
            "watch trj_status",
            "watch SystemFrequency",
            "watch *(int *) 0x2007C000",
            "watch *(int *) 0x2007C004",
            "continue",
            "delete",
            "print/x *(unsigned *) 0x400FC10C",
            "monitor reset halt",
            "maintenance flush register-cache",
            "print/x $pc",
            "print/x *(unsigned *) 0x400FC10C",
            "monitor time",
            "load",
            "continue",
        ])
        # monitor reset halt, load.
        check("reset: the board at power-on, the CPU at 0x%08x (ResetISR), halted"
              % symbol("ResetISR") in out, "monitor reset halt", out)
        check(out.count("Loading section .text") == 2, "load", out)
        check("hit Breakpoint 1, trj_generateSetpoint" in out, "breakpoint", out)
        # The five tasks, with their names and states.
        rows = re.findall(r"^\*? +(\d+) +Thread \w+ \((\w+), (running|ready|blocked), "
                          r"priority \d+\)", out, re.M)
        check({r[1] for r in rows} == TASKS and len(rows) == 5, "tasks %s" % rows, out)
        states = {r[1]: r[2] for r in rows}
        check(states["NCProcessin"] == "running" and states["BlinkLed"] == "blocked",
              "states %s" % states, out)
        # The blocked task's backtrace ends at its function.
        blocked = out.split("<blocked>")[1].split("</blocked>")[0]
        frames = re.findall(r"^#\d+ .*", blocked, re.M)
        check(frames and "vTaskDelay" in frames[0] and "taskBlinkLed" in frames[-1],
              "blocked task's frames %s" % frames, out)
        # Every task's ends at its own function.
        entries = {"BlinkLed": "taskBlinkLed", "Controller": "taskController",
                   "NCProcessin": "taskNCProcessing", "CommPIC": "taskCommPIC",
                   "IDLE": "idleTaskBody"}
        for block in out.split("<all>")[1].split("</all>")[0].split("\nThread ")[1:]:
            name = re.match(r"\d+ \(Thread \w+ \((\w+)", block).group(1)
            last = re.findall(r"^#\d+ .*", block, re.M)[-1]
            check(entries[name] in last, "%s's backtrace ends at %s" % (name, last), out)
        # The trajectory's first line written, with its values.
        check(re.search(r"Hardware watchpoint 2: stt_line\s+Old value = 0\s+New value = 1",
                        out), "watchpoint on stt_line", out)
        # Four comparators: the fifth is refused when the CPU resumes.
        check("Could not insert hardware watchpoint 7" in out or
              "Could not insert hardware breakpoints" in out, "fifth watchpoint", out)
        values = dict(re.findall(r"^\$(\d+) = (.*)$", out, re.M))
        check(values["1"] == "0x1", "CLKSRCSEL after start-up %s" % values, out)
        check(int(values["2"], 16) == symbol("ResetISR"), "pc after reset", out)
        check(values["3"] == "0x0", "CLKSRCSEL after reset", out)
        check("virtual time 0.000000000000 s, 0 instructions" in out, "time after reset", out)
        check("[Inferior 1 (Remote target) exited normally]" in out, "the end", out)
        status, console, err = sim.finish()
        check(status == 0, "simulator status %d" % status, err)
        # Two starts of the image: at power-on, and after the reset.
        check(console.count("nao apague esta linha\n") == 2, "two starts", console)
    finally:
        sim.close()
        os.unlink(start)


def case_peripheral():
    sim = Simulator("--no-rt", "--stop-at", "3")
    try:
        out = gdb(sim.port, [
            "x/4x 0x40000000",
            "set *(int *) 0x40000000 = 1",
            "monitor time",
            "continue",
        ])
        # The read and the write are refused, and nothing else changes.
        check(out.count("Cannot access memory at address 0x40000000") == 2, "refused", out)
        check("virtual time 0.000000000000 s, 0 instructions" in out, "time", out)
        # The run ends at its stop time, told to the debugger.
        check("[Inferior 1 (Remote target) exited normally]" in out, "the end", out)
        status, console, err = sim.finish()
        check(status == 0, "simulator status %d" % status, err)
        check("LED2 (P0.22) on" in err.split("[sim   2.")[-1], "ran to the stop time", err)
    finally:
        sim.close()


def case_fault():
    sim = Simulator("--no-rt", "--stop-at", "3")
    try:
        out = gdb(sim.port, [
            "break trj_generateSetpoint",
            "continue",
            "delete",
            "set var $pc = 0x60000000",
            "continue",
            "bt",
            "continue",
        ])
        check("received signal SIGSEGV" in out, "the fault shown as a stop", out)
        check(re.search(r"^#\d+ +0x60000000 in", out, re.M), "the faulting address in bt", out)
        check("Program terminated with signal SIGSEGV" in out, "the end", out)
        status, _, err = sim.finish()
        check(status == 3, "simulator status %d" % status, err)
        check("firmware stopped in HardFault_Handler" in err, "the simulator's message", err)
    finally:
        sim.close()


def case_flood():
    sim = Simulator("--no-rt", "--stop-at", "3")
    try:
        rsp = Rsp(sim.port)
        rsp.send("c")
        # Noise until the run ends: it must reach its stop time.
        rsp.sock.setblocking(False)
        noise = b"n" * 65536
        sent = 0
        ended = None
        sending = True
        while ended is None:
            if sending:
                try:
                    sent += rsp.sock.send(noise)
                except BlockingIOError:
                    pass
                except (BrokenPipeError, ConnectionResetError):
                    sending = False
            try:
                chunk = rsp.sock.recv(4096)
                if not chunk:
                    break
                rsp.buf += chunk
                if b"$W00#" in rsp.buf:
                    ended = True
            except BlockingIOError:
                pass
            except ConnectionResetError:
                break
        print("sent %d bytes of noise" % sent)
        check(ended, "no exit reply")
        status, _, err = sim.finish()
        check(status == 0, "simulator status %d" % status, err)
    finally:
        sim.close()


def case_signal():
    sim = Simulator("--no-rt")  # no stop time
    try:
        rsp = Rsp(sim.port)
        rsp.send("c")
        # Acknowledged: the server has the packet, and the CPU runs.
        check(rsp.sock.recv(1) == b"+", "no acknowledgement")
        sim.proc.send_signal(signal.SIGTERM)
        reply = rsp.reply()
        check(reply == "X02", "reply %r" % reply)
        status, _, err = sim.finish()
        check(status == 0, "simulator status %d" % status, err)
    finally:
        sim.close()


def case_check_end():
    """A run its checks end is told to gdb as the program's exit, with the
    simulator's own status; a signal's end stays a signal."""
    rows = [
        (["--expect-text", "Hardware setup completed."], "W00", 0),
        (["--fail-text", "Hardware setup completed."], "W04", 4),
        (["--expect-text", "never printed", "--timeout", "0.2"], "W04", 4),
    ]
    for options, want, want_status in rows:
        sim = Simulator("--no-rt", *options)
        try:
            rsp = Rsp(sim.port)
            rsp.send("c")
            reply = rsp.reply()
            check(reply == want, "%s: reply %r, want %r" % (options, reply, want))
            status, _, err = sim.finish()
            check(status == want_status, "%s: status %d" % (options, status), err)
        finally:
            sim.close()


def case_watch_time():
    """A halt for a watchpoint or a breakpoint changes nothing of the run."""
    with tempfile.TemporaryDirectory() as tmp:
        start = os.path.join(tmp, "start.txt")
        with open(start, "wb") as f:
            f.write(b":010600000118\r\n")
        common = ["--no-rt", "--stop-at", "3", "--input", start]

        def outputs(name):
            return ["--stats-json", os.path.join(tmp, name + ".json"),
                    "--console", os.path.join(tmp, name + ".txt")]

        def read(name):
            with open(os.path.join(tmp, name), "rb") as f:
                return f.read()

        # Without a debugger.
        alone = subprocess.run([VELTOR, "--image", IMAGE] + common + outputs("alone"),
                               capture_output=True, text=True, timeout=HANG_GUARD_S,
                               stdin=subprocess.DEVNULL)
        check(alone.returncode == 0, "run without a debugger", alone.stderr)
        # The fixed point: the first setpoint of line 5.
        at_line5 = ["break trj_generateSetpoint if stt_line == 5", "continue",
                    "monitor time", "delete", "continue"]
        tick = "'rtos::(anonymous namespace)::tickCount'"
        sessions = {
            "breakpoint": at_line5,
            "watch": ["watch " + tick] + ["continue", "monitor time"] * 3 +
                     ["delete", "watch stt_line", "continue", "continue", "delete"] +
                     at_line5,
        }
        times = {}
        for name, commands in sessions.items():
            sim = Simulator(*(common + outputs(name)))
            try:
                out = gdb(sim.port, commands, source_tasks=False)
                status, _, err = sim.finish()
                check(status == 0, "simulator status %d" % status, err)
            finally:
                sim.close()
            check("[Inferior 1 (Remote target) exited normally]" in out, "the end", out)
            times[name] = re.findall(r"^virtual time .*$", out, re.M)
            if name == "watch":
                # Each tick counted once: the count goes up by one at each
                # hit, and the hits are a tick apart.
                changes = re.findall(r"Old value = (\d+)\s+New value = (\d+)", out)
                check(changes[:3] == [("0", "1"), ("1", "2"), ("2", "3")] and
                      changes[3:] == [("0", "1"), ("1", "2")], "values %s" % changes, out)
                ticks = [float(re.match(r"virtual time ([\d.]+) s", t).group(1))
                         for t in times[name][:3]]
                for a, b in zip(ticks, ticks[1:]):
                    check(abs((b - a) - TICK_S) < TICK_S / 10,
                          "hits %.9f and %.9f s are not a tick apart" % (a, b), out)
            # The same run as without a debugger, to the picosecond.
            check(read(name + ".json") == read("alone.json"),
                  "statistics of the %s session differ from the run without a debugger"
                  % name, read(name + ".json").decode())
            check(read(name + ".txt") == read("alone.txt"),
                  "console of the %s session" % name, read(name + ".txt").decode())
        # Single steps (a bare `s`, which gdb does not send) through the
        # kernel's tick, across blocks and branches, then on to the end.
        sim = Simulator(*(common + outputs("steps")))
        try:
            rsp = Rsp(sim.port)
            tick_function = symbol("xTaskIncrementTick")
            for packet in ("Z1,%x,2" % tick_function, "c", "z1,%x,2" % tick_function):
                rsp.send(packet)
                check(rsp.reply() in ("OK", "T05thread:1;"), "reply to " + packet)
            for _ in range(40):
                rsp.send("s")
                check(rsp.reply().startswith("T05"), "a step")
            rsp.send("c")
            check(rsp.reply() == "W00", "the end")
            status, _, err = sim.finish()
            check(status == 0, "simulator status %d" % status, err)
        finally:
            sim.close()
        # The timeline does not watch a stepped instruction for a change of
        # the interrupt mask (it looks at whole blocks): the longest masked
        # time is left out.
        def unmasked(name):
            figures = json.loads(read(name))
            return {k: v for k, v in figures.items() if not k.startswith("longest_masked")}
        check(unmasked("steps.json") == unmasked("alone.json"),
              "statistics of the stepping session differ from the run without a debugger",
              read("steps.json").decode())
        # At the fixed point: the same time and instruction count.
        check(len(times["breakpoint"]) == 1 and len(times["watch"]) == 4 and
              times["watch"][3] == times["breakpoint"][0],
              "time at line 5: %s" % times)


def case_reset_input():
    """A probe's reset does not unplug the PC on the line."""
    with tempfile.TemporaryDirectory() as tmp:
        start = os.path.join(tmp, "start.txt")
        with open(start, "wb") as f:
            f.write(b":010600000118\r\n")
        scenario = os.path.join(tmp, "start.yaml")
        with open(scenario, "w") as f:
            f.write("steps:\n"
                    "  - delay: 100ms\n"
                    "  - write-serial: \":010600000118\\r\\n\"\n"
                    "  - wait-console: \"CurrLine 3\"\n")

        def console(name):
            with open(os.path.join(tmp, name), "rb") as f:
                return f.read().decode()

        # The input file; a scenario (which passes, and so ends the run, at
        # "CurrLine 3"); a check whose time-out (counted from the reset
        # too) comes first.
        variants = [(["--input", start], 0),
                    (["--scenario", scenario], 0),
                    (["--input", start, "--expect-text", "CurrLine 9", "--timeout", "1.2"], 4)]
        for inputs, expected in variants:
            common = ["--no-rt", "--stop-at", "1.5"] + inputs
            alone = subprocess.run(
                [VELTOR, "--image", IMAGE, "--console", os.path.join(tmp, "alone.txt")] +
                common, capture_output=True, text=True, timeout=HANG_GUARD_S,
                stdin=subprocess.DEVNULL)
            check(alone.returncode == expected, "run without a debugger", alone.stderr)
            sim = Simulator(*(common + ["--console", os.path.join(tmp, "reset.txt")]))
            try:
                out = gdb(sim.port, [
                    # Well past the input: the trajectory runs.
                    "break trj_generateSetpoint if stt_line == 3",
                    "continue",
                    "delete",
                    "monitor reset halt",
                    "monitor time",
                    "continue",
                ], source_tasks=False)
                status, _, err = sim.finish()
            finally:
                sim.close()
            check(status == expected, "simulator status %d" % status, err)
            check("virtual time 0.000000000000 s, 0 instructions" in out, "time after reset",
                  out)
            check("[Inferior 1 (Remote target) exited normally]" in out or
                  len(inputs) > 2 or inputs[0] == "--scenario", "the end", out)
            if expected != 0:
                failure = [l for l in alone.stderr.splitlines() if "--timeout" in l]
                check(failure and failure[0] in err, "the time-out's failure %s" % failure,
                      err)
            once, twice = console("alone.txt"), console("reset.txt")
            check("start program" in once and "CurrLine 3" in once,
                  "the input starts the trajectory", once)
            # Up to the reset: the run's console so far, the trajectory
            # started; after it, the whole run again, to its stop time
            # counted from the reset.
            before = twice[:len(twice) - len(once)]
            check(twice.endswith(once) and once.startswith(before) and
                  "start program" in before and "CurrLine 2" in before,
                  "console with a reset %s\nwithout %s" % (inputs, once), twice)
    # The built-in firmware's CPU has no debugger to reset it.
    host = subprocess.run([VELTOR, "--gdb", "0", "--no-rt", "--stop-at", "0.1"],
                          capture_output=True, text=True, timeout=HANG_GUARD_S,
                          stdin=subprocess.DEVNULL)
    check(host.returncode == 2 and "--gdb and --no-semihosting need --image" in host.stderr,
          "--gdb without --image: status %d" % host.returncode, host.stderr)


def case_reset_outputs():
    """After a debugger's reset the waveforms, the trace and the statistics
    describe the run from the reset: the same files as a run that never
    reset."""
    with tempfile.TemporaryDirectory() as tmp:
        start = os.path.join(tmp, "start.txt")
        with open(start, "wb") as f:
            f.write(b":010600000118\r\n")

        # The same file names, each run in its own folder (the dump's name
        # is written in its translate files).
        outputs = ["--vcd", "run.vcd", "--trace", "run.json", "--stats-json", "run.stats.json"]
        for name in ("alone", "reset"):
            os.mkdir(os.path.join(tmp, name))

        def read(name):
            found = {}
            for suffix in (".vcd", ".vcd.tasks", ".vcd.exceptions", ".json", ".stats.json"):
                with open(os.path.join(tmp, name, "run" + suffix), "rb") as f:
                    found[suffix] = f.read()
            return found

        common = ["--no-rt", "--stop-at", "1.5", "--input", start]
        alone = subprocess.run([VELTOR, "--image", IMAGE] + common + outputs,
                               capture_output=True, text=True, timeout=HANG_GUARD_S,
                               stdin=subprocess.DEVNULL, cwd=os.path.join(tmp, "alone"))
        check(alone.returncode == 0, "run without a debugger", alone.stderr)
        sim = Simulator(*(common + outputs), cwd=os.path.join(tmp, "reset"))
        try:
            out = gdb(sim.port, ["break trj_generateSetpoint if stt_line == 3", "continue",
                                 "delete", "monitor reset halt", "continue"],
                      source_tasks=False)
            status, _, err = sim.finish()
        finally:
            sim.close()
        check(status == 0, "simulator status %d" % status, err)
        check("[Inferior 1 (Remote target) exited normally]" in out, "the end", out)
        once, again = read("alone"), read("reset")
        for suffix in once:
            check(once[suffix] == again[suffix], "%s differs after a reset" % suffix)
        json.loads(again[".json"])
        json.loads(again[".stats.json"])
    # Waveforms that cannot be written again from their start (not a
    # regular file) end the run at the reset, saying so.
    sim = Simulator("--no-rt", "--stop-at", "1", "--vcd", "/dev/null")
    try:
        out = gdb(sim.port, ["break vTaskStartScheduler", "continue", "monitor reset halt",
                             "continue"], source_tasks=False)
        status, _, err = sim.finish()
    finally:
        sim.close()
    check(status == 1 and "cannot write /dev/null again from its start after a reset" in err,
          "simulator status %d" % status, err)
    check("exited with code 01" in out, "the end", out)


def case_memory():
    """Steps, a breakpoint's resume and a watchpoint make unicorn translate
    again; its own flush would make the simulator resident in a gigabyte
    (its whole code buffer) and stall a quarter of a second each time."""
    tick_count = symbol("_ZN4rtos12_GLOBAL__N_19tickCountE")
    sim = Simulator("--no-rt", "--stop-at", "1")
    try:
        out = gdb(sim.port, ["stepi", "stepi", "break vTaskStartScheduler", "continue",
                             "delete", "watch *(unsigned *)0x%x" % tick_count, "continue", "delete", "stepi",
                             "continue"], source_tasks=False)
        status, _, err = sim.finish()
    finally:
        sim.close()
    check(status == 0, "simulator status %d" % status, err)
    check("Hardware watchpoint 2" in out and "New value = 1" in out, "the watchpoint", out)
    check("[Inferior 1 (Remote target) exited normally]" in out, "the end", out)
    # The largest child waited for so far: this simulator, gdb, and every
    # simulator of the cases before.
    peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    check(peak_mb < 300, "a process of the session was resident in %d MB" % peak_mb)


CASES = {"reset": case_reset, "board": case_board, "peripheral": case_peripheral,
         "fault": case_fault, "flood": case_flood, "signal": case_signal,
         "check_end": case_check_end, "reset_outputs": case_reset_outputs,
         "memory": case_memory,
         "reset_input": case_reset_input, "watch_time": case_watch_time}


def main():
    names = sys.argv[1:] or list(CASES)
    for name in names:
        print("== %s" % name)
        CASES[name]()
        print("ok: %s" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
