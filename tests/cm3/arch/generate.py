#!/usr/bin/env python3
"""Makes an architecture test program from a seed: interrupt storms at
random priorities and PRIGROUP values, pends from handlers, BASEPRI changes
inside IT blocks, SVCs under masks, faults from thread mode and from
handlers, thread mode on either stack. Every pend, mask change and fault is
followed by a barrier or ends a translated block, so that where an
exception is taken is fixed by the architecture's rules, not by timing.

  generate.py SEED        the program's C source on standard output
"""
import random
import sys

HEADER = r'''/* Made by generate.py from seed %(seed)d. */
#include "arch.h"

/* BASEPRI written by an MSR in the middle of an IT block; returns which
   of the block's instructions ran (0x110 when all went by the rules). */
uint32_t it_basepri(uint32_t value);
__asm(
    "       .text\n"
    "       .thumb_func\n"
    "it_basepri:\n"
    "       mov r2, r0\n"
    "       movs r0, #0\n"
    "       movs r1, #1\n"
    "       cmp r1, #2\n"
    "       itete ne\n"
    "       msrne basepri, r2\n"
    "       addeq r0, #0x1\n"
    "       addne r0, #0x10\n"
    "       addeq r0, #0x1\n"
    "       cmp r1, #1\n"
    "       ite ne\n"
    "       addne r0, #0x1\n"
    "       addeq r0, #0x100\n"
    "       bx lr\n");

static uint32_t process_stack[64] __attribute__((aligned(8), unused));
'''


class Program:
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.seed = seed
        r = self.r
        self.irqs = r.sample(range(32), r.randint(3, 6))
        self.priority = {irq: r.randrange(32) for irq in self.irqs}
        self.prigroup = r.randrange(8)
        self.system = {"EXC_SVCALL": r.randrange(32), "EXC_PENDSV": r.randrange(32),
                       "EXC_SYSTICK": r.randrange(32), "EXC_USAGEFAULT": r.randrange(32)}
        self.usage_fault = r.random() < 0.5
        self.process_stack = r.random() < 0.5

    def pend(self):
        r = self.r
        kind = r.random()
        if kind < 0.05:
            return "ICSR = 1u << 31;\n  barrier();"  # NMIPENDSET
        if kind < 0.15:
            return "pendsv_pend();"
        if kind < 0.25:
            return "systick_pend();"
        irq = r.choice(self.irqs)
        return "irq_pend_stir(%d);" % irq if r.random() < 0.3 else "irq_pend(%d);" % irq

    def basepri(self):
        return "set_basepri(PRIO(%d));" % self.r.randrange(32)

    def thread_op(self, k):
        r = self.r
        op = r.randrange(9)
        if op <= 2:
            return [self.pend()]
        if op == 3:
            return [self.basepri(), self.pend(), self.pend(), "set_basepri(0);"]
        if op == 4:
            return ["cpsid_i();", self.pend(), self.pend(), 'trace_mark("masked", %d);' % k,
                    "cpsie_i();"]
        if op == 5:
            # An SVC, perhaps under BASEPRI or PRIMASK (escalated when
            # SVCall cannot preempt).
            mask = r.randrange(3)
            lines = [self.basepri()] if mask == 1 else (["cpsid_i();"] if mask == 2 else [])
            lines.append('__asm volatile("svc #%d" ::: "memory");' % r.randrange(256))
            lines += ["set_basepri(0);"] if mask == 1 else (["cpsie_i();"] if mask == 2 else [])
            return lines
        if op == 6:
            # BASEPRI lowered inside an IT block with something pending.
            return ["set_basepri(PRIO(%d));" % r.randrange(1, 32), self.pend(),
                    'trace_mark("it block", it_basepri(PRIO(%d)));' % r.randrange(32),
                    "set_basepri(0);"]
        if op == 7:
            return ['__asm volatile(".short 0xde00" ::: "memory");']
        return ['trace_mark("thread", %d);' % k]

    def handler_ops(self, exception):
        r = self.r
        ops = []
        for _ in range(r.randint(0, 3)):
            op = r.randrange(7)
            if op <= 2:
                ops.append(self.pend())
            elif op == 3:
                ops.append("set_basepri_max(PRIO(%d));" % r.randrange(32))
            elif op == 4 and exception not in ("EXC_HARDFAULT", "2"):
                ops.append('__asm volatile("svc #%d" ::: "memory");' % r.randrange(256))
            elif op == 5 and exception not in ("EXC_HARDFAULT", "2"):
                ops.append('__asm volatile(".short 0xde00" ::: "memory");')
            else:
                ops.append('trace_mark("handler", %d);' % r.randrange(1000))
        if r.random() < 0.2:
            ops.append("cpsid_f();")  # cleared by the return
        return ops

    def source(self):
        r = self.r
        out = [HEADER % {"seed": self.seed}]
        out.append("void scenario(void) {")
        out.append("  arch_expect_fault = 1;")
        out.append("  set_prigroup(%d);" % self.prigroup)
        for name, p in sorted(self.system.items()):
            out.append("  SHPR(%s) = PRIO(%d);" % (name, p))
        if self.usage_fault:
            out.append("  SHCSR = SHCSR_USGFAULTENA;")
        for irq in self.irqs:
            out.append("  IPR(%d) = PRIO(%d);" % (irq, self.priority[irq]))
            out.append("  irq_enable(%d);" % irq)
        out.append("  barrier();")
        if self.process_stack:
            out.append('  __asm volatile("msr psp, %0\\n\\tmsr control, %1\\n\\tisb" :: '
                       '"r"(process_stack + 64), "r"(2) : "memory");')
        for k in range(r.randint(8, 16)):
            out += ["  " + line for line in self.thread_op(k)]
        out.append("  set_basepri(0);")
        out.append("  cpsie_i();")
        if self.process_stack:
            out.append('  __asm volatile("msr control, %0\\n\\tisb" :: "r"(0) : "memory");')
        out.append('  trace_registers("done");')
        out.append("}")
        out.append("")
        out.append("uint32_t on_exception(int exception, int n, uint32_t *frame,")
        out.append("                      uint32_t exc_return) {")
        out.append("  (void)frame;")
        handlers = ["EXC_HARDFAULT", "EXC_USAGEFAULT", "EXC_SVCALL", "EXC_PENDSV",
                    "EXC_SYSTICK", "2"] + ["EXC_IRQ0 + %d" % irq for irq in self.irqs]
        for exception in handlers:
            for n in (1, 2):
                ops = self.handler_ops(exception)
                if ops:
                    out.append("  if (exception == %s && n == %d) {" % (exception, n))
                    out += ["    " + op for op in ops]
                    out.append("  }")
        out.append("  return exc_return;")
        out.append("}")
        return "\n".join(out) + "\n"


def program(seed):
    return Program(seed).source()


if __name__ == "__main__":
    sys.stdout.write(program(int(sys.argv[1])))
