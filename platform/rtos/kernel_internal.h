// What the kernel's own modules share: the task control block and the
// blocking primitives that queues use.
#ifndef VELTOR_RTOS_KERNEL_INTERNAL_H
#define VELTOR_RTOS_KERNEL_INTERNAL_H

#include "FreeRTOS.h"
#include "list.h"

namespace rtos {

// Places the running task on `eventList` (ordered by priority, then
// arrival) and, unless it waits forever, on the delayed list until
// `wakeTick`. Called inside a critical section; the caller yields after
// leaving it.
void placeOnEventList(List* eventList, portTickType ticksToWait);
// Readies the first task waiting on `eventList`; pdTRUE when the running
// task should give way to it: from a task, when its priority is higher than
// the caller's; from an interrupt, when it is not below the interrupted
// task's. Called inside a critical section or from an interrupt with the
// mask set.
portBASE_TYPE removeFromEventList(List* eventList, bool fromInterrupt);

// True while some task holds the scheduler (vTaskSuspendAll).
bool schedulerIsSuspended();

struct TimeOut {
  portTickType entryTick;
  portTickType overflowsAtEntry;
};
void setTimeOut(TimeOut* timeOut);
// Updates *ticksToWait to what remains; pdTRUE when the wait has run out.
portBASE_TYPE checkForTimeOut(TimeOut* timeOut, portTickType* ticksToWait);

}  // namespace rtos

#endif
