/* BASEPRI lowered by an MSR inside an IT block, with IRQ 4 pending and held
   back by it: the interrupt is taken right after the MSR, in the middle of
   the block (both models end a translated block after an MSR to a special
   register). ARMv7-M B1.5.6 and B1.5.8: the IT state is cleared in the
   handler and restored from the stacked xPSR on return, so the
   instructions after it keep their conditions: r0 = 0x110 (0x011 when the
   return loses the IT state).
   expect: ^M msr in it block v=00000110 */
#include "arch.h"

uint32_t it_msr(uint32_t basepri);
__asm(
    "       .text\n"
    "       .thumb_func\n"
    "it_msr:\n"
    "       mov r2, r0\n"
    "       movs r0, #0\n"
    "       movs r1, #1\n"
    "       cmp r1, #2\n"               /* ne */
    "       itete ne\n"
    "       msrne basepri, r2\n"
    "       addeq r0, #0x1\n"
    "       addne r0, #0x10\n"
    "       addeq r0, #0x1\n"
    "       cmp r1, #1\n"               /* eq */
    "       ite ne\n"
    "       addne r0, #0x1\n"
    "       addeq r0, #0x100\n"
    "       bx lr\n");

void scenario(void) {
  IPR(4) = PRIO(8);
  irq_enable(4);
  set_basepri(PRIO(4));
  irq_pend(4);
  trace_mark("held", 0);
  trace_mark("msr in it block", it_msr(0));
}
