"""The emulator library is loaded only by a run of a chip image: a run of
the built-in firmware starts without it (glibc's loader says which
libraries it initialises, LD_DEBUG=libs)."""
import os
import subprocess
import sys
import unittest

VELTOR = os.environ["VELTOR"]
IMAGE = os.environ["VELTOR_IMAGE"]


def loaded_libraries(args):
    run = subprocess.run([VELTOR, "--no-rt", "--stop-at", "0.01"] + args,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         env=dict(os.environ, LD_DEBUG="libs"), timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    return [line.split("calling init:")[1].strip()
            for line in run.stderr.splitlines() if "calling init:" in line]


class Loader(unittest.TestCase):
    def test_the_built_in_firmware_runs_without_the_emulator_library(self):
        libraries = loaded_libraries([])
        self.assertTrue(libraries)  # the loader did say what it loaded
        self.assertFalse([l for l in libraries if "libunicorn" in l], libraries)

    def test_a_chip_image_loads_it(self):
        libraries = loaded_libraries(["--image", IMAGE])
        self.assertTrue([l for l in libraries if "libunicorn.so.2" in l], libraries)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
