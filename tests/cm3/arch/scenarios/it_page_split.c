/* An interrupt due in the middle of an IT block: a store pends IRQ 3 in
   the block's first instruction and the block goes on across a 1 KB page,
   where both models end a translated block and look at what is pending.
   ARMv7-M (B1.5.6 Exception entry behavior, B1.5.8 Exception return
   behavior): the handler runs with the IT bits clear, they are stacked
   with xPSR and restored on return, so the rest of the block runs as the
   block says: r3 = 0x10 (with the IT state lost on return, the rest runs
   unconditionally: 0x111).
   expect: ^M it split v=00000010
   The stacked xPSR holds the IT state of the three instructions left.
   expect: ^E 00000013 .* pc=00001000 xpsr=65001600$ */
#include "arch.h"

uint32_t it_split(uint32_t *ispr, uint32_t bit);
__asm(
    "       .text\n"
    "       .thumb_func\n"
    "it_split:\n"
    "       push {r4-r6}\n"
    "       movs r3, #0\n"
    "       movs r4, #1\n"
    "       movs r5, #0x10\n"
    "       b 1f\n"
    "       .balign 1024\n"
    "       .space 1024 - 10\n"
    "1:     mov r6, #0x100\n"        /* 32-bit */
    "       cmp r0, r0\n"
    "       itete eq\n"
    "       streq r1, [r0]\n"        /* page - 2 */
    /* ---- page boundary: IRQ 3 is taken here, two instructions left */
    "       addne r3, r4\n"
    "       addeq r3, r5\n"
    "       addne r3, r6\n"
    "       mov r0, r3\n"
    "       pop {r4-r6}\n"
    "       bx lr\n");

void scenario(void) {
  IPR(3) = PRIO(4);
  irq_enable(3);
  trace_mark("it split", it_split((uint32_t *)&ISPR(0), 1u << 3));
}
