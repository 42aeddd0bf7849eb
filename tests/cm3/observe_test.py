"""Seeing inside a run, on both CPUs: the timeline in the waveform dump
(read back with a VCD reader of its own, written here from the format's
definition), the trace file (read with Python's json module), the run
statistics (against the characters on UART0's wires and against
veltor-tasks in gdb) and the chip image's line coverage (lcov tracefiles
merged with lcov and rendered with genhtml). None of these options may
change the console, the exit status or the waveforms of a run."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

VELTOR = os.environ["VELTOR"]
IMAGE = os.environ["VELTOR_IMAGE"]
IMAGE_REAL = os.environ["VELTOR_IMAGE_REAL"]
LINK_MODE = os.environ.get("VELTOR_LINK_MODE", "DEVELOPMENT")
GDB = shutil.which("gdb-multiarch")
LCOV = shutil.which("lcov")
GENHTML = shutil.which("genhtml")
VCD2FST = shutil.which("vcd2fst")
FST2VCD = shutil.which("fst2vcd")
SOURCE = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))

START = b":010600000118\r\n"
PS_PER_US = 1_000_000
NS_PER_MS = 1_000_000

# The kernel keeps a task's name cut to 11 characters.
TASKS = {"Controller", "NCProcessin", "CommPIC", "BlinkLed", "IDLE"}
PENDSV, SYSTICK, UART0 = 14, 15, 16 + 5


def run(args, tmp, name):
    console = os.path.join(tmp, name + ".console")
    p = subprocess.run([VELTOR, "--no-rt", "--console", console] + args,
                       stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=600)
    text = read(console) if os.path.exists(console) else b""
    return p.returncode, text, p.stderr.decode(errors="replace")


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


# ---- A VCD reader ----------------------------------------------------------

class Vcd:
    """Signals by name: the initial value and the changes as (ns, value)."""

    def __init__(self, text):
        self.names = {}   # id -> name
        self.width = {}   # name -> bits
        self.initial = {}
        self.changes = {}
        self.last = 0
        tokens = text.split()
        i = 0
        t = None
        in_dumpvars = False
        while i < len(tokens):
            tok = tokens[i]
            if tok == "$var":
                kind, width, ident, name = tokens[i + 1:i + 5]
                assert tokens[i + 5] == "$end", tokens[i:i + 6]
                self.names[ident] = name
                self.width[name] = int(width)
                self.changes[name] = []
                i += 6
                continue
            if tok in ("$version", "$comment", "$timescale", "$scope",
                       "$upscope", "$enddefinitions", "$date"):
                while tokens[i] != "$end":
                    i += 1
                i += 1
                continue
            if tok == "$dumpvars":
                in_dumpvars = True
            elif tok == "$end":
                in_dumpvars = False
            elif tok.startswith("#"):
                t = int(tok[1:])
                assert t >= self.last, (t, self.last)
                self.last = t
            elif tok[0] in "bBrR":
                value = (int(tok[1:], 2) if tok[0] in "bB"
                         else float(tok[1:]))
                self.put(in_dumpvars, t, tokens[i + 1], value)
                i += 1
            elif tok[0] in "01xz":
                self.put(in_dumpvars, t, tok[1:],
                         int(tok[0]) if tok[0] in "01" else None)
            i += 1

    def put(self, initial, t, ident, value):
        name = self.names[ident]
        if initial:
            self.initial[name] = value
        else:
            self.changes[name].append((t, value))

    def value_before(self, name, t):
        """The value of `name` just before time t (changes at t excluded)."""
        v = self.initial[name]
        for when, value in self.changes[name]:
            if when >= t:
                break
            v = value
        return v


def translate(path):
    names = {}
    for line in read(path, "r").splitlines():
        if line.startswith("#") or not line.strip():
            continue
        number, name = line.split(" ", 1)
        names[int(number)] = name
    return names


def frames(changes, bit_ns):
    """Characters on a UART line (8N1, idle high) from its level changes."""
    count = 0
    busy_until = -1
    for t, v in changes:
        if v == 0 and t >= busy_until:
            count += 1
            busy_until = t + int(9.5 * bit_ns)
    return count


def scenario(path, requests):
    lines = ["name: a request every 100 ms", "steps:"]
    for _ in range(requests):
        lines += ["  - delay: 100ms",
                  "  - modbus-read: {register: 3, expect: 0}"]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


# ---- The start-and-trajectory run on the emulated CPU ----------------------

class StartRunOnTheImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="observe_")
        start = os.path.join(cls.tmp, "start.txt")
        with open(start, "wb") as f:
            f.write(START)
        cls.vcd_path = os.path.join(cls.tmp, "run.vcd")
        cls.trace_path = os.path.join(cls.tmp, "run.json")
        cls.rc, cls.console, cls.err = run(
            ["--image", IMAGE, "--stop-at", "3", "--input", start,
             "--vcd", cls.vcd_path, "--trace", cls.trace_path],
            cls.tmp, "start")
        cls.vcd = Vcd(read(cls.vcd_path, "r"))
        cls.tasks = translate(cls.vcd_path + ".tasks")
        with open(cls.trace_path) as f:
            cls.trace = json.load(f)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_task_signal_switches_where_pendsv_returns(self):
        self.assertEqual(self.rc, 0, self.err)
        w = self.vcd
        self.assertEqual(w.width["task"], 32)
        self.assertEqual(w.initial["task"], 0)
        self.assertEqual(self.tasks[0], "(start-up)")
        seen = {self.tasks[v] for _, v in w.changes["task"]}
        self.assertEqual(seen, TASKS)
        exception_at = {}
        for t, v in w.changes["exception"]:
            exception_at.setdefault(t, []).append(v)
        # The first task starts from the kernel's SVC; every switch after
        # that is made by PendSV's handler and seen as it returns.
        switches = w.changes["task"][1:]
        self.assertGreater(len(switches), 50)
        for t, task in switches:
            self.assertEqual(w.value_before("exception", t), PENDSV,
                             (t, self.tasks[task]))
            self.assertIn(t, exception_at, (t, self.tasks[task]))
            self.assertNotEqual(exception_at[t][-1], PENDSV)

    def test_systick_every_millisecond(self):
        entries = [t for t, v in self.vcd.changes["exception"]
                   if v == SYSTICK]
        self.assertGreaterEqual(len(entries), 2990)
        gaps = [b - a for a, b in zip(entries, entries[1:])]
        # Each tick is taken when its wrap comes, or a little later while
        # the kernel masks interrupts; it never drifts.
        self.assertTrue(all(0.8 * NS_PER_MS < g < 1.2 * NS_PER_MS
                            for g in gaps), (min(gaps), max(gaps)))
        span = entries[-1] - entries[0]
        self.assertLess(abs(span - (len(entries) - 1) * NS_PER_MS),
                        0.2 * NS_PER_MS)

    def test_qcommpic_rises_and_falls_with_the_setpoints(self):
        levels = self.vcd.changes["qCommPIC"]
        rises = [t for t, v in levels if v > 0]
        handed = self.console.count(b"CurrLine ")
        self.assertGreater(handed, 3)
        self.assertEqual(len(rises), handed)
        self.assertEqual(levels[-1][1] if levels else 0, 0)
        # Nothing goes to the PIC link before the start request.
        starts = [t for t, v in self.vcd.changes["current_line"] if v > 0]
        self.assertLessEqual(rises[0], starts[0])
        self.assertGreater(rises[0], 100 * NS_PER_MS)

    @unittest.skipUnless(VCD2FST and FST2VCD, "gtkwave is not installed")
    def test_gtkwave_reads_the_same_timeline(self):
        # GTKWave's own reader: the dump converted to its FST format and
        # back shows the same values at the same instants.
        fst = os.path.join(self.tmp, "run.fst")
        back = os.path.join(self.tmp, "back.vcd")
        subprocess.run([VCD2FST, self.vcd_path, fst], check=True,
                       capture_output=True)
        subprocess.run([FST2VCD, fst, "-o", back], check=True,
                       capture_output=True)
        theirs = Vcd(read(back, "r"))

        def settled(w, name):
            out = {}
            for t, v in w.changes[name]:
                out[t] = v
            return out

        for name in ("task", "exception", "qCommPIC", "qCommDev",
                     "current_line", "P0_22"):
            self.assertEqual(theirs.initial[name], self.vcd.initial[name])
            self.assertEqual(settled(theirs, name), settled(self.vcd, name),
                             name)

    def test_trace_tasks_cover_the_run_without_overlap(self):
        events = self.trace["traceEvents"]
        slices = [e for e in events if e["ph"] == "X"]
        tasks = [e for e in slices if 100 <= e["tid"] < 1000]
        by_tid = {}
        for e in tasks:
            by_tid.setdefault(e["tid"], []).append(e)
        for tid, track in by_tid.items():
            track.sort(key=lambda e: e["ts"])
            for a, b in zip(track, track[1:]):
                self.assertLessEqual(a["ts"] + a["dur"], b["ts"] + 1e-6,
                                     (tid, a, b))
        # All of them together, the start-up included, are the run.
        run_us = self.vcd.last / 1000
        total = sum(e["dur"] for e in tasks)
        self.assertAlmostEqual(total, run_us, delta=1e-3)
        self.assertEqual({e["name"] for e in tasks}, TASKS | {"(start-up)"})
        # Console lines are instants.
        lines = [e["name"] for e in events if e.get("cat") == "console"]
        self.assertIn("Hardware setup completed.", lines)


# ---- Statistics under a request every 100 ms, real mode --------------------

class RequestsOnTheRealModeImage(unittest.TestCase):
    REQUESTS = 8

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="observe_real_")
        cls.scenario = os.path.join(cls.tmp, "requests.yaml")
        scenario(cls.scenario, cls.REQUESTS)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def run_requests(self, name, cpu_args):
        stats = os.path.join(self.tmp, name + ".stats.json")
        vcd = os.path.join(self.tmp, name + ".vcd")
        trace = os.path.join(self.tmp, name + ".trace.json")
        rc, console, err = run(
            cpu_args + ["--scenario", self.scenario, "--stats",
                        "--stats-json", stats, "--vcd", vcd,
                        "--trace", trace], self.tmp, name)
        self.assertEqual(rc, 0, err)
        self.assertIn("run statistics", err)
        with open(stats) as f:
            figures = json.load(f)
        with open(trace) as f:
            events = json.load(f)["traceEvents"]
        return figures, Vcd(read(vcd, "r")), events

    @staticmethod
    def uart0_count(figures):
        return sum(e["count"] for e in figures["exceptions"]
                   if e["number"] == UART0)

    def test_uart0_interrupts_are_the_characters_on_the_wires(self):
        figures, wave, events = self.run_requests(
            "image", ["--image", IMAGE_REAL])
        edges = [t for name in ("UART0_RXD", "UART0_TXD")
                 for t, _ in wave.changes[name]]
        # The narrowest pulse on either line is one bit.
        times = sorted(edges)
        bit = min(b - a for a, b in zip(times, times[1:]) if b > a)
        received = frames(wave.changes["UART0_RXD"], bit)
        sent = frames(wave.changes["UART0_TXD"], bit)
        self.assertGreaterEqual(received, self.REQUESTS * 10)
        self.assertGreaterEqual(sent, self.REQUESTS * 10)
        # One cause per entry: a received character, a transmitter
        # emptied; and the THRE interrupt the driver's set-up raises when
        # it enables it with the transmitter already empty.
        self.assertEqual(self.uart0_count(figures), received + sent + 1)
        # Every UART0 handler slice carries its latency.
        uart = [e for e in events if e["ph"] == "X" and e["tid"] == 1000 + UART0]
        self.assertEqual(len(uart), self.uart0_count(figures))
        for e in uart:
            self.assertIn("latency_us", e["args"])
            self.assertGreaterEqual(e["args"]["latency_us"], 0)
        # Where the time goes: the Controller polls the link without pause;
        # it and the idle task share the lowest priority, and the idle task
        # gives way at once while another task of its priority is ready.
        share = {t["name"]: t["time_ps"] / figures["run_ps"]
                 for t in figures["tasks"]}
        self.assertGreater(share["Controller"], 0.9)
        self.assertLess(share["IDLE"], 0.01)
        handlers = figures["handlers_ps"] / figures["run_ps"]
        self.assertAlmostEqual(sum(share.values()) + handlers, 1.0, places=6)
        self.assertGreater(figures["main_stack_bytes"], 64)
        self.assertGreater(figures["heap_lowest_free"], 0)
        # The kernel masks interrupts from the first task created to the
        # scheduler's start; the tasks' critical sections are far shorter.
        self.assertGreater(figures["longest_masked_since_start_ps"], 0)
        self.assertGreater(figures["longest_masked_ps"],
                           10 * figures["longest_masked_since_start_ps"])

    @unittest.skipUnless(LINK_MODE == "REAL",
                         "the host CPU's build carries the link on UART0 "
                         "only in real mode")
    def test_both_cpus_count_the_same_uart0_interrupts(self):
        image, _, _ = self.run_requests("image2", ["--image", IMAGE_REAL])
        host, _, _ = self.run_requests("host", [])
        self.assertEqual(self.uart0_count(host), self.uart0_count(image))
        self.assertEqual(host["cpu"], "host")
        self.assertIsNone(host["main_stack_bytes"])


# ---- Stacks against veltor-tasks -------------------------------------------

@unittest.skipUnless(GDB, "gdb-multiarch is not installed")
class StacksAgreeWithVeltorTasks(unittest.TestCase):
    def test_stack_words_never_used(self):
        tmp = tempfile.mkdtemp(prefix="observe_gdb_")
        try:
            stats = os.path.join(tmp, "stats.json")
            sim = subprocess.Popen(
                [VELTOR, "--image", IMAGE, "--no-rt", "--stop-at", "2.05",
                 "--gdb", "0", "--stats-json", stats],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE, text=True)
            try:
                port = None
                for line in sim.stderr:
                    m = re.match(r"gdb: 127\.0\.0\.1:(\d+)", line)
                    if m:
                        port = m.group(1)
                        break
                self.assertTrue(port)
                # The tenth generation step, at 2 s; the run then ends at
                # 2.05 s, in the same steady state.
                session = subprocess.run(
                    [GDB, "-nx", "-batch",
                     "-ex", "source " + os.path.join(SOURCE, "tools", "gdb",
                                                     "veltor.py"),
                     "-ex", "target remote 127.0.0.1:" + port,
                     "-ex", "break trj_generateSetpoint",
                     "-ex", "ignore 1 9",
                     "-ex", "continue",
                     "-ex", "veltor-tasks",
                     "-ex", "detach",
                     IMAGE],
                    capture_output=True, text=True, timeout=300)
                sim.stderr.read()
                sim.stderr.close()
                self.assertEqual(sim.wait(timeout=300), 0)
            finally:
                if sim.poll() is None:
                    sim.kill()
                    sim.wait()
            table = {}
            for line in session.stdout.splitlines():
                m = re.match(r"^(\S+)\s+(running|ready|blocked|suspended)"
                             r"\s+\d+\s+(\d+)$", line)
                if m:
                    table[m.group(1)] = int(m.group(3))
            self.assertEqual(set(table), TASKS, session.stdout)
            with open(stats) as f:
                figures = json.load(f)
            ours = {t["name"]: t["stack_words_never_used"]
                    for t in figures["tasks"] if t["name"] in TASKS}
            self.assertEqual(ours, table)
        finally:
            shutil.rmtree(tmp)


# ---- Coverage of the image ---------------------------------------------------

@unittest.skipUnless(LCOV and GENHTML, "lcov is not installed")
class CoverageOfTheImage(unittest.TestCase):
    def test_generation_body_runs_only_after_a_start(self):
        tmp = tempfile.mkdtemp(prefix="observe_cov_")
        try:
            idle = os.path.join(tmp, "idle.info")
            started = os.path.join(tmp, "started.info")
            start = os.path.join(tmp, "start.txt")
            with open(start, "wb") as f:
                f.write(START)
            rc, _, err = run(["--image", IMAGE, "--stop-at", "2",
                              "--coverage", idle], tmp, "idle")
            self.assertEqual(rc, 0, err)
            rc, _, err = run(["--image", IMAGE, "--stop-at", "3", "--input",
                              start, "--coverage", started], tmp, "started")
            self.assertEqual(rc, 0, err)
            source = os.path.join(SOURCE, "src", "app",
                                  "controlador_trajetoria",
                                  "controlador_trajetoria.cpp")
            lines = read(source, "r").splitlines()
            first = next(i for i, l in enumerate(lines, 1)
                         if "void trj_generateSetpoint" in l)
            body = next(i for i, l in enumerate(lines, 1)
                        if i > first and "stt_getCurrentLine()" in l)

            def hits(info):
                record = read(info, "r").split("SF:" + source + "\n")[1]
                record = record.split("end_of_record")[0]
                das = dict(re.findall(r"^DA:(\d+),(\d+)$", record, re.M))
                fns = dict((n, int(c)) for c, n in
                           re.findall(r"^FNDA:(\d+),(.*)$", record, re.M))
                return ({int(k): int(v) for k, v in das.items()}, fns)

            idle_lines, idle_fns = hits(idle)
            started_lines, started_fns = hits(started)
            # Called every 200 ms either way; its body past the status
            # check only once the trajectory runs.
            self.assertGreater(idle_fns["trj_generateSetpoint"], 5)
            self.assertEqual(idle_lines[body], 0)
            self.assertGreater(started_lines[body], 0)
            merged = os.path.join(tmp, "merged.info")
            subprocess.run([LCOV, "-q", "-a", idle, "-a", started, "-o",
                            merged], check=True, capture_output=True)
            html = subprocess.run(
                [GENHTML, "-q", merged, "-o", os.path.join(tmp, "html")],
                capture_output=True, text=True)
            self.assertEqual(html.returncode, 0, html.stderr)
            self.assertTrue(os.path.exists(os.path.join(tmp, "html",
                                                        "index.html")))
        finally:
            shutil.rmtree(tmp)


# ---- A paced run's dump is written as it goes -------------------------------

class PacedDumpFollowsTheRun(unittest.TestCase):
    def follow(self, cpu_args):
        tmp = tempfile.mkdtemp(prefix="observe_paced_")
        vcd = os.path.join(tmp, "paced.vcd")
        sim = subprocess.Popen(
            [VELTOR, "--rt", "--stop-at", "5", "--console", os.devnull,
             "--vcd", vcd] + cpu_args,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        try:
            # A viewer that reloads the file sees the first second of the
            # run while the run goes on (the dump is at most a quarter of a
            # second of wall time behind).
            shown = 0
            while sim.poll() is None and shown < 10**9:
                if os.path.exists(vcd):
                    stamps = re.findall(rb"^#(\d+)$", read(vcd), re.M)
                    shown = int(stamps[-1]) if stamps else 0
                time.sleep(0.05)
            self.assertGreaterEqual(shown, 10**9)
            self.assertIsNone(sim.poll(), "the dump was written only at the end")
        finally:
            sim.kill()
            sim.wait()
            shutil.rmtree(tmp)

    def test_on_the_host_cpu(self):
        self.follow([])

    def test_on_the_image(self):
        self.follow(["--image", IMAGE])


# ---- The options change nothing of the run ---------------------------------

class OptionsChangeNothing(unittest.TestCase):
    def compare(self, cpu_args, extra):
        tmp = tempfile.mkdtemp(prefix="observe_same_")
        try:
            start = os.path.join(tmp, "start.txt")
            with open(start, "wb") as f:
                f.write(START)
            common = cpu_args + ["--stop-at", "2.5", "--input", start]
            a_vcd = os.path.join(tmp, "a.vcd")
            b_vcd = os.path.join(tmp, "b.vcd")
            rc_a, console_a, _ = run(common + ["--vcd", a_vcd], tmp, "a")
            rc_b, console_b, err = run(
                common + ["--vcd", b_vcd] +
                [a.replace("@", tmp + "/") for a in extra], tmp, "b")
            self.assertEqual(rc_a, 0)
            self.assertEqual(rc_b, rc_a, err)
            self.assertEqual(console_b, console_a)
            self.assertEqual(read(b_vcd), read(a_vcd))
            self.assertIn("run statistics", err)
        finally:
            shutil.rmtree(tmp)

    def test_on_the_image(self):
        self.compare(["--image", IMAGE],
                     ["--trace", "@t.json", "--stats", "--stats-json",
                      "@s.json", "--coverage", "@c.info"])

    def test_on_the_host_cpu(self):
        self.compare([], ["--trace", "@t.json", "--stats", "--stats-json",
                          "@s.json"])

    def test_refused_command_lines(self):
        tmp = tempfile.mkdtemp(prefix="observe_refuse_")
        try:
            led = os.path.join(SOURCE, "examples", "scenarios",
                               "led_blink.yaml")
            cases = [
                (["--coverage", "@c.info"], "--coverage needs --image"),
                (["--trace", "@missing/t.json"], "cannot create"),
                (["--stats-json", "@missing/s.json"], "cannot create"),
                (["--image", IMAGE, "--coverage", "@missing/c.info"],
                 "cannot create"),
                (["--scenario", led, "--scenario", led, "--trace", "@t.json"],
                 "take one --scenario"),
            ]
            for args, message in cases:
                rc, _, err = run(["--stop-at", "0.1"] +
                                 [a.replace("@", tmp + "/") for a in args],
                                 tmp, "refused")
                self.assertEqual(rc, 2, (args, err))
                self.assertIn(message, err, args)
        finally:
            shutil.rmtree(tmp)


if __name__ == "__main__":
    unittest.main(verbosity=2)
