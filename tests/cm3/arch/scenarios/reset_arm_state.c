/* A reset vector with the Thumb bit clear: the first instruction takes a
   UsageFault, INVSTATE, escalated to HardFault (ARMv7-M B1.5.5 Reset
   behavior: EPSR.T is loaded from bit 0 of the vector; B1.4.2 The special-
   purpose program status registers: executing with EPSR.T clear is an
   INVSTATE UsageFault). The stacked pc
   is the vector's address, the stacked xPSR has T clear (its flags are
   UNKNOWN from reset).
   define: RESET_VECTOR_ARM_STATE
   expect: ^E 00000003 n=00000001 .* pc=000000c0 xpsr=[0-9a-f]0000000$
   expect: ^   .* cfsr=00020000 hfsr=40000000 */
#include "arch.h"

void arch_finish(void);

void scenario(void) {}

uint32_t on_exception(int exception, int n, uint32_t *frame,
                      uint32_t exc_return) {
  (void)exception;
  (void)n;
  (void)frame;
  arch_finish();
  return exc_return;
}
