#!/usr/bin/env python3
"""Counts the instructions of one task switch on the emulated Cortex-M3.

Boots the qemu image on QEMU's mps2-an385 with -icount, one instruction per
translation block and an execution trace limited (-dfilter) to the PendSV
handler and vTaskSwitchContext. A switch is every instruction from the
handler's first one up to and including its exception return (the last
`bx lr` of the handler); the most frequent length over all switches of the
run is the common path and is printed as

    context switch: N instructions, about M cycles

Cycles are the sum over the instructions of that path by the Cortex-M3's
published instruction timings (zero wait states):
  data processing, IT, CLZ, MUL                  1
  MLA, MLS                                       2
  LDR/STR (one word, byte or halfword)           2
  LDM/STM/PUSH/POP of N registers                1 + N
  MRS, MSR                                       2
  DSB, DMB                                       1 (+ the barrier's wait)
  ISB, taken branch (B, BL, BX, CBZ, POP {pc})   1 + P, P = 3 (the upper
                                                 bound of the refill)
  conditional branch not taken, CBZ not taken    1
Instructions inside an IT block count as executed. The hardware's own
exception entry and return (stacking eight words each way) are not
instructions and are not in the figure.

Usage: switch_count.py --elf veltor.elf [--qemu qemu-system-arm]
                       [--nm arm-none-eabi-nm] [--seconds 4] [--verbose]
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

REFILL = 3
HANDLER = "xPortPendSVHandler"
CHOOSER = "vTaskSwitchContext"


def symbols(nm, elf):
    out = subprocess.run([nm, "-S", elf], check=True, capture_output=True,
                         text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:
            table[parts[3]] = (int(parts[0], 16), int(parts[1], 16))
    for name in (HANDLER, CHOOSER):
        if name not in table:
            sys.exit("switch_count: %s has no symbol %s" % (elf, name))
    return table


def disassembly(objdump, elf, ranges):
    """Address -> (size in bytes, mnemonic, operands) of the ranges."""
    code = {}
    for start, size in ranges:
        out = subprocess.run(
            [objdump, "-d", "--start-address=0x%x" % start,
             "--stop-address=0x%x" % (start + size), elf],
            check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            m = re.match(r"\s*([0-9a-f]+):\s+((?:[0-9a-f]{4}\s?)+)\s+(\S+)\s*(.*)$",
                         line)
            if not m:
                continue
            raw = m.group(2).split()
            code[int(m.group(1), 16)] = (2 * len(raw), m.group(3),
                                         m.group(4))
    return code


def registers_in(operands):
    m = re.search(r"\{([^}]*)\}", operands)
    if not m:
        return 1
    n = 0
    for part in m.group(1).split(","):
        part = part.strip()
        r = re.match(r"r(\d+)\s*-\s*r(\d+)", part)
        n += int(r.group(2)) - int(r.group(1)) + 1 if r else 1
    return n


def cycles(mnemonic, operands, taken):
    op = re.sub(r"(\.w|\.n)$", "", mnemonic)
    base = re.sub(r"(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)$", "",
                  op) if op not in ("bls", "bhs", "blt", "ble") else "b"
    if op in ("b", "bl", "bx", "blx") or (op.startswith("b") and
                                         base == "b"):
        return 1 + REFILL if taken else 1
    if op in ("cbz", "cbnz"):
        return 1 + REFILL if taken else 1
    if base in ("ldm", "ldmia", "ldmfd", "stm", "stmia", "stmdb", "stmfd",
                "push", "pop"):
        n = registers_in(operands)
        return 1 + n + (REFILL if "pc" in operands and base in
                        ("pop", "ldm", "ldmia", "ldmfd") else 0)
    if base.startswith("ldr") or base.startswith("str"):
        return 2 + (REFILL if re.match(r"pc\b", operands) else 0)
    if base in ("mrs", "msr", "mla", "mls"):
        return 2
    if base == "isb":
        return 1 + REFILL
    if base in ("dsb", "dmb"):
        return 1
    return 1


def trace(args, table):
    handler = table[HANDLER]
    chooser = table[CHOOSER]
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "exec.log")
        cmd = [args.qemu, "-M", "mps2-an385", "-display", "none",
               "-monitor", "none", "-icount", "shift=5", "-singlestep",
               "-d", "exec,nochain",
               "-dfilter", "0x%x+0x%x,0x%x+0x%x" % (handler + chooser),
               "-D", log, "-semihosting-config", "enable=on,target=native",
               "-kernel", args.elf]
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        try:
            _, err = proc.communicate(timeout=args.seconds)
            sys.exit("switch_count: qemu ended early: %s" %
                     err.decode(errors="replace").strip())
        except subprocess.TimeoutExpired:
            proc.terminate()
            proc.communicate()
        pcs = []
        with open(log, encoding="ascii", errors="replace") as f:
            for line in f:
                m = re.match(r"Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/", line)
                if m:
                    pcs.append(int(m.group(1), 16))
        return pcs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elf", required=True)
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--nm", default="arm-none-eabi-nm")
    parser.add_argument("--seconds", type=float, default=4.0,
                        help="wall time of the traced run")
    parser.add_argument("--verbose", action="store_true",
                        help="print the common path with each cycle count")
    args = parser.parse_args()
    if not os.path.isfile(args.elf):
        sys.exit("switch_count: no image %s" % args.elf)
    objdump = re.sub(r"nm$", "objdump", args.nm)
    table = symbols(args.nm, args.elf)
    code = disassembly(objdump, args.elf, [table[HANDLER], table[CHOOSER]])
    start = table[HANDLER][0] & ~1
    returns = [a for a, (_, mn, ops) in code.items()
               if table[HANDLER][0] <= a < sum(table[HANDLER]) and
               mn == "bx" and ops.strip() == "lr"]
    if not returns:
        sys.exit("switch_count: no exception return in %s" % HANDLER)
    end = max(returns)

    pcs = trace(args, table)
    paths = []
    i = 0
    while i < len(pcs):
        if pcs[i] != start:
            i += 1
            continue
        j = i
        while j < len(pcs) and pcs[j] != end:
            j += 1
        if j == len(pcs):
            break
        paths.append(tuple(pcs[i:j + 1]))
        i = j + 1
    if not paths:
        sys.exit("switch_count: no complete task switch in the trace")
    common, _ = collections.Counter(paths).most_common(1)[0]
    total = 0
    for k, pc in enumerate(common):
        size, mnemonic, operands = code.get(pc, (2, "?", ""))
        nxt = common[k + 1] if k + 1 < len(common) else None
        taken = nxt is None or nxt != pc + size
        c = cycles(mnemonic, operands, taken)
        total += c
        if args.verbose:
            print("  %08x  %-8s %-28s %d" % (pc, mnemonic, operands, c))
    if args.verbose:
        lengths = collections.Counter(len(p) for p in paths)
        print("  switches traced: %d; lengths: %s" %
              (len(paths), dict(sorted(lengths.items()))))
    print("context switch: %d instructions, about %d cycles" %
          (len(common), total))


if __name__ == "__main__":
    main()
