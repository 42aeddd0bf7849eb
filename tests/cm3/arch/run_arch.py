#!/usr/bin/env python3
"""The emulated Cortex-M3 judged by a second model of the architecture.

Each test program (a scenario of scenarios/, or one made by generate.py from
a seed) is built twice from one source: for the LPC1768's memory map, run
by `veltor --image`, and for the MPS2 AN385's, run by QEMU's mps2-an385 with
semihosting. Both write one trace (trace.c); the traces must be identical,
and a scenario's `expect:` lines (what ARMv7-M says) must be in it.

  run_arch.py --veltor V --gcc G [--qemu Q] scenarios [NAME...]
  run_arch.py --veltor V --gcc G [--qemu Q] seeds FIRST COUNT

The trace of QEMU is taken without -icount: only the state and the order of
events are compared, never time.
"""
import argparse
import difflib
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MAPS = ("lpc1768", "mps2_an385")
WALL_LIMIT = 60


def header_lines(source, key):
    """The values of `key:` lines in a program's leading comment."""
    values = []
    with open(source) as f:
        for line in f:
            m = re.match(r"\s*(?:/\*|\*|//)?\s*%s:\s*(.*?)\s*(?:\*/)?$" % key, line)
            if m:
                values.append(m.group(1))
    return values


def build(args, source, memory_map, out_dir):
    name = os.path.splitext(os.path.basename(source))[0]
    elf = os.path.join(out_dir, "%s_%s.elf" % (name, memory_map))
    defines = ["-D" + d for d in header_lines(source, "define")]
    cmd = [args.gcc, "-mcpu=cortex-m3", "-mthumb", "-O1", "-g", "-ffreestanding",
           "-nostdlib", "-fno-builtin", "-Wall", "-Werror", "-I" + HERE, "-L" + HERE,
           "-T", os.path.join(HERE, memory_map + ".ld"), "-o", elf] + defines + [
           os.path.join(HERE, "runtime.S"), os.path.join(HERE, "trace.c"), source]
    subprocess.run(cmd, check=True)
    return elf


def run_veltor(args, elf):
    try:
        run = subprocess.run([args.veltor, "--image", elf, "--no-rt", "--stop-at", "10"],
                             stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=WALL_LIMIT)
    except subprocess.TimeoutExpired as e:
        run = subprocess.CompletedProcess(e.cmd, -1, e.stdout or b"",
                                          b"no end within %d s of wall time" % WALL_LIMIT)
    trace = run.stdout.decode(errors="replace")
    if run.returncode == 3 and "lockup" in run.stderr.decode(errors="replace"):
        trace += "LOCKUP\n"
    return trace, run


def run_qemu(args, elf):
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "qemu.log")
        console = os.path.join(d, "console.txt")
        cmd = [args.qemu, "-M", "mps2-an385", "-display", "none", "-monitor", "none",
               "-serial", "none", "-chardev", "file,id=console,path=" + console,
               "-semihosting-config", "enable=on,target=native,chardev=console",
               "-d", "int,guest_errors", "-D", log, "-kernel", elf]
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(timeout=args.qemu_limit)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        trace = open(console, errors="replace").read() if os.path.exists(console) else ""
        text = open(log, errors="replace").read() if os.path.exists(log) else ""
        if "Lockup" in text or "lockup" in text:
            trace += "LOCKUP\n"
        return trace, err.decode(errors="replace")


def judge(args, source, out_dir):
    """Runs one program on both models; returns a list of complaints."""
    name = os.path.basename(source)
    try:
        elfs = [build(args, source, m, out_dir) for m in MAPS]
    except subprocess.CalledProcessError as e:
        return ["%s: does not build (%s)" % (name, e)]
    ours, run = run_veltor(args, elfs[0])
    theirs, qemu_err = run_qemu(args, elfs[1])
    problems = []
    if not theirs.endswith("T end\n") and not theirs.endswith("LOCKUP\n"):
        problems.append("%s: QEMU's trace is cut short:\n%s%s" % (name, theirs[-1500:], qemu_err))
    if ours != theirs:
        diff = difflib.unified_diff(theirs.splitlines(), ours.splitlines(),
                                    "QEMU", "veltor --image", lineterm="", n=2)
        problems.append("%s: the traces differ:\n%s\n(veltor's standard error: %s)" % (
            name, "\n".join(list(diff)[:80]), run.stderr.decode(errors="replace")[-400:]))
    for expected in header_lines(source, "expect"):
        for model, trace in (("QEMU", theirs), ("veltor --image", ours)):
            if not re.search(expected, trace, re.M):
                problems.append("%s: %s's trace lacks /%s/" % (name, model, expected))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--veltor", required=True)
    parser.add_argument("--gcc", default="arm-none-eabi-gcc")
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--qemu-limit", type=float, default=10.0,
                        help="wall seconds a QEMU run may take (a lockup never ends)")
    parser.add_argument("--keep", help="directory for the programs and traces")
    parser.add_argument("what", choices=("scenarios", "seeds"))
    parser.add_argument("rest", nargs="*")
    args = parser.parse_args()

    out_dir = args.keep or tempfile.mkdtemp(prefix="arch-")
    os.makedirs(out_dir, exist_ok=True)
    sources = []
    if args.what == "scenarios":
        directory = os.path.join(HERE, "scenarios")
        names = args.rest or sorted(f[:-2] for f in os.listdir(directory) if f.endswith(".c"))
        sources = [os.path.join(directory, n + ".c") for n in names]
    else:
        sys.path.insert(0, HERE)
        import generate
        first, count = int(args.rest[0]), int(args.rest[1])
        for seed in range(first, first + count):
            path = os.path.join(out_dir, "seed_%d.c" % seed)
            with open(path, "w") as f:
                f.write(generate.program(seed))
            sources.append(path)

    failures = []
    for source in sources:
        problems = judge(args, source, out_dir)
        print("%-40s %s" % (os.path.basename(source), "agree" if not problems else "DIFFER"),
              flush=True)
        failures += problems
    for p in failures:
        print("\n" + p)
    if not args.keep:
        subprocess.run(["rm", "-rf", out_dir])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
