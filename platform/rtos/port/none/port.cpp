// Kernel port without a CPU, for host programs that use the kernel's queues
// and lists but never start the scheduler (the PC link's unit tests and
// fuzz targets). It builds against the host port's portmacro.h: same types,
// same calls. No interrupts, no task switch: critical sections only nest,
// and a call that would switch tasks means the program let a kernel call
// block, which cannot work here, so it stops the program at once.
#include <cstdio>
#include <cstdlib>

#include "FreeRTOS.h"
#include "portable.h"
#include "task.h"

namespace {

unsigned long criticalNesting = 0;

[[noreturn]] void cannotSwitch(const char* what) {
  std::fprintf(stderr, "kernel port none: %s without a scheduler\n", what);
  std::abort();
}

}  // namespace

extern "C" {

portSTACK_TYPE* pxPortInitialiseStack(portSTACK_TYPE* pxTopOfStack,
                                      pdTASK_CODE pxCode, void* pvParameters) {
  return pxTopOfStack;
}

portBASE_TYPE xPortStartScheduler(void) { return pdFALSE; }

void vPortYield(void) { cannotSwitch("task switch"); }

void vPortEnterCritical(void) { ++criticalNesting; }

void vPortExitCritical(void) {
  if (criticalNesting > 0) {
    --criticalNesting;
  }
}

unsigned long ulPortSetInterruptMask(void) { return 0; }

void vPortClearInterruptMask(unsigned long ulMask) {}

void vPortRequestSwitchFromISR(void) { cannotSwitch("switch from interrupt"); }

// No interrupt priorities without a CPU: every caller is allowed.
void vPortValidateInterruptPriority(void) {}

void vPortKernelCall(void) {}

void vPortIdleWait(void) { cannotSwitch("idle wait"); }

void vPortAssertFailed(const char* pcFile, int iLine) {
  std::fprintf(stderr, "kernel port none: broken kernel invariant at %s:%d\n",
               pcFile, iLine);
  std::abort();
}
}
