#!/usr/bin/env python3
"""Checks of the chip image and the object modules, read with the cross
binutils: vector table, memory placement, linker symbols, module symbols.

Usage: check_image.py --build-dir DIR [--tools-prefix arm-none-eabi-] TestName
"""
import argparse
import re
import struct
import subprocess
import sys
import unittest

ARGS = None

LOCAL_SRAM = (0x10000000, 0x10008000)
AHB_SRAM = (0x2007C000, 0x20084000)
FLASH = (0x00000000, 0x00080000)

SYSTEM_ENTRIES = {
    1: "ResetISR", 2: "NMI_Handler", 3: "HardFault_Handler",
    4: "MemManage_Handler", 5: "BusFault_Handler", 6: "UsageFault_Handler",
    11: "vPortSVCHandler", 12: "DebugMon_Handler",
    14: "xPortPendSVHandler", 15: "xPortSysTickHandler",
}
RESERVED_ENTRIES = (7, 8, 9, 10, 13)
DRIVER_INTERRUPTS = {21: "UART0_IRQHandler", 22: "UART1_IRQHandler",
                     25: "PWM1_IRQHandler"}

MODULE_SYMBOLS = {
    "quillet": {
        "stt_line", "stt_x", "stt_y", "stt_z",
        "stt_init", "stt_getCurrentLine", "stt_setCurrentLine",
        "stt_getX", "stt_getY", "stt_getZ", "stt_setX", "stt_setY", "stt_setZ",
    },
    "tessary": {
        "ptj_program", "ptj_init", "ptj_getLine", "ptj_storeProgram",
        # The line count the module's header publishes to its callers.
        "ptj_lineCount",
    },
}


def tool(name, *args):
    return subprocess.run([ARGS.tools_prefix + name, *args], check=True,
                          capture_output=True, text=True).stdout


def symbols(path):
    """name -> (value, size, type letter) of every symbol nm lists."""
    table = {}
    for line in tool("nm", "-S", path).splitlines():
        parts = line.split()
        if len(parts) == 4:
            table[parts[3]] = (int(parts[0], 16), int(parts[1], 16), parts[2])
        elif len(parts) == 3:
            table[parts[2]] = (int(parts[0], 16), 0, parts[1])
        elif len(parts) == 2:
            table[parts[1]] = (0, 0, parts[0])
    return table


def sections(path):
    """(name, type, address, size, flags) of every section of the ELF."""
    result = []
    for line in tool("readelf", "-SW", path).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+"
                     r"([0-9a-f]+)\s+\S+\s+([A-Z]*)", line)
        if m:
            result.append((m.group(1), m.group(2), int(m.group(3), 16),
                           int(m.group(4), 16), m.group(5)))
    return result


class Image:
    def __init__(self, build_dir):
        self.elf = build_dir + "/veltor.elf"
        self.symbols = symbols(self.elf)
        self.sections = sections(self.elf)
        # The flash image as programmed: the BIN the build made with objcopy.
        with open(build_dir + "/veltor.bin", "rb") as f:
            self.flash = f.read()

    def word(self, index):
        return struct.unpack_from("<I", self.flash, 4 * index)[0]

    def address(self, name):
        return self.symbols[name][0]


class VectorTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = Image(ARGS.build_dir)

    def handler_at(self, entry):
        value = self.image.word(entry)
        self.assertEqual(value & 1, 1, "entry %d lacks the Thumb bit" % entry)
        names = sorted(n for n, (v, _, t) in self.image.symbols.items()
                       if v == value & ~1 and t in "TtWw")
        return value & ~1, names

    def test_table_is_at_flash_address_zero(self):
        self.assertEqual(self.image.address("g_pfnVectors"), 0)
        self.assertEqual(self.image.symbols["g_pfnVectors"][1], 51 * 4)

    def test_word_zero_is_the_top_of_local_sram(self):
        self.assertEqual(self.image.word(0), 0x10008000)

    def test_system_entries_name_their_handlers(self):
        for entry, name in SYSTEM_ENTRIES.items():
            with self.subTest(entry=entry, handler=name):
                address, _ = self.handler_at(entry)
                self.assertEqual(address, self.image.address(name))

    def test_reserved_entries_are_zero(self):
        for entry in RESERVED_ENTRIES:
            with self.subTest(entry=entry):
                self.assertEqual(self.image.word(entry), 0)

    def test_driver_interrupts_reach_the_drivers(self):
        default = self.image.address("IntDefaultHandler")
        for entry, name in DRIVER_INTERRUPTS.items():
            with self.subTest(entry=entry, handler=name):
                address, _ = self.handler_at(entry)
                self.assertEqual(address, self.image.address(name))
                self.assertNotEqual(address, default)
                self.assertIn(self.image.symbols[name][2], "Tt",
                              "%s must be the driver's own definition" % name)

    def test_every_other_interrupt_reaches_the_default_handler(self):
        default = self.image.address("IntDefaultHandler")
        for entry in range(16, 51):
            if entry in DRIVER_INTERRUPTS:
                continue
            with self.subTest(entry=entry):
                address, _ = self.handler_at(entry)
                self.assertEqual(address, default)

    def test_entry_point_is_the_reset_handler(self):
        header = tool("readelf", "-h", self.image.elf)
        entry = int(re.search(r"Entry point address:\s+0x([0-9a-f]+)", header).group(1), 16)
        self.assertEqual(entry & ~1, self.image.address("ResetISR"))


class Memory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = Image(ARGS.build_dir)

    def test_linker_symbols(self):
        expected = {
            "_vStackTop": 0x10008000,
            "__top_MFlash512": 0x00080000,
            "__top_RamLoc32": 0x10008000,
            "__top_RamAHB32": 0x20084000,
        }
        for name, value in expected.items():
            with self.subTest(symbol=name):
                self.assertEqual(self.image.address(name), value)

    def test_data_and_bss_lie_in_local_sram_in_order(self):
        s = self.image.address
        self.assertLessEqual(LOCAL_SRAM[0], s("_data"))
        self.assertLessEqual(s("_data"), s("_edata"))
        self.assertLessEqual(s("_edata"), s("_bss"))
        self.assertLessEqual(s("_bss"), s("_ebss"))
        self.assertLess(s("_ebss"), LOCAL_SRAM[1])
        for name in ("_data", "_edata", "_bss", "_ebss"):
            self.assertEqual(s(name) % 4, 0, name + " is word-aligned")

    def test_data_image_follows_the_code(self):
        s = self.image.address
        data = next(x for x in self.image.sections if x[0] == ".data")
        self.assertEqual(data[2], s("_data"))
        # The initial values sit in the flash image right at _etext.
        lma = re.search(r"LOAD\s+0x[0-9a-f]+\s+0x10000000\s+0x([0-9a-f]+)",
                        tool("readelf", "-lW", self.image.elf))
        if data[3] > 0:
            self.assertIsNotNone(lma)
            self.assertEqual(int(lma.group(1), 16), s("_etext"))
        self.assertEqual(len(self.image.flash), s("_etext") + data[3])

    def test_allocated_sections_fit_their_regions(self):
        for name, kind, address, size, flags in self.image.sections:
            if "A" not in flags or size == 0:
                continue
            with self.subTest(section=name):
                in_flash = FLASH[0] <= address and address + size <= FLASH[1]
                in_sram = LOCAL_SRAM[0] <= address and address + size <= LOCAL_SRAM[1]
                self.assertTrue(in_flash or in_sram, "%s at %#x" % (name, address))
                if "W" in flags:
                    self.assertTrue(in_sram, "%s is writable data outside local SRAM" % name)

    def test_nothing_in_ahb_sram(self):
        for name, kind, address, size, flags in self.image.sections:
            if "A" in flags and size > 0:
                with self.subTest(section=name):
                    self.assertFalse(address < AHB_SRAM[1] and address + size > AHB_SRAM[0])
        for name, (value, size, kind) in self.image.symbols.items():
            if kind in "BbDdRrTt":
                with self.subTest(symbol=name):
                    self.assertFalse(AHB_SRAM[0] <= value < AHB_SRAM[1])

    def test_kernel_heap_is_zero_initialised_data(self):
        heap = [(v, size) for n, (v, size, t) in self.image.symbols.items() if "ucHeap" in n]
        self.assertEqual(len(heap), 1)
        address, size = heap[0]
        self.assertEqual(size, 19 * 1024)
        self.assertLessEqual(self.image.address("_bss"), address)
        self.assertLessEqual(address + size, self.image.address("_ebss"))

    def test_one_allocator_and_no_program_break(self):
        names = self.image.symbols
        for symbol in ("_sbrk", "_sbrk_r", "__malloc_av_", "__malloc_free_list",
                       "__malloc_sbrk_start", "_malloc_usable_size_r"):
            with self.subTest(symbol=symbol):
                self.assertNotIn(symbol, names)
        with open(ARGS.build_dir + "/veltor.map") as f:
            link_map = f.read()
        for member in ("mallocr.o", "nano-mallocr.o", "freer.o", "nano-freer.o",
                       "sbrkr.o", "syssbrk.o"):
            with self.subTest(library_member=member):
                self.assertNotIn("(lib_a-" + member + ")", link_map)

    def test_no_constructor_lists(self):
        for name, kind, address, size, flags in self.image.sections:
            if name.startswith((".init_array", ".preinit_array", ".ctors")):
                self.assertEqual(size, 0)


def read_intel_hex(path):
    """{address: byte} of an Intel HEX file, every record's sum checked."""
    memory = {}
    upper = 0
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            assert line[0] == ":", line
            record = bytes.fromhex(line[1:])
            assert sum(record) & 0xFF == 0, "record sum: " + line
            count, address, kind = record[0], (record[1] << 8) | record[2], record[3]
            data = record[4:4 + count]
            assert len(data) == count, line
            if kind == 0:
                for i, b in enumerate(data):
                    memory[upper + address + i] = b
            elif kind == 4:
                upper = struct.unpack(">H", data)[0] << 16
            elif kind == 1:
                break
    return memory


class Checksum(unittest.TestCase):
    """The image as programmed: the boot loader takes the user code only
    when the first eight words of the vector table sum to zero."""

    @classmethod
    def setUpClass(cls):
        cls.image = Image(ARGS.build_dir)
        with open(ARGS.build_dir + "/veltor-flash.bin", "rb") as f:
            cls.flash = f.read()

    def test_first_eight_words_sum_to_zero(self):
        words = struct.unpack_from("<8I", self.flash)
        self.assertEqual(sum(words) & 0xFFFFFFFF, 0)
        self.assertNotEqual(words[7], 0)

    def test_elf_keeps_zero_in_word_seven(self):
        self.assertEqual(self.image.word(7), 0)
        # Read from the ELF itself, not from a file made of it.
        dump = tool("objdump", "-s", "-j", ".text", "--start-address=0x1c",
                    "--stop-address=0x20", self.image.elf)
        m = re.search(r"^\s*0*1c ([0-9a-f]{8})", dump, re.M)
        self.assertIsNotNone(m, dump)
        self.assertEqual(m.group(1), "00000000")

    def test_only_word_seven_differs_from_the_linked_image(self):
        self.assertEqual(len(self.flash), len(self.image.flash))
        self.assertEqual(self.flash[:28], self.image.flash[:28])
        self.assertEqual(self.flash[32:], self.image.flash[32:])

    def test_hex_holds_the_programmed_image_from_address_zero(self):
        memory = read_intel_hex(ARGS.build_dir + "/veltor-flash.hex")
        self.assertEqual(sorted(memory), list(range(len(self.flash))))
        self.assertEqual(bytes(memory[a] for a in range(len(self.flash))),
                         self.flash)


class OpenOcd(unittest.TestCase):
    """The board's OpenOCD configuration loads with OpenOCD's own chip
    scripts (a dummy probe; nothing is connected)."""

    def test_configuration_loads(self):
        if not ARGS.openocd:
            self.skipTest("openocd not found")
        run = subprocess.run(
            [ARGS.openocd, "-f", "interface/dummy.cfg",
             "-f", ARGS.openocd_config, "-c", "shutdown"],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("shutdown command invoked", run.stderr)
        self.assertIn("lpc17xx", subprocess.run(
            [ARGS.openocd, "-f", "interface/dummy.cfg",
             "-f", ARGS.openocd_config, "-c", "echo [target names]",
             "-c", "shutdown"],
            capture_output=True, text=True, timeout=60).stderr)


class Figures(unittest.TestCase):
    """The README's flash and static RAM figures are those of this image."""

    @classmethod
    def setUpClass(cls):
        cls.image = Image(ARGS.build_dir)
        with open(ARGS.readme) as f:
            cls.readme = f.read()

    def figure(self, pattern):
        m = re.search(pattern, self.readme, re.M)
        self.assertIsNotNone(m, pattern)
        return [int(g.replace(",", "")) for g in m.groups()]

    def section_size(self, name):
        return next((x[3] for x in self.image.sections if x[0] == name), 0)

    def test_flash(self):
        (flash,) = self.figure(r"^\| flash \| ([\d,]+) bytes \|")
        self.assertEqual(flash, len(self.image.flash),
                         "scripts/bench.sh prints the figure")

    def test_static_ram(self):
        ram, heap = self.figure(r"^\| static RAM \| ([\d,]+) bytes, of which "
                                r"the kernel heap ([\d,]+) \|")
        self.assertEqual(ram, self.section_size(".data") +
                         self.section_size(".bss"))
        heaps = [size for n, (_, size, _) in self.image.symbols.items()
                 if "ucHeap" in n]
        self.assertEqual([heap], heaps)


class Modules(unittest.TestCase):
    def check(self, module):
        path = "%s/%s.o" % (ARGS.build_dir, module)
        header = tool("readelf", "-h", path)
        self.assertIn("REL (Relocatable file)", header)
        self.assertRegex(header, r"Machine:\s+ARM")
        attributes = tool("readelf", "-A", path)
        self.assertIn("Tag_CPU_arch: v7", attributes)
        self.assertIn("Tag_CPU_arch_profile: Microcontroller", attributes)
        table = symbols(path)
        defined = {n for n, (_, _, t) in table.items() if t in "TDBRC"}
        self.assertEqual(defined, MODULE_SYMBOLS[module])
        undefined = {n for n, (_, _, t) in table.items() if t == "U"}
        self.assertEqual(undefined, set(), "the module calls nothing outside itself")
        # The image carries the same definitions.
        image = symbols(ARGS.build_dir + "/veltor.elf")
        for name in MODULE_SYMBOLS[module]:
            with self.subTest(symbol=name):
                self.assertTrue(name in image, name + " missing from the image")
                self.assertEqual(image[name][1], table[name][1], "size of " + name)

    def test_quillet(self):
        self.check("quillet")

    def test_tessary(self):
        self.check("tessary")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--tools-prefix", default="arm-none-eabi-")
    parser.add_argument("--openocd", default="")
    parser.add_argument("--openocd-config", default="")
    parser.add_argument("--readme", default="")
    parser.add_argument("tests", nargs="*")
    ARGS, rest = parser.parse_known_args()
    argv = [sys.argv[0], "-v"] + ARGS.tests + rest
    unittest.main(argv=argv)


if __name__ == "__main__":
    main()
