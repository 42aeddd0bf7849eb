"""tools/plot_run.py draws a run from a waveform dump of the simulator or
from the CSV of `veltor-master watch --csv`, and refuses what it cannot
read."""
import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
VELTOR = os.environ.get("VELTOR", str(SOURCE / "build/host/sim/veltor"))
PLOT = SOURCE / "tools/plot_run.py"

sys.path.insert(0, str(SOURCE / "tools"))
import plot_run  # noqa: E402


def png_size(path):
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    return width, height


def plot(*args):
    return subprocess.run([sys.executable, str(PLOT), *map(str, args)],
                          capture_output=True, text=True, timeout=300)


def test_dump_of_a_run_is_read_and_drawn(tmp_path):
    vcd = tmp_path / "run.vcd"
    run = subprocess.run(
        [VELTOR, "--no-rt", "--stop-at", "2.5", "--program",
         str(SOURCE / "examples/square.csv"), "--input",
         str(SOURCE / "examples/start.txt"), "--vcd", str(vcd)],
        capture_output=True, timeout=120)
    assert run.returncode == 0
    waves, end = plot_run.read_vcd(str(vcd))
    assert end == pytest.approx(2.5, abs=1e-3)
    # The square's first side: X steps 0, 25, ... at Y = 0, Z = 10.
    xs = [v for _, v in waves["x"]]
    assert xs[:6] == [0.0, 25.0, 50.0, 75.0, 100.0, 75.0]
    assert [v for _, v in waves["z"]][:2] == [0.0, 10.0]
    lines = waves["line"]
    assert [v for _, v in lines][:4] == [0, 1, 2, 3]
    assert lines[2][0] - lines[1][0] == pytest.approx(0.2, abs=1e-3)
    led = waves["led"]
    assert [v for _, v in led][-3:] == [1, 0, 1]
    png = tmp_path / "run.png"
    drawn = plot(vcd, png, "--title", "square")
    assert drawn.returncode == 0, drawn.stderr
    assert png_size(png) == (1100, 650)


def test_watch_csv_is_drawn(tmp_path):
    csv = tmp_path / "watch.csv"
    csv.write_text("t,line,x,y,z\n0.000,0,0,0,0\n0.210,1,0,0,10\n"
                   "0.410,2,25,0,10\n0.610,3,50,0,10\n")
    waves, end = plot_run.read_csv(str(csv))
    assert end == pytest.approx(0.61)
    assert waves["x"] == [(0.0, 0.0), (0.41, 25.0), (0.61, 50.0)]
    assert [v for _, v in waves["line"]] == [0, 1, 2, 3]
    png = tmp_path / "watch.png"
    drawn = plot(csv, png)
    assert drawn.returncode == 0, drawn.stderr
    assert png_size(png) == (1100, 650)


BAD = [
    ("not_csv", "t,line,x,y,z\n0,0,0,0\n", 2, "expected 5 columns"),
    ("words", "t,line,x,y,z\n0,zero,0,0,0\n", 2, "expected numbers"),
    ("columns", "time,a,b\n", 1, "expected the columns t,line,x,y,z"),
    ("dump", "$timescale 1 ns $end\n$var wire 1 ! P0_22 $end\n#0\n", None,
     "not a waveform dump"),
    ("long", "t,line,x,y,z\n" + "1" * 5000 + "\n", 2, "line too long"),
]


@pytest.mark.parametrize("name,text,line,reason", BAD, ids=[b[0] for b in BAD])
def test_unreadable_run_is_refused(tmp_path, name, text, line, reason):
    path = tmp_path / "bad"
    path.write_text(text)
    png = tmp_path / "out.png"
    drawn = plot(path, png)
    assert drawn.returncode == 2
    where = f"{path}:{line}: " if line else f"{path}: "
    assert drawn.stderr.startswith(f"plot_run.py: {where}{reason}")
    assert not png.exists()


def test_missing_file(tmp_path):
    drawn = plot(tmp_path / "none.vcd", tmp_path / "out.png")
    assert drawn.returncode == 2
    assert "No such file or directory" in drawn.stderr
