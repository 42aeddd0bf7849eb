// The kernel's port for tests that use queues without starting the
// scheduler: no CPU model, no interrupts, no task switch. Critical sections
// only nest; a call that would switch tasks means the test let a kernel call
// block, which cannot work here, so it stops the test at once.
#include <cstdio>
#include <cstdlib>

#include "FreeRTOS.h"
#include "portable.h"
#include "task.h"

namespace {

unsigned long criticalNesting = 0;

[[noreturn]] void cannotSwitch(const char* what) {
  std::fprintf(stderr, "kernel port stub: %s without a scheduler\n", what);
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

void vPortKernelCall(void) {}

void vPortIdleWait(void) { cannotSwitch("idle wait"); }

void vPortAssertFailed(const char* pcFile, int iLine) {
  std::fprintf(stderr, "kernel port stub: broken kernel invariant at %s:%d\n",
               pcFile, iLine);
  std::abort();
}
}
