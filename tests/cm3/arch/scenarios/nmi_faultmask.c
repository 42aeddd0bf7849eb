/* FAULTMASK set in the NMI handler survives its return (ARMv7-M B1.5.8,
   DeActivate(): FAULTMASK is cleared on a return from anything but NMI):
   IRQ 10, pended after the return, waits until thread mode clears
   FAULTMASK; a tail-chain at NMI's return does not take it either.
   expect: ^S after nmi .* faultmask=00000001
   expect: ^M held by faultmask v=00000000
   expect: ^M after cpsie f v=00000001 */
#include "arch.h"

static volatile uint32_t taken;

void scenario(void) {
  IPR(10) = PRIO(1);
  irq_enable(10);
  ICSR = 1u << 31; /* NMIPENDSET */
  barrier();
  trace_registers("after nmi");
  irq_pend(10);
  trace_mark("held by faultmask", taken);
  cpsie_f();
  trace_mark("after cpsie f", taken);
}

uint32_t on_exception(int exception, int n, uint32_t *frame,
                      uint32_t exc_return) {
  (void)n;
  (void)frame;
  if (exception == 2) {
    irq_pend(10); /* pending at the return: no tail-chain under FAULTMASK */
    cpsid_f();
  }
  if (exception == EXC_IRQ0 + 10) ++taken;
  return exc_return;
}
