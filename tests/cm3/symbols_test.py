"""What the simulator finds in the chip image by symbol, when the symbols
are missing or wrong: a stripped image (arm-none-eabi-objcopy --strip-all)
names each feature it loses once and refuses a program with exit status 1;
an image whose _mode, stt_line or ptj_program lies in a peripheral block is
told once and never read there (the simulator's own reads must not fault
the firmware)."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

VELTOR = os.environ["VELTOR"]
IMAGE = os.environ["VELTOR_IMAGE"]
OBJCOPY = os.environ["OBJCOPY"]
PROGRAM = os.environ["PROGRAM"]
START = b":010600000118\r\n"
# A peripheral address no model of the board answers.
PERIPHERAL = 0x40090000


def move_symbol(elf, name, value):
    """`elf` (32-bit little-endian) with the symbol `name` at `value`."""
    data = bytearray(elf)
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize)
                for i in range(shnum)]
    moved = 0
    for s in sections:
        if s[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[s[6]]
        for at in range(s[4], s[4] + s[5], 16):
            name_at, = struct.unpack_from("<I", data, at)
            start = strtab[4] + name_at
            end = data.index(b"\0", start)
            if data[start:end] == name.encode():
                struct.pack_into("<I", data, at + 4, value)
                moved += 1
    assert moved == 1, (name, moved)
    return bytes(data)


class Symbols(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.start = self.path("start.txt")
        with open(self.start, "wb") as f:
            f.write(START)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def run_image(self, image):
        return subprocess.run(
            [VELTOR, "--image", image, "--program", PROGRAM, "--input", self.start,
             "--vcd", self.path("run.vcd"), "--console", self.path("console.txt"),
             "--no-rt", "--stop-at", "2"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)

    def test_a_stripped_image_names_each_lost_feature_once_and_refuses_the_program(self):
        stripped = self.path("stripped.elf")
        subprocess.run([OBJCOPY, "--strip-all", IMAGE, stripped], check=True)
        run = self.run_image(stripped)
        self.assertEqual(run.returncode, 1, run.stderr)
        warnings = [l for l in run.stderr.splitlines() if "no symbol table" in l]
        for feature in ["--program", "input to the PC link", "current_line",
                        "idle time"]:
            with self.subTest(feature=feature):
                self.assertEqual(sum(feature in w for w in warnings), 1, run.stderr)
        self.assertEqual(len(warnings), 4, run.stderr)
        self.assertIn("not loaded", run.stderr)

    def test_a_symbol_in_a_peripheral_block_is_refused_and_never_read(self):
        with open(IMAGE, "rb") as f:
            elf = f.read()
        for name in ["_mode", "stt_line", "ptj_program"]:
            with self.subTest(symbol=name):
                image = self.path(name + ".elf")
                with open(image, "wb") as f:
                    f.write(move_symbol(elf, name, PERIPHERAL))
                run = self.run_image(image)
                self.assertNotIn("HardFault", run.stderr)
                self.assertNotEqual(run.returncode, 3, run.stderr)
                told = [l for l in run.stderr.splitlines()
                        if name + " (0x%08x" % PERIPHERAL in l and "not in RAM" in l]
                self.assertEqual(len(told), 1, run.stderr)
                # Only the program needs its symbol to load.
                self.assertEqual(run.returncode, 1 if name == "ptj_program" else 0,
                                 run.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
