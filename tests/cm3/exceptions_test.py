"""The emulated Cortex-M3's exception model on a small image of its own:
nesting by priority, tail-chaining, BASEPRI and PRIMASK, SVCall, PendSV,
stack realignment on both stacks, and each kind of fault ending in the
image's HardFault_Handler."""
import os
import subprocess
import sys

VELTOR = os.environ["VELTOR"]
IMAGES = os.environ["IMAGES"].split(":")
LOG = "abcdefghgspgmgP\n"


def main():
    assert len(IMAGES) == 4, IMAGES
    for image in IMAGES:
        run = subprocess.run(
            [VELTOR, "--image", image, "--no-rt", "--stop-at", "1"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=60)
        assert run.stdout == LOG, (image, run.stdout)
        assert run.returncode == 3, (image, run.returncode, run.stderr)
        assert "firmware stopped in HardFault_Handler" in run.stderr, (
            image, run.stderr)


if __name__ == "__main__":
    main()
    sys.exit(0)
