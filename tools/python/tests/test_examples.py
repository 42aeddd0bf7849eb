"""Examples: the simulator started on a free port, a trajectory started,
its line read over TCP and over a serial port (a pseudo-terminal)."""
import time

import pytest

from veltor import LINE, X, Client, Simulator, SimulatorError

# Longest wait for the line to move; the trajectory's period is 200 ms of
# virtual time, paced to the wall clock.
PATIENCE = 60.0


def lines_after_start(link, count):
    """Starts the trajectory and reads the line register until it has
    counted `count` lines; returns every value read."""
    assert link.start() == 1
    seen = []
    deadline = time.monotonic() + PATIENCE
    while (not seen or seen[-1] < count) and time.monotonic() < deadline:
        seen.append(link.read(LINE))
    return seen


def check_counting(seen, count):
    assert seen[-1] >= count
    assert seen == sorted(seen)  # counts up, never back
    assert seen[-1] <= 50


def test_start_and_read_the_line_over_tcp(veltor_program):
    with Simulator(veltor_program) as sim:
        assert sim.host == "127.0.0.1" and sim.port > 0
        with Client.tcp(sim.host, sim.port) as link:
            assert link.read(LINE) == 0
            check_counting(lines_after_start(link, 3), 3)
            assert link.read(X) == 0  # the position stays 0
    assert sim.returncode == 0


def test_a_program_file_and_a_serial_port(veltor_program, examples):
    with Simulator(veltor_program, uart0="pty",
                   args=["--program", str(examples / "square.csv")]) as sim:
        assert sim.device.startswith("/dev/")
        with Client.serial(sim.device) as link:
            check_counting(lines_after_start(link, 2), 2)
    assert sim.returncode == 0
    assert any("square.csv: 17 lines loaded" in m for m in sim.messages)


def test_console_to_a_file(veltor_program, tmp_path):
    console = tmp_path / "console.txt"
    with Simulator(veltor_program, console=console) as sim:
        with Client.tcp(sim.host, sim.port) as link:
            link.start()
    text = console.read_text()
    assert text.startswith("nao apague esta linha\nHardware setup completed.\n")
    assert "start program\n" in text


def test_simulator_that_cannot_start(veltor_program, tmp_path):
    with pytest.raises(SimulatorError, match="did not attach UART0"):
        with Simulator(veltor_program, uart0="tcp:99999"):
            pass
    with pytest.raises(SimulatorError):
        with Simulator(tmp_path / "missing"):
            pass
