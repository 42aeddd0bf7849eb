"""The simulator's posts of its input into a development-mode image, on a
small image of its own (post_image.S): each byte arrives once, in order,
only in thread mode with nothing masked (not under BASEPRI, not under
PRIMASK, not in a handler), and the interrupted code finds every register
as it left it."""
import os
import subprocess
import sys
import tempfile

VELTOR = os.environ["VELTOR"]
IMAGE = os.environ["IMAGE"]


def main():
    with tempfile.NamedTemporaryFile(suffix=".txt") as data:
        data.write(b"AB")
        data.flush()
        run = subprocess.run(
            [VELTOR, "--image", IMAGE, "--no-rt", "--stop-at", "1",
             "--input", data.name],
            stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=60)
    assert run.returncode == 0, (run.returncode, run.stderr)
    # The phases m, p, h and t, then A and B each in phase t, then R.
    assert run.stdout == "mphtAtBtR\n", run.stdout


if __name__ == "__main__":
    main()
    sys.exit(0)
