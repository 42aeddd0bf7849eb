"""Every program of the tree speaks one command-line style: -h/--help and
--version on standard output with status 0, the same version everywhere, a
refused command line as "PROGRAM: reason" and "Try 'PROGRAM --help'." with
status 2, and a Python module that is missing named on one line with the
Debian package that brings it (status 2, not a traceback)."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VELTOR_BUILD", SOURCE / "build/host"))
VELTOR = os.environ.get("VELTOR", str(BUILD / "sim/veltor"))

PYTHON_TOOLS = {
    "plot_run.py": SOURCE / "tools/plot_run.py",
    "program_to_gdb.py": SOURCE / "tools/program_to_gdb.py",
    "render_vcd.py": SOURCE / "docs/render_vcd.py",
    "flash_image.py": SOURCE / "boards/lpc1768/flash_image.py",
}


def command(program):
    if program in PYTHON_TOOLS:
        return [sys.executable, str(PYTHON_TOOLS[program])]
    path = {"veltor": VELTOR,
            "veltor-master": str(BUILD / "tools/veltor-master")}[program]
    if not os.path.exists(path):
        pytest.fail(f"{path} not built")
    return [path]


def run(program, *args, env=None):
    return subprocess.run(command(program) + list(args), capture_output=True,
                          text=True, timeout=60, env=env)


PROGRAMS = ["veltor", "veltor-master", *PYTHON_TOOLS]


@pytest.mark.parametrize("program", PROGRAMS)
def test_help_on_standard_output(program):
    for flag in ("--help", "-h"):
        r = run(program, flag)
        assert (r.returncode, r.stderr) == (0, ""), flag
        assert r.stdout.startswith(f"usage: {program} "), r.stdout[:80]


def version_of(program):
    r = run(program, "--version")
    assert (r.returncode, r.stderr) == (0, "")
    return r.stdout


@pytest.mark.parametrize("program", PROGRAMS)
def test_version_is_the_tree_s_one(program):
    veltor = version_of("veltor")
    assert veltor.startswith("veltor ")
    assert version_of(program) == program + veltor[len("veltor"):]


@pytest.mark.parametrize("program", PROGRAMS)
def test_refusal_in_one_style(program):
    r = run(program, "--bogus")
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr == (f"{program}: unknown option '--bogus'\n"
                        f"Try '{program} --help'.\n")


@pytest.mark.parametrize("program", ["plot_run.py", "render_vcd.py"])
def test_missing_matplotlib_named_with_its_package(program, tmp_path):
    # A Python without matplotlib, as a pyenv or a venv without Debian's
    # modules is: a stand-in module that fails to import comes first.
    (tmp_path / "matplotlib.py").write_text(
        "raise ModuleNotFoundError(\"No module named 'matplotlib'\", "
        "name='matplotlib')\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    vcd = tmp_path / "run.vcd"
    vcd.write_text("$enddefinitions $end\n#0\n")
    r = run(program, str(vcd), str(tmp_path / "out.png"), env=env)
    assert r.returncode == 2
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    assert len(lines) == 1, r.stderr
    assert lines[0].startswith(f"{program}: the Python module 'matplotlib' "
                               "is missing")
    assert "python3-matplotlib" in lines[0]
    assert not (tmp_path / "out.png").exists()


def test_ctest_names_are_readable():
    # Parameterised tests are named by their cases, not by the bytes of
    # their parameters.
    listed = subprocess.run(["ctest", "-N"], cwd=BUILD, capture_output=True,
                            text=True, timeout=120)
    assert listed.returncode == 0, listed.stderr
    names = [line for line in listed.stdout.splitlines() if "Test" in line]
    assert names
    unreadable = [n for n in names
                  if "GetParam()" in n or "byte object" in n or "\t" in n]
    assert unreadable == []
