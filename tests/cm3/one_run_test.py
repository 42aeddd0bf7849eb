"""Every option and stop path of the simulator's command line, on both CPUs:
the firmware built into `veltor` and the chip image of the same link mode
on the emulated Cortex-M3. Each row runs on both and must give the same
exit status, the same message and (where the row prints) the same
console."""
import os
import signal
import subprocess
import sys
import tempfile
import time

VELTOR = os.environ["VELTOR"]
IMAGE = os.environ["VELTOR_IMAGE"]
ASSERT_IMAGE = os.environ["ASSERT_IMAGE"]
MODE = os.environ.get("VELTOR_LINK_MODE", "DEVELOPMENT")
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
START = os.path.join(ROOT, "examples", "start.txt")
SQUARE = os.path.join(ROOT, "examples", "square.csv")
BOOT = "nao apague esta linha\nHardware setup completed.\n"

CPUS = {"built-in": [], "image": ["--image", IMAGE]}


def messages(stderr):
    """The program's own lines on standard error (not the simulator's log
    lines, which carry the virtual time)."""
    return [l for l in stderr.splitlines() if l.startswith("veltor:")]


def run(args, stdin=subprocess.DEVNULL, timeout=120):
    return subprocess.run([VELTOR, *args], stdin=stdin, capture_output=True,
                          timeout=timeout)


def both(args, stdin_bytes=None, closed_stdin=False):
    """Runs `args` on both CPUs; returns {cpu: CompletedProcess}."""
    out = {}
    for cpu, extra in CPUS.items():
        if closed_stdin:
            # As a shell's `<&-`: standard input is no open file at all.
            proc = subprocess.Popen([VELTOR, *extra, *args],
                                    stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE,
                                    preexec_fn=lambda: os.close(0))
            o, e = proc.communicate(timeout=120)
            out[cpu] = subprocess.CompletedProcess(proc.args, proc.returncode,
                                                   o, e)
        elif stdin_bytes is not None:
            out[cpu] = subprocess.run([VELTOR, *extra, *args],
                                      input=stdin_bytes, capture_output=True,
                                      timeout=120)
        else:
            out[cpu] = run([*extra, *args])
    return out


def same(results, status, console=True, message=None):
    b, i = results["built-in"], results["image"]
    assert b.returncode == status, (b.returncode, b.stderr.decode()[-600:])
    assert i.returncode == status, (i.returncode, i.stderr.decode()[-600:])
    mb, mi = messages(b.stderr.decode()), messages(i.stderr.decode())
    assert mb == mi, (mb, mi)
    if message is not None:
        assert any(message in m for m in mb), mb
    if console:
        # The real-mode link traces every poll of UART0; the two CPUs poll
        # at their own pace, so there only the lines that are not poll
        # traces are compared.
        cb, ci = b.stdout.decode(), i.stdout.decode()
        if MODE == "REAL":
            cb = "\n".join(l for l in cb.splitlines() if l != "got ff")
            ci = "\n".join(l for l in ci.splitlines() if l != "got ff")
        assert cb == ci, (cb[:300], ci[:300])
    return b.stdout.decode()


def row_stop_at():
    out = same(both(["--no-rt", "--stop-at", "2"]), 0)
    assert out.startswith(BOOT), out[:200]


def row_paced():
    # --rt is the default: 0.3 s of virtual time take about as long.
    for cpu, extra in CPUS.items():
        began = time.monotonic()
        r = run([*extra, "--rt", "--stop-at", "0.3"])
        took = time.monotonic() - began
        assert r.returncode == 0, (cpu, r.stderr.decode())
        assert r.stdout.decode().startswith(BOOT), cpu
        assert took >= 0.25, (cpu, took)


def row_input_file():
    out = same(both(["--no-rt", "--stop-at", "3", "--input", START]), 0)
    assert "starting trajectory" in out, out[-400:]


def row_stdin_pipe():
    with open(START, "rb") as f:
        request = f.read()
    out = same(both(["--no-rt", "--stop-at", "3"], stdin_bytes=request), 0)
    assert "starting trajectory" in out, out[-400:]


def row_stdin_pipe_paced():
    # The request arrives while the run is paced to the wall clock, from a
    # pipe that stays open: it reaches the link on both CPUs.
    with open(START, "rb") as f:
        request = f.read()
    for cpu, extra in CPUS.items():
        proc = subprocess.Popen([VELTOR, *extra, "--stop-at", "1.5"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        time.sleep(0.3)
        proc.stdin.write(request)
        proc.stdin.flush()
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, (cpu, err.decode()[-400:])
        assert b"starting trajectory" in out, (cpu, out[-400:])


def row_stdin_closed():
    out = same(both(["--no-rt", "--stop-at", "1"], closed_stdin=True), 0)
    assert out.startswith(BOOT), out


def row_program_loaded():
    out = same(both(["--no-rt", "--stop-at", "12", "--program", SQUARE,
                     "--input", START]), 0)
    assert "X=100 Y=100 Z=10" in out, out[-400:]


def row_program_refused():
    with tempfile.NamedTemporaryFile("w", suffix=".csv") as bad:
        bad.write("1,2\n")
        bad.flush()
        same(both(["--no-rt", "--stop-at", "1", "--program", bad.name]), 2,
             console=False, message=bad.name)


def row_vcd_written():
    sizes = {}
    with tempfile.TemporaryDirectory() as d:
        for cpu, extra in CPUS.items():
            path = os.path.join(d, cpu + ".vcd")
            r = run([*extra, "--no-rt", "--stop-at", "2.5", "--vcd", path])
            assert r.returncode == 0, (cpu, r.stderr.decode())
            with open(path) as f:
                text = f.read()
            assert "$enddefinitions" in text, cpu
            # The LED's toggles at 0.000964, 1.000964 and 2.000964 s.
            sizes[cpu] = text.count("\n")
    assert sizes["built-in"] > 10 and sizes["image"] > 10, sizes


def row_vcd_full():
    # The run ends when the failure is seen; the two CPUs print their
    # start-up lines at their own virtual times, so only the ending is
    # compared.
    same(both(["--no-rt", "--stop-at", "2", "--vcd", "/dev/full"]), 1,
         console=False, message="waveforms are lost")


def row_console_file():
    with tempfile.TemporaryDirectory() as d:
        texts = {}
        for cpu, extra in CPUS.items():
            path = os.path.join(d, cpu + ".txt")
            r = run([*extra, "--no-rt", "--stop-at", "3", "--input", START,
                     "--console", path])
            assert r.returncode == 0, (cpu, r.stderr.decode())
            assert r.stdout == b"", cpu
            with open(path) as f:
                texts[cpu] = f.read()
        assert texts["built-in"].startswith(BOOT)
        if MODE != "REAL":
            assert texts["built-in"] == texts["image"]


def row_console_full():
    # No stop time: the failed write alone ends the run.
    same(both(["--no-rt", "--console", "/dev/full"]), 1, console=False,
         message="cannot write the console to /dev/full")


def row_uart0():
    for spec in ("pty", "tcp:0"):
        results = both(["--no-rt", "--stop-at", "1", "--uart0", spec])
        if MODE == "REAL":
            same(results, 0, console=False)
            for cpu, r in results.items():
                assert b"uart0: " in r.stderr, (cpu, r.stderr[-300:])
        else:
            same(results, 2, console=False, message="--uart0")


def row_signals():
    for sig in (signal.SIGINT, signal.SIGTERM):
        for cpu, extra in CPUS.items():
            proc = subprocess.Popen([VELTOR, *extra, "--rt"],
                                    stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            time.sleep(0.5)
            proc.send_signal(sig)
            out, err = proc.communicate(timeout=30)
            assert proc.returncode == 0, (cpu, sig, err.decode()[-300:])
            assert out.startswith(BOOT.encode()), (cpu, out)


def row_kernel_assertion():
    # The chip image stops where the port's assertion stops it, with the
    # file and line it noted: as the built-in firmware says it.
    r = run(["--image", ASSERT_IMAGE, "--no-rt", "--stop-at", "5"])
    assert r.returncode == 3, (r.returncode, r.stderr.decode())
    assert messages(r.stderr.decode()) == [
        "veltor: firmware stopped in tasks.cpp:42 at 0.000154 s"
    ], r.stderr.decode()


ROWS = [
    row_stop_at, row_paced, row_input_file, row_stdin_pipe,
    row_stdin_pipe_paced, row_stdin_closed, row_program_loaded,
    row_program_refused, row_vcd_written, row_vcd_full, row_console_file,
    row_console_full, row_uart0, row_signals, row_kernel_assertion,
]


def main():
    failed = 0
    for row in ROWS:
        try:
            row()
            print("ok", row.__name__)
        except AssertionError as e:
            failed += 1
            print("FAILED", row.__name__, str(e)[:2000])
    print("%d passed, %d failed" % (len(ROWS) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
