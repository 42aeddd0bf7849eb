/* Faults made on purpose, with their handlers enabled in SHCSR and not
   (ARMv7-M B1.5.14 Fault behavior, B3.2.15 CFSR, B1.5.15 Priority
   escalation): an undefined instruction (UsageFault, UNDEFINSTR), a load
   from an address no memory answers (BusFault, PRECISERR with BFAR),
   a branch to the system region, which never executes (MemManage,
   IACCVIOL); each escalated to HardFault (FORCED) when its handler is
   disabled, or cannot preempt.
   expect: ^E 00000006 n=00000001 .*
   expect: ^   .* cfsr=00010000 hfsr=00000000
   expect: ^E 00000005 n=00000001 .*
   expect: ^   .* cfsr=00008200 hfsr=00000000 bfar=f0000000
   expect: ^E 00000004 n=00000001 .*
   expect: ^   .* cfsr=00000001 hfsr=00000000
   expect: ^   .* cfsr=00010000 hfsr=40000000
   expect: ^   .* cfsr=00008200 hfsr=40000000 bfar=f0000000 */
#include "arch.h"

#define NO_MEMORY 0xF0000000u
#define SYSTEM_REGION 0xE0080000u

static void undefined(void) { __asm volatile(".short 0xde00" ::: "memory"); }
/* The load is the first instruction of a translated block on both models
   (after a branch): see DESIGN.md on the stacked address of a data access
   fault in the middle of one. */
void load_from(uint32_t address);
__asm(
    "       .text\n"
    "       .thumb_func\n"
    "load_from:\n"
    "       ldr r0, [r0]\n"
    "       bx lr\n");
static void load_nothing(void) { load_from(NO_MEMORY); }
static void run_system_region(void) {
  __asm volatile("blx %0" ::"r"(SYSTEM_REGION | 1) : "r0", "r1", "r2", "r3",
                 "r12", "lr", "memory");
}

static void all(const char *what) {
  trace_mark(what, 0);
  undefined();
  load_nothing();
  run_system_region();
}

void scenario(void) {
  arch_expect_fault = 1;
  SHPR(EXC_USAGEFAULT) = PRIO(4);
  SHPR(EXC_BUSFAULT) = PRIO(4);
  SHPR(EXC_MEMMANAGE) = PRIO(4);
  SHCSR = SHCSR_USGFAULTENA | SHCSR_BUSFAULTENA | SHCSR_MEMFAULTENA;
  barrier();
  all("enabled");
  SHCSR = 0;
  barrier();
  all("disabled");
  /* Enabled, but from a handler at their priority: escalated. */
  SHCSR = SHCSR_USGFAULTENA | SHCSR_BUSFAULTENA | SHCSR_MEMFAULTENA;
  IPR(9) = PRIO(4);
  irq_enable(9);
  irq_pend(9);
  SHCSR = 0;
  arch_expect_fault = 0;
}

uint32_t on_exception(int exception, int n, uint32_t *frame,
                      uint32_t exc_return) {
  (void)n;
  if (exception == EXC_IRQ0 + 9) all("from irq 9");
  /* A fetch that faulted: back to the caller. */
  if (exception >= EXC_HARDFAULT && exception <= EXC_USAGEFAULT &&
      frame[6] == SYSTEM_REGION) {
    frame[6] = frame[5] & ~1u;
  }
  return exc_return;
}
