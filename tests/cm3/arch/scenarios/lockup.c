/* A fault inside HardFault: the core locks up (ARMv7-M B1.5.15 Unrecoverable
   exception cases): nothing more runs; the run ends and says so.
   expect: ^E 00000003 n=00000001
   expect: ^LOCKUP$ */
#include "arch.h"

void scenario(void) {
  trace_mark("undefined instruction", 0);
  __asm volatile(".short 0xde00" ::: "memory");
  trace_mark("never", 0);
}

uint32_t on_exception(int exception, int n, uint32_t *frame,
                      uint32_t exc_return) {
  (void)n;
  (void)frame;
  if (exception == EXC_HARDFAULT) __asm volatile(".short 0xde01" ::: "memory");
  return exc_return;
}
