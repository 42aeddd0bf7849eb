// Kernel port for the simulator. Tasks run as firmware contexts of the
// simulated CPU; PendSV switches them, SysTick ticks the kernel, BASEPRI
// masks the interrupts that may call the kernel. Time passes at every kernel
// call, which is also where the CPU takes interrupts and task switches.
#include <stdint.h>

#include <cstdio>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "portable.h"
#include "sim/host/cpu.h"
#include "task.h"

namespace {

unsigned long criticalNesting = 0;

// SHP entries of the system handlers (SHPR3: PendSV, then SysTick).
constexpr unsigned kShpPendSV = 10;
constexpr unsigned kShpSysTick = 11;
constexpr uint32_t kSysTickEnable = 1UL << 0;
constexpr uint32_t kSysTickInterrupt = 1UL << 1;
constexpr uint32_t kSysTickCoreClock = 1UL << 2;

// A task's saved "stack top" holds the number of its simulator context.
sim::ContextId contextOfCurrentTask() {
  const portSTACK_TYPE* top =
      *static_cast<portSTACK_TYPE* const*>(pxCurrentTCB);
  return static_cast<sim::ContextId>(*top);
}

}  // namespace

extern "C" {

portSTACK_TYPE* pxPortInitialiseStack(portSTACK_TYPE* pxTopOfStack,
                                      pdTASK_CODE pxCode, void* pvParameters) {
  const sim::ContextId id = sim::createContext(pxCode, pvParameters);
  *pxTopOfStack = static_cast<portSTACK_TYPE>(id);
  return pxTopOfStack;
}

portBASE_TYPE xPortStartScheduler(void) {
  // PendSV and SysTick at the lowest level, a tick every millisecond.
  SCB->SHP[kShpPendSV] = configKERNEL_INTERRUPT_PRIORITY;
  SCB->SHP[kShpSysTick] = configKERNEL_INTERRUPT_PRIORITY;
  SysTick->LOAD = configCPU_CLOCK_HZ / configTICK_RATE_HZ - 1;
  SysTick->VAL = 0;
  SysTick->CTRL = kSysTickEnable | kSysTickInterrupt | kSysTickCoreClock;
  sim::setContextOfCurrentTask(contextOfCurrentTask);
  sim::schedulerStarted();
  criticalNesting = 0;
  // Unmasking lets the simulated CPU switch to the first task; this context
  // (the reset handler's) is not resumed.
  sim::setBasePri(0);
  return pdFALSE;
}

void vPortYield(void) { sim::pendPendSV(); }

void vPortEnterCritical(void) {
  sim::setBasePri(configMAX_SYSCALL_INTERRUPT_PRIORITY);
  ++criticalNesting;
}

void vPortExitCritical(void) {
  // Every exit pairs with an earlier entry.
  configASSERT(criticalNesting > 0);
  if (--criticalNesting == 0) {
    sim::setBasePri(0);
  }
}

// The firmware stops as in a fault handler; the simulator reports the
// file and line of the broken invariant.
void vPortAssertFailed(const char* pcFile, int iLine) {
  static char where[96];
  const char* name = pcFile;
  for (const char* c = pcFile; *c != '\0'; ++c) {
    if (*c == '/') name = c + 1;
  }
  std::snprintf(where, sizeof where, "%s:%d", name, iLine);
  sim_firmware_halted(where);
}

unsigned long ulPortSetInterruptMask(void) {
  const unsigned long previous = sim::basePri();
  sim::setBasePri(configMAX_SYSCALL_INTERRUPT_PRIORITY);
  return previous;
}

void vPortClearInterruptMask(unsigned long ulMask) {
  sim::setBasePri(static_cast<uint32_t>(ulMask));
}

void vPortRequestSwitchFromISR(void) { sim::pendPendSV(); }

// As on the chip: an interrupt more urgent than the kernel's critical
// sections mask would run in the middle of one, so it may not call the
// kernel. Read without a bus access, so the check costs no virtual time.
void vPortValidateInterruptPriority(void) {
  configASSERT(sim::activeInterruptPriority() >=
               configMAX_SYSCALL_INTERRUPT_PRIORITY);
}

void vPortKernelCall(void) {
  sim::chargeAndTakeDue(sim::costs().kernelCallCycles);
}

// Tickless idle: with no task ready the tick is held back, virtual time
// jumps to the tick at which the kernel next has work (or to the next event
// of the board, which may wake a task through an interrupt), and the kernel's
// tick count is stepped by the ticks that passed unseen.
void vPortIdleWait(void) {
  if (!sim::isSchedulerStarted() || sim::inHandlerMode()) return;
  if (uxTaskReadyBesidesIdle() > 0) return;
  const portTickType idleTicks = xTaskGetExpectedIdleTime();
  const bool ticking = sim::tickRunning();
  sim::Time wake = ~sim::Time(0);
  if (ticking) {
    wake = sim::tickWrapAfter(idleTicks);
    sim::holdTicks();
  }
  const sim::Time reached = sim::sleepUntil(wake);
  if (ticking) {
    const uint32_t passed = sim::resumeTicks(reached, idleTicks);
    if (passed > 0) vTaskStepTick(passed);
  }
  // The tick that ends the sleep, and whatever else is due, is taken here.
  sim::chargeAndTakeDue(0);
}

void vPortSVCHandler(void) {}

void xPortPendSVHandler(void) { vTaskSwitchContext(); }

void xPortSysTickHandler(void) {
  const unsigned long mask = ulPortSetInterruptMask();
  if (xTaskIncrementTick() != pdFALSE) {
    sim::pendPendSV();
  }
  vPortClearInterruptMask(mask);
}

}  // extern "C"
