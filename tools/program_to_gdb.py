#!/usr/bin/env python3
"""Turns a trajectory program file (x,y,z per line, '#' comments, at most
50 points) into a gdb script of `set var ptj_program[i].x = ...` lines, so
that the same file the simulator loads with --program loads into a board
over a debug probe, or into any build under gdb.

The file is read by the same rules as the simulator's --program: each
number is a plain decimal, read as a double and rounded to the nearest
float; the script writes that float's exact value. A malformed file gives
"FILE:LINE: reason" on standard error and exit status 2, and no script.

Load the script where start-up has cleared the program store and the
scheduler has not started yet:

    (gdb) break vTaskStartScheduler
    (gdb) run                       # or: monitor reset halt, continue
    (gdb) source square.gdb
    (gdb) continue
"""
import math
import re
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "python"))
from veltor import cli  # noqa: E402

PROGRAM = "program_to_gdb.py"

PROGRAM_LINES = 50
LINE_LENGTH = 255
SHAPE = "expected x,y,z"
NUMBER = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?\Z")


class ProgramError(Exception):
    pass


def to_float32(text):
    """The float nearest the double nearest `text`, as a Python float."""
    value = float(text)
    if math.isinf(value):
        raise ProgramError(f"{text} is outside the float range")
    try:
        return struct.unpack("<f", struct.pack("<f", value))[0]
    except OverflowError:
        raise ProgramError(f"{text} is outside the float range") from None


def parse_line(line):
    """None for a blank or comment line, else (x, y, z)."""
    text = line[:-1] if line.endswith("\r") else line
    text = text.split("#", 1)[0]
    if not text.strip(" \t"):
        return None
    fields = text.split(",")
    if len(fields) != 3:
        raise ProgramError(SHAPE)
    values = []
    for field in fields:
        number = field.strip(" \t")
        if not NUMBER.match(number):
            raise ProgramError(SHAPE)
        values.append(to_float32(number))
    return tuple(values)


def read_program(path):
    """The points of the program file at `path`; ProgramError with
    "PATH:LINE: reason" when the file is malformed."""
    points = []
    number = 0
    with open(path, "rb") as f:
        while True:
            # A line at a time, each read at most one character past the
            # longest line allowed.
            raw = f.readline(LINE_LENGTH + 2)
            if not raw:
                break
            number += 1
            line = raw[:-1] if raw.endswith(b"\n") else raw
            if b"\0" in line:
                raise ProgramError(f"{path}:{number}: {SHAPE}")
            if len(line) > LINE_LENGTH:
                raise ProgramError(
                    f"{path}:{number}: line longer than {LINE_LENGTH} characters")
            try:
                point = parse_line(line.decode("latin-1"))
            except ProgramError as e:
                raise ProgramError(f"{path}:{number}: {e}") from None
            if point is None:
                continue
            if len(points) == PROGRAM_LINES:
                raise ProgramError(
                    f"{path}:{number}: more than {PROGRAM_LINES} points "
                    f"(the program store has {PROGRAM_LINES} lines)")
            points.append(point)
    if not points:
        raise ProgramError(f"{path}: no points (each line x,y,z)")
    return points


def gdb_script(points, source):
    lines = [f"# trajectory program from {source}: {len(points)} points"]
    for i, point in enumerate(points):
        for axis, value in zip("xyz", point):
            lines.append(f"set var ptj_program[{i}].{axis} = {value!r}")
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = cli.ArgumentParser(
        PROGRAM, description="Write a gdb script that loads a trajectory program "
        "file into ptj_program.",
        epilog="exit status: 0 written, 2 bad usage or a malformed file")
    parser.add_argument("program", help="the program file (x,y,z per line)")
    parser.add_argument("-o", "--output", help="the script (default: "
                        "standard output)")
    args = parser.parse_args(argv)
    try:
        points = read_program(args.program)
    except ProgramError as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"{PROGRAM}: {args.program}: {e.strerror}", file=sys.stderr)
        return 2
    script = gdb_script(points, args.program)
    if args.output:
        try:
            with open(args.output, "w") as f:
                f.write(script)
        except OSError as e:
            print(f"{PROGRAM}: {args.output}: {e.strerror}",
                  file=sys.stderr)
            return 2
    else:
        sys.stdout.write(script)
    return 0


if __name__ == "__main__":
    sys.exit(main())
