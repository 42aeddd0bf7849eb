"""The README's run of the chip image: the two start-up lines on standard
output, the LED on standard error toggling once a second, exit 0 at 3 s."""
import os
import re
import subprocess
import sys

VELTOR = os.environ["VELTOR"]
IMAGE = os.environ["VELTOR_IMAGE"]


def main():
    run = subprocess.run(
        [VELTOR, "--image", IMAGE, "--no-rt", "--stop-at", "3"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, (run.returncode, run.stderr)
    assert run.stdout == ("nao apague esta linha\n"
                          "Hardware setup completed.\n"), run.stdout
    led = re.findall(r"^\[sim +([0-9.]+)\] LED2 \(P0\.22\) (on|off)$",
                     run.stderr, re.M)
    assert [state for _, state in led] == ["off", "on", "off", "on"], led
    times = [float(t) for t, _ in led]
    assert times[1] < 0.01, times
    for a, b in zip(times[1:], times[2:]):
        assert abs(b - a - 1.0) < 1e-4, times


if __name__ == "__main__":
    main()
    sys.exit(0)
