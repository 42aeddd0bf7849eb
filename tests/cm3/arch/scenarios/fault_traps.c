/* CCR's traps (ARMv7-M B3.2.8 CCR): with DIV_0_TRP an SDIV or UDIV by zero
   takes a UsageFault (DIVBYZERO); without it the quotient is 0. With
   UNALIGN_TRP an unaligned LDR takes a UsageFault (UNALIGNED); without it
   the access is made. (An unaligned LDM faults whatever UNALIGN_TRP says,
   A3.2.1; QEMU 7.2 makes the access instead, so that case is left out.)
   expect: ^M sdiv by 0, no trap v=00000000
   expect: ^   .* cfsr=02000000 hfsr=00000000
   expect: ^   .* cfsr=01000000 hfsr=00000000 */
#include "arch.h"

static volatile uint32_t words[4];

uint32_t divide(uint32_t a, uint32_t b);
uint32_t load_word(uint32_t address);
__asm(
    "       .text\n"
    "       .thumb_func\n"
    "divide:\n"
    "       sdiv r0, r0, r1\n"
    "       bx lr\n"
    "       .thumb_func\n"
    "load_word:\n"
    "       ldr r0, [r0]\n"
    "       bx lr\n");

void scenario(void) {
  words[0] = 0x11223344u;
  words[1] = 0x55667788u;
  SHPR(EXC_USAGEFAULT) = PRIO(2);
  SHCSR = SHCSR_USGFAULTENA;
  barrier();
  trace_mark("sdiv by 0, no trap", divide(7, 0));
  trace_mark("unaligned load, no trap", load_word((uint32_t)words + 1));
  arch_expect_fault = 1;
  CCR |= CCR_DIV_0_TRP | CCR_UNALIGN_TRP;
  barrier();
  trace_mark("sdiv by 0, trap", divide(7, 0));
  trace_mark("unaligned load, trap", load_word((uint32_t)words + 1));
  CCR &= ~(CCR_DIV_0_TRP | CCR_UNALIGN_TRP);
  barrier();
  arch_expect_fault = 0;
  trace_mark("ccr", CCR & 0x318u);
}
