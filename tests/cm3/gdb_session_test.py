"""A debugger session on the chip image: gdb-multiarch connects to the
emulated Cortex-M3, stops in trj_generateSetpoint, reads globals, continues
and detaches; the run then goes on to its stop time."""
import os
import re
import subprocess
import sys

VELTOR = os.environ["VELTOR"]
IMAGE = os.environ["VELTOR_IMAGE"]
GDB = os.environ.get("GDB", "gdb-multiarch")


def main():
    sim = subprocess.Popen(
        [VELTOR, "--image", IMAGE, "--no-rt", "--stop-at", "3", "--gdb", "0"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    try:
        port = None
        for line in sim.stderr:
            m = re.match(r"gdb: 127\.0\.0\.1:(\d+)", line)
            if m:
                port = m.group(1)
                break
        assert port, "the simulator did not say where its debugger port is"
        session = subprocess.run(
            [GDB, "-nx", "-batch",
             "-ex", "target remote 127.0.0.1:" + port,
             "-ex", "print/x $pc",
             "-ex", "print SystemFrequency",
             "-ex", "break trj_generateSetpoint",
             "-ex", "continue",
             "-ex", "print/x $pc",
             "-ex", "print stt_line",
             "-ex", "print SystemFrequency",
             "-ex", "continue",
             "-ex", "print stt_line",
             "-ex", "detach",
             IMAGE],
            capture_output=True, text=True, timeout=120)
        out = session.stdout + session.stderr
        print(out)
        values = dict(re.findall(r"^\$(\d+) = (.*)$", out, re.M))
        symbols = subprocess.run(
            ["arm-none-eabi-nm", IMAGE], capture_output=True, text=True,
            check=True).stdout
        reset = int(re.search(r"^([0-9a-f]+) T ResetISR$", symbols,
                              re.M).group(1), 16)
        generate = out.split("Breakpoint 1 at ")[1].split(":")[0]
        # Halted at reset: the first instruction of the reset handler; the
        # initialised data is not copied into SRAM yet.
        assert int(values["1"], 16) == reset, values
        assert values["2"] == "0", values
        # Stopped at the breakpoint, after SystemClockUpdate.
        assert out.count("Breakpoint 1, trj_generateSetpoint") == 2, out
        assert int(values["3"], 16) == int(generate, 16), values
        assert values["4"] == "0", values
        assert values["5"] == "72000000", values
        assert values["6"] == "0", values
        assert "detached" in out, out
        rest = sim.communicate(timeout=120)
        console = rest[0]
        assert sim.returncode == 0, (sim.returncode, rest[1])
        assert console.startswith(
            "nao apague esta linha\nHardware setup completed.\n"), console
    finally:
        if sim.poll() is None:
            sim.kill()
            sim.wait()


if __name__ == "__main__":
    main()
    sys.exit(0)
