/* An SVC with a more urgent interrupt pending (pended by the store just
   before it, in the same translated block on both models): SVCall is
   pended and the most urgent pending exception taken (ARMv7-M B1.5.6 and
   B1.5.15 Priority escalation: SVCall escalates only when its own priority cannot
   preempt). IRQ 8 runs first with the return address after the SVC, then
   SVCall by tail-chaining. Then the cases that do escalate: SVC with
   PRIMASK set, and with BASEPRI at or above SVCall's priority.
   expect: ^E 00000018 n=00000001 .*
   expect: ^E 0000000b n=00000001 .*\n   .* hfsr=00000000
   expect: ^M svc number v=00000002 */
#include "arch.h"

void svc_after_pend(uint32_t *ispr, uint32_t bit);
__asm(
    "       .text\n"
    "       .thumb_func\n"
    "svc_after_pend:\n"
    "       str r1, [r0]\n"
    "       svc #1\n"
    "       bx lr\n");

void scenario(void) {
  SHPR(EXC_SVCALL) = PRIO(10);
  IPR(8) = PRIO(3);
  irq_enable(8);
  svc_after_pend((uint32_t *)&ISPR(0), 1u << 8);
  trace_mark("after svc", 0);
  /* SVC with PRIMASK set: escalated to HardFault, FORCED. */
  cpsid_i();
  __asm volatile("svc #2");
  cpsie_i();
  /* BASEPRI at SVCall's priority: escalated. */
  set_basepri(PRIO(10));
  __asm volatile("svc #3");
  /* BASEPRI above it: taken. */
  set_basepri(PRIO(11));
  __asm volatile("svc #4");
  set_basepri(0);
}

uint32_t on_exception(int exception, int n, uint32_t *frame,
                      uint32_t exc_return) {
  (void)n;
  if (exception == EXC_SVCALL || exception == EXC_HARDFAULT) {
    const uint16_t svc = *(const uint16_t *)(frame[6] - 2);
    trace_mark("svc number", svc & 0xFFu);
  }
  return exc_return;
}
