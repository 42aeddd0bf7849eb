#!/usr/bin/env python3
"""veltor-tasks on a program holding a kernel's state with tasks in every
kind of list; the listing must be exactly the state the program built.

Usage: tasks_layout.py --source-dir DIR FIXTURE
"""
import argparse
import os
import re
import subprocess
import sys

# Most urgent first; equal priorities in the order the kernel's lists hold
# them. A task on the pending-ready list is ready even though it is still
# on a delayed list; the one in no list is only counted.
EXPECTED = [
    ("Runner", "running", 3, 3),
    ("Sibling", "ready", 3, 17),
    ("Woken", "ready", 2, 21),
    ("Parked", "suspended", 2, 0),
    ("NCProcessin", "blocked", 1, 40),
    ("Waiter", "blocked", 1, 12),
    ("IDLE", "ready", 0, 30),
]
NOTE = "(the kernel counts 8 tasks; 7 are in its lists)"
ROW = re.compile(r"^(\S+) +(running|ready|blocked|suspended) +(\d+) +(\d+|\?)$")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("fixture")
    args = parser.parse_args()
    script = os.path.join(args.source_dir, "tools", "gdb", "veltor.py")
    proc = subprocess.run(
        ["gdb", "-nx", "-batch", "-x", script, "-ex", "break fixtureReady", "-ex", "run",
         "-ex", "veltor-tasks", "-ex", "kill", args.fixture],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = proc.stdout.decode("utf-8", "replace")
    rows = []
    for line in out.splitlines():
        m = ROW.match(line)
        if m:
            rows.append((m.group(1), m.group(2), int(m.group(3)), int(m.group(4))))
    failures = []
    if proc.returncode != 0:
        failures.append("gdb exit status %d" % proc.returncode)
    if rows != EXPECTED:
        failures.append("listed %s" % rows)
    if NOTE not in out.splitlines():
        failures.append("no note of the task missing from the lists")
    if failures:
        sys.stdout.write(out)
        for f in failures:
            print("FAIL:", f)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
