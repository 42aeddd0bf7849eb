/* An exception return with an EXC_RETURN ARMv7-M does not define
   (B1.5.8 Exception return behavior): a UsageFault, INVPC, taken from the
   handler that returned, which is deactivated: no new frame is stacked and
   the UsageFault handler gets LR = 0xF0000000 + EXC_RETURN<27:0>, here
   PendSV's 0xFFFFFFF5. It returns to thread mode through the frame PendSV
   was entered with. (The frame the trace shows for it is read from the
   process stack pointer, 0: what the vector table holds.)
   expect: ^E 00000006 n=00000001 excret=fffffff5
   expect: ^   .* shcsr=00040008 .* cfsr=00040000 hfsr=00000000
   expect: ^S after .* shcsr=00040000 */
#include "arch.h"

void scenario(void) {
  SHPR(EXC_USAGEFAULT) = PRIO(1);
  SHCSR = SHCSR_USGFAULTENA;
  barrier();
  pendsv_pend();
  trace_registers("after");
}

uint32_t on_exception(int exception, int n, uint32_t *frame,
                      uint32_t exc_return) {
  (void)n;
  (void)frame;
  if (exception == EXC_PENDSV) return 0xFFFFFFF5u;
  if (exception == EXC_USAGEFAULT && exc_return == 0xFFFFFFF5u) {
    return 0xFFFFFFF9u;
  }
  return exc_return;
}
