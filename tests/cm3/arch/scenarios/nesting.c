/* Nesting by priority, tail-chaining of equal priorities, BASEPRI and
   PRIMASK holding an interrupt back, SVCall and PendSV. */
#include "arch.h"

void scenario(void) {
  IPR(0) = PRIO(16);
  IPR(1) = PRIO(8);
  IPR(2) = PRIO(16);
  for (int i = 0; i < 3; ++i) irq_enable(i);
  irq_pend(0);
  trace_mark("after irq0", 0);
  set_basepri(PRIO(16));
  irq_pend(2);
  trace_mark("held by basepri", 0);
  set_basepri(0);
  cpsid_i();
  irq_pend(2);
  trace_mark("held by primask", 0);
  cpsie_i();
  __asm volatile("svc #5");
  pendsv_pend();
}

uint32_t on_exception(int exception, int n, uint32_t *frame,
                      uint32_t exc_return) {
  (void)frame;
  if (exception == EXC_IRQ0 && n == 1) {
    irq_pend(1);
    irq_pend(2);
    trace_mark("irq0 done", 0);
  }
  return exc_return;
}
