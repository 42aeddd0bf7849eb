#!/usr/bin/env python3
"""Footprint of a chip image: flash, static RAM, the stack each task needs
along its worst call path, and (for the emulated board) the heap left after
start-up and each task's stack high-water mark measured on the emulated CPU.

Prints figures; never fails the build on a figure.

Stack analysis: every function's frame is read from its machine code (the
registers pushed and the stack space reserved in its body), calls from its
direct branches; an indirect call may reach any function whose address the
image stores outside the vector table (the standard library's stream
callbacks). A task's need is its deepest path plus what the processor and
the task switch put on the task's stack: the exception frame (8 words, plus
one word of alignment) and the registers the switch saves (8 words), plus
the top word the port leaves free.
"""
import argparse
import os
import re
import subprocess
import sys
import threading

TASKS = [
    ("BlinkLed", "taskBlinkLed"),
    ("Controller", "taskController"),
    ("NCProcessing", "taskNCProcessing"),
    ("CommPIC", "taskCommPIC"),
]
TASK_OVERHEAD = 32 + 4 + 32 + 4
# Where the standard library calls through a pointer, what it can reach
# there: formatted output calls its character sink, the stream flush calls
# the stream's write and seek, the stream walk calls flush or lock helpers.
PRINT_SINKS = {"__sfputs_r", "__ssputs_r"}
INDIRECT_TARGETS = {
    "_vfprintf_r": PRINT_SINKS, "_vfiprintf_r": PRINT_SINKS,
    "_svfprintf_r": PRINT_SINKS, "_svfiprintf_r": PRINT_SINKS,
    "_printf_i": PRINT_SINKS, "_printf_common": PRINT_SINKS,
    "__sflush_r": {"__swrite", "__sseek"},
    "_fwalk_reent": {"_fflush_r", "__fp_lock", "__fp_unlock"},
    "_fwalk": {"_fflush_r", "__fp_lock", "__fp_unlock"},
}
FLASH_TARGET = 24 * 1024
RAM_TARGET = 24 * 1024
HEAP_LEFT_TARGET = 2 * 1024
UNUSED_STACK_TARGET = 0.25

REG_LIST = re.compile(r"\{([^}]*)\}")
FUNC_HEADER = re.compile(r"^([0-9a-f]{8}) <(.+)>:$")
INSN = re.compile(r"^\s*([0-9a-f]+):\s+(?:[0-9a-f]{4}\s?){1,2}\s+(\S+)\s*(.*)$")
BRANCH_TARGET = re.compile(r"^([0-9a-f]+) <([^>+]+)>$")
WORD = re.compile(r"^\s*[0-9a-f]+:\s+([0-9a-f]{8})\s+\.word\s+0x([0-9a-f]{8})")


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def count_regs(operands):
    m = REG_LIST.search(operands)
    if not m:
        return 0, False
    n = 0
    pc = False
    for part in m.group(1).split(","):
        part = part.strip()
        if "-" in part:
            lo, hi = part.split("-")
            n += int(hi.strip()[1:]) - int(lo.strip()[1:]) + 1
        elif part:
            n += 1
            pc = pc or part == "pc"
    return n, pc


def immediate(operands):
    m = re.search(r"#(\d+)", operands)
    return int(m.group(1)) if m else 0


class Image:
    def __init__(self, args):
        self.args = args
        self.symbols = {}  # name -> (address, size, type)
        for line in run([args.nm, "-S", args.elf]).splitlines():
            parts = line.split()
            if len(parts) == 4:
                self.symbols[parts[3]] = (int(parts[0], 16), int(parts[1], 16), parts[2])
            elif len(parts) == 3:
                self.symbols[parts[2]] = (int(parts[0], 16), 0, parts[1])
        self.sections = []
        for line in run([args.readelf, "-SW", args.elf]).splitlines():
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*)", line)
            if m and "A" in m.group(5):
                self.sections.append((m.group(1), m.group(2), int(m.group(3), 16), int(m.group(4), 16)))

    def sym(self, name):
        return self.symbols[name][0]

    def memory(self):
        ram_base = self.sym("_data")
        flash = sum(size for name, kind, addr, size in self.sections if addr < ram_base)
        data = sum(size for name, kind, addr, size in self.sections
                   if addr >= ram_base and kind != "NOBITS")
        bss = sum(size for name, kind, addr, size in self.sections
                  if addr >= ram_base and kind == "NOBITS")
        heap = next((size for name, (addr, size, t) in self.symbols.items()
                     if "ucHeap" in name), 0)
        stack_room = self.sym("_vStackTop") - self.sym("_ebss")
        return flash + data, data, bss, heap, stack_room

    def call_graph(self):
        frames = {}
        calls = {}
        indirect = set()
        stored_words = set()
        vectors = (self.sym("__vectors_start__"), self.sym("__vectors_end__"))
        current = None
        depth = 0
        for line in run([self.args.objdump, "-d", "--no-show-raw-insn", self.args.elf]).splitlines():
            header = FUNC_HEADER.match(line)
            if header:
                current = header.group(2)
                frames.setdefault(current, 0)
                calls.setdefault(current, set())
                depth = 0
                continue
            if current is None:
                continue
            m = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
            if not m:
                continue
            address, op, operands = int(m.group(1), 16), m.group(2), m.group(3)
            if op == ".word":
                if not vectors[0] <= address < vectors[1]:
                    stored_words.add(int(operands.split()[0], 16))
                continue
            base = op.split(".")[0]
            if base in ("push", "stmdb") and (base == "push" or operands.startswith("sp!")):
                n, _ = count_regs(operands)
                depth += 4 * n
            elif base in ("pop", "ldmia") and (base == "pop" or operands.startswith("sp!")):
                n, has_pc = count_regs(operands)
                if not has_pc:
                    depth -= 4 * n
            elif base in ("sub", "subw") and operands.startswith("sp, ") and "#" in operands:
                depth += immediate(operands)
            elif base in ("add", "addw") and operands.startswith("sp, ") and "#" in operands \
                    and operands.count(",") <= 2:
                depth -= immediate(operands)
            elif re.match(r"^(bl|blx|b|b(eq|ne|cs|cc|mi|pl|vs|vc|hi|ls|ge|lt|gt|le))$", base):
                target = BRANCH_TARGET.match(operands.split(";")[0].strip())
                if target and target.group(2) != current:
                    calls[current].add(target.group(2))
                elif base == "blx" and operands.startswith("r"):
                    indirect.add(current)
            elif base == "bx" and not operands.startswith("lr"):
                indirect.add(current)
            frames[current] = max(frames[current], depth)
        functions = {name: addr for name, (addr, size, t) in self.symbols.items()
                     if t in ("T", "t", "W", "w")}
        by_address = {}
        for name, addr in functions.items():
            by_address.setdefault(addr | 1, name)
        handlers = set(TASK for _, TASK in TASKS)
        callbacks = set()
        for word in stored_words:
            name = by_address.get(word)
            if name and name in frames and name not in handlers \
                    and not name.endswith("Handler") and "Task" not in name:
                callbacks.add(name)
        unresolved = set()
        for name in indirect:
            if name in INDIRECT_TARGETS:
                calls[name] |= INDIRECT_TARGETS[name] & set(frames)
            else:
                calls[name] |= callbacks
                unresolved.add(name)
        return frames, calls, unresolved

    def worst_path(self, entry, frames, calls):
        memo = {}
        on_path = set()

        def walk(name):
            if name in memo:
                return memo[name]
            if name in on_path:
                return (0, [name + " (recursion)"])
            on_path.add(name)
            best = (0, [])
            for callee in calls.get(name, ()):
                if callee in frames:
                    best = max(best, walk(callee), key=lambda r: r[0])
            on_path.discard(name)
            result = (frames.get(name, 0) + best[0], [name] + best[1])
            memo[name] = result
            return result

        return walk(entry)


def su_warnings(su_dir):
    warnings = []
    for root, _, files in os.walk(su_dir):
        for f in files:
            if f.endswith(".su"):
                for line in open(os.path.join(root, f)):
                    fields = line.rstrip("\n").split("\t")
                    if len(fields) == 3 and fields[2] == "dynamic":
                        warnings.append(fields[0])
    return warnings


def qemu_run(args):
    """Boots the image with --footprint and returns its footprint lines."""
    cmd = [args.qemu, "-M", "mps2-an385", "-display", "none", "-monitor", "none",
           "-serial", "null", "-icount", "shift=5",
           "-semihosting-config", "enable=on,target=native,arg=veltor,arg=--footprint",
           "-kernel", args.elf]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, errors="replace")
    lines = []

    def read():
        for line in proc.stdout:
            if line.startswith("footprint "):
                lines.append(line.rstrip("\n"))
                if line.startswith("footprint done"):
                    return

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout=60)
    proc.kill()
    proc.wait()
    return [line for line in lines if line != "footprint done"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--elf", required=True)
    parser.add_argument("--readelf", default="arm-none-eabi-readelf")
    parser.add_argument("--nm", default="arm-none-eabi-nm")
    parser.add_argument("--objdump", default="arm-none-eabi-objdump")
    parser.add_argument("--platform", default="lpc1768")
    parser.add_argument("--su-dir")
    parser.add_argument("--stack", action="append", default=[],
                        help="TaskName=depth in words")
    parser.add_argument("--qemu")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    depths = dict((k, int(v)) for k, v in (s.split("=") for s in args.stack))

    image = Image(args)
    flash, data, bss, heap, stack_room = image.memory()
    out = print
    out("veltor footprint (%s)" % args.platform)
    out("  flash:      %6d bytes  (target %d: %s)" % (flash, FLASH_TARGET,
        "ok" if flash <= FLASH_TARGET else "over"))
    out("  static RAM: %6d bytes  (.data %d, .bss %d, of which kernel heap %d; target %d: %s)" % (
        data + bss, data, bss, heap, RAM_TARGET, "ok" if data + bss <= RAM_TARGET else "over"))
    out("  main stack: %6d bytes left above the static data" % stack_room)

    frames, calls, unresolved = image.call_graph()
    out("  task stacks, worst call path + %d bytes of exception and switch frames:" % TASK_OVERHEAD)
    for task, entry in TASKS:
        if entry not in frames:
            continue
        used, path = image.worst_path(entry, frames, calls)
        need = used + TASK_OVERHEAD
        depth = depths.get(task, 255) * 4
        out("    %-12s needs %5d bytes of %5d (%3d%% unused)%s" % (
            task, need, depth, 100 * (depth - need) // depth,
            "" if depth - need >= UNUSED_STACK_TARGET * depth else "  below the 25% margin"))
        if args.verbose:
            out("      " + " > ".join("%s[%d]" % (p, frames.get(p.split(" ")[0], 0)) for p in path))
    # The main stack: main's own path before the scheduler starts; after it,
    # nested handlers (kernel level, then the UART level, then a fault),
    # each adding an exception frame with its alignment word.
    before, _ = image.worst_path("main", frames, calls)
    levels = [("xPortSysTickHandler", "xPortPendSVHandler"),
              ("UART0_IRQHandler", "UART1_IRQHandler", "WDT_IRQHandler"),
              ("HardFault_Handler",)]
    handlers = 0
    for level in levels:
        handlers += 36 + max(image.worst_path(h, frames, calls)[0] for h in level)
    out("  main stack needs %d bytes before the scheduler starts, %d for nested handlers after" % (
        before, handlers))
    if args.verbose:
        out("  indirect calls taken to reach any stored function address: " +
            ", ".join(sorted(unresolved)))
    if args.su_dir:
        for name in su_warnings(args.su_dir):
            out("  unbounded dynamic stack in " + name)

    if args.qemu:
        lines = qemu_run(args)
        if not lines:
            out("  emulated run: no figures (the emulator gave none within 60 s)")
        for line in lines:
            out("  emulated run: " + line[len("footprint "):])
            m = re.match(r"footprint heap after start-up: (\d+) bytes free", line)
            if m and int(m.group(1)) < HEAP_LEFT_TARGET:
                out("    below the %d-byte target" % HEAP_LEFT_TARGET)
            m = re.match(r"footprint stack (\S+): depth (\d+) words, high-water mark (\d+)", line)
            if m and int(m.group(3)) < UNUSED_STACK_TARGET * int(m.group(2)):
                out("    below the 25% margin")
    return 0


if __name__ == "__main__":
    sys.exit(main())
