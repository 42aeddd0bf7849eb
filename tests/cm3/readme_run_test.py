"""The README's runs of the chip image: the two start-up lines on standard
output, the LED on standard error toggling once a second, exit 0 at 3 s;
and with the start request as input, the whole trajectory, the console the
same as the built-in firmware's."""
import os
import re
import subprocess
import sys

VELTOR = os.environ["VELTOR"]
IMAGE = os.environ["VELTOR_IMAGE"]
START = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                     "examples", "start.txt")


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


def run_with_input(*args):
    run = subprocess.run(
        [VELTOR, *args, "--no-rt", "--stop-at", "12", "--input", START],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, (run.returncode, run.stderr)
    return run.stdout


def started_by_input():
    image = run_with_input("--image", IMAGE)
    lines = [l for l in image.splitlines() if l.startswith("CurrLine ")]
    assert lines == ["CurrLine %d" % i for i in range(50)], lines
    assert "starting trajectory" in image, image[:400]
    # The built-in firmware of this build, when its link mode is the image's.
    if os.environ.get("VELTOR_LINK_MODE") == "DEVELOPMENT":
        assert image == run_with_input(), "the image and the built-in firmware differ"


if __name__ == "__main__":
    main()
    started_by_input()
    sys.exit(0)
