"""Trajectory program files end to end: `veltor --program` prints the
program's setpoints, a malformed file is refused with its line number, and
the gdb script that tools/program_to_gdb.py writes loads the same program
into the firmware under gdb."""
import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
VELTOR = os.environ.get("VELTOR", str(SOURCE / "build/host/sim/veltor"))
EXAMPLES = SOURCE / "examples"
START = EXAMPLES / "start.txt"

sys.path.insert(0, str(SOURCE / "tools"))
import program_to_gdb  # noqa: E402


def saturate(value):
    """Float to 32-bit integer as the firmware prints setpoints."""
    if value != value:
        return 0
    if value >= 2147483648.0:
        return 2147483647
    if value <= -2147483648.0:
        return -2147483648
    return int(value)  # toward zero


def expected_setpoints(points):
    lines = []
    for i in range(50):
        x, y, z = points[i] if i < len(points) else (0.0, 0.0, 0.0)
        lines.append(f"X={saturate(x)} Y={saturate(y)} Z={saturate(z)}")
    return lines


def trajectory(stdout):
    return [line for line in stdout.splitlines()
            if line.startswith("X=") or line.startswith("CurrLine")]


def run_veltor(*args):
    return subprocess.run([VELTOR, "--no-rt", *args], capture_output=True,
                          text=True, timeout=120)


@pytest.mark.parametrize("name", ["square.csv", "helix.csv", "edges.csv"])
def test_program_setpoints_line_by_line(name):
    path = EXAMPLES / name
    points = program_to_gdb.read_program(str(path))
    run = run_veltor("--stop-at", "12", "--program", str(path),
                     "--input", str(START))
    assert run.returncode == 0, run.stderr
    assert f"program {path}: {len(points)} lines loaded" in run.stderr
    lines = trajectory(run.stdout)
    assert lines[0::2] == [f"CurrLine {i}" for i in range(50)]
    assert lines[1::2] == expected_setpoints(points)


def test_edges_saturate():
    run = run_veltor("--stop-at", "2", "--program", str(EXAMPLES / "edges.csv"),
                     "--input", str(START))
    assert run.returncode == 0, run.stderr
    assert [line for line in trajectory(run.stdout) if line.startswith("X=")][:4] == [
        "X=2 Y=-2 Z=0",
        "X=2147483520 Y=-2147483648 Z=0",
        "X=2147483647 Y=-2147483648 Z=2147483647",
        "X=-2147483648 Y=2147483647 Z=0",
    ]


MALFORMED = [
    ("short", "# x,y,z\n1,2,3\n\n4,5,6\n# c\n7,8,9\n7,8\n", 7, "expected x,y,z"),
    ("words", "1,2,3\nx,y,z\n", 2, "expected x,y,z"),
    ("hex", "0x1,2,3\n", 1, "expected x,y,z"),
    ("range", "1,2,3\n1e39,0,0\n", 2, "1e39 is outside the float range"),
    ("long", "1,2,3\n" + " " * 300 + "\n", 2, "line longer than 255 characters"),
    ("many", "".join(f"{i},0,0\n" for i in range(51)), 51,
     "more than 50 points (the program store has 50 lines)"),
]


@pytest.mark.parametrize("name,text,line,reason", MALFORMED,
                         ids=[m[0] for m in MALFORMED])
def test_malformed_program_refused(tmp_path, name, text, line, reason):
    path = tmp_path / "program.csv"
    path.write_text(text)
    message = f"{path}:{line}: {reason}"
    run = run_veltor("--stop-at", "1", "--program", str(path),
                     "--input", str(START))
    assert run.returncode == 2
    assert run.stderr == f"veltor: {message}\n"
    assert run.stdout == ""  # the firmware did not run
    gen = subprocess.run(
        [sys.executable, str(SOURCE / "tools/program_to_gdb.py"), str(path)],
        capture_output=True, text=True, timeout=60)
    assert gen.returncode == 2
    assert gen.stderr == f"program_to_gdb.py: {message}\n"
    assert gen.stdout == ""


def test_script_values_are_the_parsers_floats(tmp_path):
    # Decimals that are not floats: the script carries the float the
    # simulator's parser makes of them.
    path = tmp_path / "p.csv"
    path.write_text("0.1, -2.9, 16777217\n3.4028235e38, 1e-45, 1e-50\n")
    points = program_to_gdb.read_program(str(path))
    assert points[0] == (struct.unpack("<f", struct.pack("<f", 0.1))[0],
                         struct.unpack("<f", struct.pack("<f", -2.9))[0],
                         16777216.0)
    assert points[1][0] == struct.unpack("<f", bytes.fromhex("ffff7f7f"))[0]
    assert points[1][1] == struct.unpack("<f", bytes.fromhex("01000000"))[0]
    assert points[1][2] == 0.0


@pytest.mark.parametrize("name", ["square.csv", "edges.csv"])
def test_gdb_script_loads_the_same_program(tmp_path, name):
    """The program loaded by gdb at the scheduler start gives the same
    trajectory as the program loaded with --program."""
    script = tmp_path / "program.gdb"
    subprocess.run([sys.executable, str(SOURCE / "tools/program_to_gdb.py"),
                    str(EXAMPLES / name), "-o", str(script)], check=True,
                   timeout=60)
    args = ["--no-rt", "--stop-at", "12", "--input", str(START)]
    gdb = subprocess.run(
        ["gdb", "-nx", "-q", "-batch",
         "-ex", "break vTaskStartScheduler", "-ex", "run",
         "-ex", f"source {script}", "-ex", "continue",
         "--args", VELTOR, *args],
        capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL,
        # The leak checker of a sanitizer build does not run under ptrace.
        env={**os.environ, "ASAN_OPTIONS": "detect_leaks=0"})
    assert gdb.returncode == 0, gdb.stderr
    loaded = run_veltor("--stop-at", "12", "--program", str(EXAMPLES / name),
                        "--input", str(START))
    assert trajectory(gdb.stdout) == trajectory(loaded.stdout)
    assert len(trajectory(gdb.stdout)) == 100
