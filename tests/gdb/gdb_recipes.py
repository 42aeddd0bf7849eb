#!/usr/bin/env python3
"""Runs the README's debugging recipes as a user types them and checks what
gdb prints: the stop in the trajectory generator, the program line, and the
kernel's tasks as `veltor-tasks` lists them.

Usage: gdb_recipes.py --source-dir DIR --build-dir DIR RECIPE
RECIPE: host (gdb on the host simulator), qemu (the qemu image under QEMU's
gdbstub), chip (the chip image through the simulator's GDB server,
--image-dir: the directory of the development-mode chip image),
debug-image (the chip image through scripts/debug-image.sh, without its
build: --image-dir as for chip), before-start (veltor-tasks on a program that has not run), and
the qemu build's targets: run-target (the image on the terminal until
Ctrl-C), debug-target (gdb-multiarch on the image, commands typed on its
standard input).

The recipe is taken from the README's "Debugging" section, the shell block
that names it; it runs in a scratch directory where `tools` is the tree's
and `build/<preset>` is --build-dir, so a sanitizer build runs the same
commands.
"""
import argparse
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

TASKS = {"BlinkLed", "Controller", "NCProcessin", "CommPIC", "IDLE"}
ROW = re.compile(r"^(\S+) +(running|ready|blocked|suspended) +(\d+) +(\d+|\?)$")
# Only bounds a run that hangs; no result depends on it.
HANG_GUARD_S = 600


def readme_block(source_dir, marker):
    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n## Debugging\n")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end >= 0 else len(text)]
    blocks = re.findall(r"```sh\n(.*?)```", section, re.S)
    chosen = [b for b in blocks if marker in b]
    if len(chosen) != 1:
        sys.exit("README: %d Debugging blocks name %s" % (len(chosen), marker))
    return chosen[0]


def run_shell(script, source_dir, build_dir, preset, image_dir=None, env=None):
    with tempfile.TemporaryDirectory() as scratch:
        os.symlink(os.path.join(source_dir, "tools"), os.path.join(scratch, "tools"))
        os.symlink(os.path.join(source_dir, "scripts"), os.path.join(scratch, "scripts"))
        os.mkdir(os.path.join(scratch, "build"))
        os.symlink(os.path.abspath(build_dir), os.path.join(scratch, "build", preset))
        if image_dir:
            os.symlink(os.path.abspath(image_dir), os.path.join(scratch, "build", "lpc1768"))
        return run_group(["sh", "-c", script], scratch, env=env)


def run_group(argv, cwd, stdin_bytes=None, env=None):
    """Runs argv in a process group of its own, with `stdin_bytes` as its
    input (none: no input), within the hang guard. (status, output); the
    whole group, whatever it left running (QEMU), ends with it."""
    proc = subprocess.Popen(argv, cwd=cwd,
                            stdin=subprocess.DEVNULL if stdin_bytes is None else subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True,
                            env=dict(os.environ, **env) if env else None)
    try:
        out, _ = proc.communicate(stdin_bytes, timeout=HANG_GUARD_S)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
    return proc.returncode, out.decode("utf-8", "replace")


def build_command(source_dir, build_dir, target):
    """The build of a target as the README gives it (by preset) when the
    build directory is the preset's own."""
    if os.path.realpath(build_dir) == os.path.realpath(os.path.join(source_dir, "build", "qemu")):
        return ["cmake", "--build", "--preset", "qemu", "--target", target]
    return ["cmake", "--build", build_dir, "--target", target]


def run_debug_target(source_dir, build_dir):
    commands = b"break trj_generateSetpoint\ncontinue\nveltor-tasks\nkill\n"
    return run_group(build_command(source_dir, build_dir, "debug"), source_dir, commands)


def run_run_target(source_dir, build_dir):
    """Starts the image, sends the start request, waits for the trajectory's
    second line, then presses Ctrl-C. (status, output, ended on Ctrl-C)."""
    proc = subprocess.Popen(build_command(source_dir, build_dir, "run"), cwd=source_dir,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    out = b""
    ended = False
    try:
        proc.stdin.write(b":010600000118\r\n")
        proc.stdin.flush()
        guard = time.monotonic() + HANG_GUARD_S
        while b"CurrLine 1\n" not in out and time.monotonic() < guard:
            ready, _, _ = select.select([proc.stdout], [], [], 1.0)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
        os.killpg(proc.pid, signal.SIGINT)
        rest, _ = proc.communicate(timeout=HANG_GUARD_S)
        out += rest
        ended = True
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
    return proc.returncode, out.decode("utf-8", "replace"), ended


def check_session(status, out, full_depth, lines_printed=True):
    failures = []
    if status != 0:
        failures.append("exit status %d" % status)
    if "Breakpoint 1, trj_generateSetpoint ()" not in out:
        failures.append("no stop in trj_generateSetpoint")
    if lines_printed:
        lines = dict(re.findall(r"^\$([12]) = (-?\d+)$", out, re.M))
        if lines.get("1") is None or lines.get("2") is None:
            failures.append("stt_line not printed twice")
        elif not int(lines["2"]) > int(lines["1"]):
            failures.append("the program line did not advance: %s then %s"
                            % (lines["1"], lines["2"]))
    rows = [ROW.match(l) for l in out.splitlines()]
    rows = [m.groups() for m in rows if m]
    names = [r[0] for r in rows]
    if sorted(names) != sorted(TASKS):
        failures.append("tasks listed: %s" % names)
    running = [r[0] for r in rows if r[1] == "running"]
    # Stopped in the generator: the task that calls it is the running one.
    if running != ["NCProcessin"]:
        failures.append("running: %s" % running)
    for name, state, priority, left in rows:
        if left == "?" or not 0 < int(left) <= 255:
            failures.append("%s: stack left %s" % (name, left))
        elif not full_depth and name == "NCProcessin" and int(left) >= 250:
            failures.append("%s: stack left %s, yet the task has run" % (name, left))
        if not 0 <= int(priority) < 5:
            failures.append("%s: priority %s" % (name, priority))
    if "the kernel counts" in out or "Traceback" in out:
        failures.append("veltor-tasks complained")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--image-dir")
    parser.add_argument("recipe", choices=["host", "qemu", "chip", "debug-image", "before-start",
                                           "run-target", "debug-target"])
    args = parser.parse_args()
    source_dir = os.path.abspath(args.source_dir)

    if args.recipe == "before-start":
        status, out = run_shell(
            "gdb -batch -x tools/gdb/veltor.py -ex veltor-tasks build/host/sim/veltor",
            source_dir, args.build_dir, "host")
        failures = []
        if "the kernel's scheduler has not started yet" not in out:
            failures.append("no message about the scheduler")
        if "Traceback" in out or status == 0:
            failures.append("status %d" % status)
    elif args.recipe == "debug-target":
        status, out = run_debug_target(source_dir, args.build_dir)
        failures = check_session(status, out, full_depth=False, lines_printed=False)
        if "Terminated via GDBstub" not in out:
            failures.append("QEMU did not end with the session")
    elif args.recipe == "run-target":
        status, out, ended = run_run_target(source_dir, args.build_dir)
        failures = []
        for expected in ("nao apague esta linha", "starting trajectory", "CurrLine 1"):
            if expected not in out:
                failures.append("no %r on the terminal" % expected)
        if not ended:
            failures.append("Ctrl-C did not end the run")
    elif args.recipe == "debug-image":
        script = readme_block(source_dir, "scripts/debug-image.sh")
        status, out = run_shell(script, source_dir, args.build_dir, "host", args.image_dir,
                                env={"VELTOR_DEBUG_NO_BUILD": "1"})
        failures = check_session(status, out, full_depth=False, lines_printed=False)
        if not re.search(r"^\$1 = 0$", out, re.M) or not re.search(r"^\$2 = 0$", out, re.M):
            failures.append("stt_line not printed twice")
        # The tasks are the debugger's threads.
        if "Thread 1 hit Breakpoint 1" not in out:
            failures.append("no stop in thread 1, the running task")
    elif args.recipe == "chip":
        script = readme_block(source_dir, "target remote :3333")
        status, out = run_shell(script, source_dir, args.build_dir, "host", args.image_dir)
        # Nothing feeds the image's link: the line stays where it was.
        failures = check_session(status, out, full_depth=False, lines_printed=False)
        if not re.search(r"^\$1 = 0$", out, re.M) or not re.search(r"^\$2 = 0$", out, re.M):
            failures.append("stt_line not printed twice")
    else:
        marker = "host-session.gdb" if args.recipe == "host" else "target remote :1234"
        script = readme_block(source_dir, marker)
        status, out = run_shell(script, source_dir, args.build_dir, args.recipe)
        # The host build's tasks run on the simulator's stacks: the kernel's
        # stack arrays stay as filled.
        failures = check_session(status, out, full_depth=args.recipe == "host")
    if failures:
        sys.stdout.write(out)
        for f in failures:
            print("FAIL:", f)
        return 1
    print("ok: %s recipe" % args.recipe)
    return 0


if __name__ == "__main__":
    sys.exit(main())
