"""scripts/run.sh as a user meets it: the firmware runs; missing packages
for a user without root end in what to run; under sudo the build and the
run happen as the calling user; --real says how to connect veltor-master.

The build trees are the source tree's own (build/host, build/host-real):
these tests run from those trees' ctest, where the script's build is a
quiet no-op."""
import os
import re
import select
import subprocess
import time
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
RUN = SOURCE / "scripts/run.sh"


def fake_tools(tmp_path, scripts):
    """A directory of stand-in programs, put first on PATH."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in scripts.items():
        path = bin_dir / name
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(0o755)
    env = dict(os.environ)
    env["PATH"] = f"{bin_dir}:{env['PATH']}"
    env.pop("SUDO_UID", None)
    env.pop("SUDO_GID", None)
    return env


def test_runs_the_firmware():
    run = subprocess.run([str(RUN), "--no-rt", "--stop-at", "1.5"],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "nao apague esta linha\nHardware setup completed.\n"
    assert re.search(r"^\[sim +1\.\d+\] LED2 \(P0\.22\) off$", run.stderr, re.M)


def test_missing_packages_without_root(tmp_path):
    env = fake_tools(tmp_path, {
        "id": 'echo 1000\n',
        "dpkg-query": "exit 1\n",
        "cmake": f"echo cmake >> {tmp_path}/ran; exit 1\n",
        "apt-get": f"echo apt-get >> {tmp_path}/ran; exit 1\n",
    })
    run = subprocess.run([str(RUN), "--no-rt", "--stop-at", "1"], env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert "python3-pytest" in run.stderr  # the missing ones are named
    assert "sudo scripts/install-deps.sh" in run.stderr
    assert run.stdout == ""
    assert not (tmp_path / "ran").exists()  # nothing built or installed


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root, as under sudo")
def test_under_sudo_builds_and_runs_as_the_calling_user(tmp_path):
    log = tmp_path / "log"
    env = fake_tools(tmp_path, {
        # Records how each command was started, then runs it (as root:
        # there is no second user here).
        "setpriv": f'echo "setpriv $*" >> {log}\n'
                   'while [ "$1" != env ]; do shift; done\nexec "$@"\n',
        "chown": f'echo "chown $*" >> {log}\n',
    })
    env["SUDO_UID"] = "4321"
    env["SUDO_GID"] = "4322"
    stamp = SOURCE / "build/host/run.sh.stamp"
    stamp.unlink(missing_ok=True)  # a build is due
    run = subprocess.run([str(RUN), "--no-rt", "--stop-at", "1"], env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("nao apague esta linha\n")
    lines = log.read_text().splitlines()
    assert "chown 4321:4322 build" in lines
    assert "chown -R 4321:4322 build/host" in lines
    started = [l for l in lines if l.startswith("setpriv")]
    assert len(started) == 3  # configure, build, the simulator
    for line in started:
        assert line.startswith("setpriv --reuid=4321 --regid=4322 "
                               "--init-groups env HOME=")
    assert "cmake --preset host" in started[0]
    assert "cmake --build --preset host --target veltor" in started[1]
    assert started[2].endswith("build/host/sim/veltor --no-rt --stop-at 1")
    assert "chown 4321:4322 build/host/run.sh.stamp" in lines


def recording_cmake(tmp_path):
    """A stand-in cmake that records its runs and builds nothing (the
    programs are built already)."""
    return fake_tools(tmp_path, {
        "cmake": f'echo "cmake $*" >> {tmp_path}/cmake-runs\n'})


def cmake_runs(tmp_path):
    path = tmp_path / "cmake-runs"
    return path.read_text().splitlines() if path.exists() else []


@pytest.fixture
def stamp():
    """run.sh's stamp of build/host, removed before and after: the stand-in
    cmake builds nothing, so its stamp must not outlive the test."""
    path = SOURCE / "build/host/run.sh.stamp"
    path.unlink(missing_ok=True)
    yield path
    path.unlink(missing_ok=True)


def test_later_runs_start_without_building_when_nothing_changed(tmp_path,
                                                                 stamp):
    env = recording_cmake(tmp_path)
    args = [str(RUN), "--no-rt", "--stop-at", "0.2"]
    first = subprocess.run(args, env=env, capture_output=True, text=True,
                           timeout=120)
    assert first.returncode == 0, first.stderr
    assert [r.split()[1] for r in cmake_runs(tmp_path)] == ["--preset",
                                                            "--build"]
    # Nothing changed: the simulator starts with no configure or build.
    again = subprocess.run(args, env=env, capture_output=True, text=True,
                           timeout=120)
    assert again.returncode == 0, again.stderr
    assert again.stdout == first.stdout
    assert len(cmake_runs(tmp_path)) == 2
    # A file of the tree newer than the last build: it builds again.
    os.utime(stamp, (0, 0))
    third = subprocess.run(args, env=env, capture_output=True, text=True,
                           timeout=120)
    assert third.returncode == 0, third.stderr
    assert len(cmake_runs(tmp_path)) == 4


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_is_the_script_s_own_and_builds_nothing(tmp_path, flag):
    env = recording_cmake(tmp_path)
    run = subprocess.run([str(RUN), "--no-rt", flag], env=env,
                         capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.startswith("usage: scripts/run.sh [--real] [OPTIONS]\n")
    assert "--real" in run.stdout
    assert "sim/veltor --help" in run.stdout  # where the simulator's are
    assert cmake_runs(tmp_path) == []


@pytest.mark.parametrize("args", [["--real", "--stop-at", "600"],
                                  ["--stop-at", "600", "--real"]],
                         ids=["real_mode first", "real_mode after options"])
def test_real_mode_says_how_to_connect(tmp_path, args):
    if not (SOURCE / "build/host-real/tools/veltor-master").exists():
        pytest.fail("build/host-real not built")
    sim = subprocess.Popen([str(RUN), *args],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, text=True)
    try:
        said = []
        command = None
        deadline = time.monotonic() + 600
        while command is None and time.monotonic() < deadline:
            ready, _, _ = select.select([sim.stderr], [], [], 1.0)
            if not ready:
                continue
            line = sim.stderr.readline()
            if not line:
                break
            said.append(line)
            m = re.match(r"  (\S+/veltor-master --port /dev/\S+) read line$",
                         line)
            if m:
                command = m.group(1)
        assert command is not None, "".join(said)
        assert any(l.startswith("uart0: ") for l in said)
        # The printed command, run as given, talks to the firmware.
        read = subprocess.run(command.split() + ["read", "line"],
                              cwd=SOURCE, capture_output=True, text=True,
                              timeout=60)
        assert read.returncode == 0, read.stderr
        assert read.stdout == "0\n"
    finally:
        sim.send_signal(2)
        sim.communicate(timeout=60)
    assert sim.returncode == 0
    console = (SOURCE / "build/host-real/console.txt").read_text()
    assert console.startswith("nao apague esta linha\n")
