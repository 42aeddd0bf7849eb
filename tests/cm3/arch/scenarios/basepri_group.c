/* BASEPRI with PRIGROUP > 0: ARMv7-M B1.5.4 (ExecutionPriority()) takes the
   group priority of BASEPRI as of an active exception's priority. With
   PRIGROUP 4 (group priority bits 7:5), BASEPRI 0x28 masks at group 0x20:
   IRQ 5 at 0x20 waits until BASEPRI is lowered, IRQ 6 at 0x00 is taken.
   expect: ^M basepri 0x28 v=00000000
   expect: ^E 00000016 n=00000001 .*
   expect: ^M basepri 0 v=00000001 */
#include "arch.h"

static volatile uint32_t taken;

void scenario(void) {
  set_prigroup(4);
  IPR(5) = 0x20;
  IPR(6) = 0x00;
  irq_enable(5);
  irq_enable(6);
  set_basepri(0x28);
  irq_pend(5);
  trace_mark("basepri 0x28", taken);
  irq_pend(6);
  set_basepri(0x40);
  trace_mark("basepri 0x40", taken);
  set_basepri(0);
  trace_mark("basepri 0", taken);
  /* BASEPRI_MAX only raises the execution priority. */
  set_basepri(0x60);
  set_basepri_max(0x80);
  trace_mark("basepri_max 0x80 over 0x60", get_basepri());
  set_basepri_max(0x40);
  trace_mark("basepri_max 0x40 over 0x60", get_basepri());
  set_basepri(0);
}

uint32_t on_exception(int exception, int n, uint32_t *frame,
                      uint32_t exc_return) {
  (void)n;
  (void)frame;
  if (exception == EXC_IRQ0 + 5) ++taken;
  return exc_return;
}
