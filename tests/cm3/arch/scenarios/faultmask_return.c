/* FAULTMASK set in a handler (cpsid f) is cleared by its exception return
   (ARMv7-M B1.5.8, DeActivate(): FAULTMASK cleared unless returning from
   NMI): IRQ 7, pended afterwards in thread mode, is taken.
   expect: ^S after return .* faultmask=00000000
   expect: ^E 00000017 n=00000001 */
#include "arch.h"

void scenario(void) {
  IPR(7) = PRIO(2);
  irq_enable(7);
  pendsv_pend();
  trace_registers("after return");
  irq_pend(7);
  trace_mark("after irq 7", 0);
}

uint32_t on_exception(int exception, int n, uint32_t *frame,
                      uint32_t exc_return) {
  (void)n;
  (void)frame;
  if (exception == EXC_PENDSV) {
    cpsid_f();
    trace_registers("in pendsv");
  }
  return exc_return;
}
