// Kernel: tasks, scheduling, ticks and delays.
#include <string.h>

#include "FreeRTOS.h"
#include "kernel_internal.h"
#include "list.h"
#include "portable.h"
#include "task.h"

namespace rtos {
namespace {

struct TCB {
  portSTACK_TYPE* volatile topOfStack;  // first member: the port's anchor
  ListItem stateItem;  // in a ready, delayed or waiting-forever list
  ListItem eventItem;  // in a queue's list of waiting tasks
  unsigned portBASE_TYPE priority;
  portSTACK_TYPE* stack;  // lowest word of the stack
  unsigned short stackDepth;
  char name[configMAX_TASK_NAME_LEN];
};

constexpr portSTACK_TYPE kStackFill = 0xa5a5a5a5U;

// One ready list per priority, each on a power-of-two boundary so that the
// list of a priority is found with a shift, and a bitmap of the priorities
// whose list holds a task: the highest set bit is the priority to run.
constexpr size_t kReadyListAlign = sizeof(List) <= 32 ? 32 : 64;
static_assert(sizeof(List) <= kReadyListAlign, "a ready list fits its slot");
struct alignas(kReadyListAlign) ReadyList {
  List list;
};
ReadyList readyLists[configMAX_PRIORITIES];
static_assert(configMAX_PRIORITIES <= 32, "one bit per priority");
unsigned int readyPriorities = 0;
List delayedListA;
List delayedListB;
List* delayedList = &delayedListA;          // wake ticks in this epoch
List* overflowDelayedList = &delayedListB;  // wake ticks past the wrap
List pendingReadyList;    // readied while the scheduler was suspended
List waitingForeverList;  // blocked without a time limit

volatile portTickType tickCount = 0;
volatile portTickType overflowCount = 0;
volatile unsigned portBASE_TYPE schedulerSuspended = 0;
volatile portTickType pendedTicks = 0;
volatile bool yieldPending = false;
volatile bool schedulerRunning = false;
volatile unsigned portBASE_TYPE numberOfTasks = 0;
TCB* idleTask = nullptr;
bool listsInitialised = false;

TCB* current() { return static_cast<TCB*>(pxCurrentTCB); }

void initialiseLists() {
  for (auto& ready : readyLists) {
    listInit(&ready.list);
  }
  listInit(&delayedListA);
  listInit(&delayedListB);
  listInit(&pendingReadyList);
  listInit(&waitingForeverList);
  listsInitialised = true;
}

void addToReady(TCB* tcb) {
  readyPriorities |= 1U << tcb->priority;
  listInsertEnd(&readyLists[tcb->priority].list, &tcb->stateItem);
}

// A task made ready by a task's kernel call runs before the caller's next
// step when its priority is higher; at an equal priority it waits for its
// turn. (An interrupt that readies a task asks for a switch when the
// readied task is not below the running one; with the scheduler held, that
// switch happens when it resumes.)
bool preemptsCaller(const TCB* readied) {
  return readied->priority > current()->priority;
}

// Moves the running task from the ready lists to the delayed list until
// `ticksToWait` ticks from now, or, when `forever`, to the list of tasks
// waiting without limit. Every count of ticks is a count, 0xFFFFFFFF
// included: only a queue wait of portMAX_DELAY waits forever.
void blockCurrent(portTickType ticksToWait, bool forever) {
  TCB* self = current();
  listRemove(&self->stateItem);
  if (listIsEmpty(&readyLists[self->priority].list)) {
    readyPriorities &= ~(1U << self->priority);
  }
  if (forever) {
    listInsertEnd(&waitingForeverList, &self->stateItem);
    return;
  }
  portTickType wakeTick = tickCount + ticksToWait;
  self->stateItem.value = wakeTick;
  if (wakeTick < tickCount) {
    listInsertOrdered(overflowDelayedList, &self->stateItem);
  } else {
    listInsertOrdered(delayedList, &self->stateItem);
  }
}

void idleTaskBody(void*) {
  for (;;) {
    // Other tasks at the idle priority take their turn at once. The count
    // is read afresh on every pass: an interrupt changes it, and on the
    // chip the port's idle wait is empty, so nothing else makes the
    // compiler load it again.
    const volatile auto& readyAtIdle = readyLists[tskIDLE_PRIORITY].list.count;
    // A task above the idle priority is ready only when an interrupt readied
    // it without asking for a switch (it would wait for the next tick): the
    // idle task gives way at once.
    const volatile unsigned int& ready = readyPriorities;
    if (readyAtIdle > 1 || (ready >> (tskIDLE_PRIORITY + 1)) != 0) {
      taskYIELD();
    }
    portIDLE_WAIT();
  }
}

unsigned portBASE_TYPE highWaterMark(const TCB* tcb) {
  unsigned portBASE_TYPE unused = 0;
  const portSTACK_TYPE* word = tcb->stack;
  while (unused < tcb->stackDepth && *word == kStackFill) {
    ++unused;
    ++word;
  }
  return unused;
}

}  // namespace

void placeOnEventList(List* eventList, portTickType ticksToWait) {
  TCB* self = current();
  // All waiters share the priority order: higher priorities first, equal
  // priorities in arrival order.
  self->eventItem.value =
      static_cast<portTickType>(configMAX_PRIORITIES - self->priority);
  listInsertOrdered(eventList, &self->eventItem);
  blockCurrent(ticksToWait, ticksToWait == portMAX_DELAY);
}

portBASE_TYPE removeFromEventList(List* eventList, bool fromInterrupt) {
  TCB* unblocked = static_cast<TCB*>(listHead(eventList)->owner);
  listRemove(&unblocked->eventItem);
  if (schedulerSuspended == 0) {
    listRemove(&unblocked->stateItem);
    addToReady(unblocked);
  } else {
    listInsertEnd(&pendingReadyList, &unblocked->eventItem);
  }
  // An interrupt asks for a switch when the readied task is not below the
  // interrupted one; a task, when the readied task is above it.
  const bool switchDue = fromInterrupt
                             ? unblocked->priority >= current()->priority
                             : preemptsCaller(unblocked);
  if (switchDue && schedulerSuspended != 0) {
    yieldPending = true;  // taken when the scheduler resumes
  }
  return switchDue ? pdTRUE : pdFALSE;
}

bool schedulerIsSuspended() { return schedulerSuspended != 0; }

void setTimeOut(TimeOut* timeOut) {
  timeOut->entryTick = tickCount;
  timeOut->overflowsAtEntry = overflowCount;
}

portBASE_TYPE checkForTimeOut(TimeOut* timeOut, portTickType* ticksToWait) {
  if (*ticksToWait == portMAX_DELAY) {
    return pdFALSE;
  }
  const portTickType now = tickCount;
  const portTickType elapsed = now - timeOut->entryTick;
  if (overflowCount != timeOut->overflowsAtEntry && now >= timeOut->entryTick) {
    // A whole wrap of the tick count has passed since the wait began.
    return pdTRUE;
  }
  if (elapsed < *ticksToWait) {
    *ticksToWait -= elapsed;
    setTimeOut(timeOut);
    return pdFALSE;
  }
  return pdTRUE;
}

}  // namespace rtos

using namespace rtos;

extern "C" {

void* volatile pxCurrentTCB = nullptr;

portBASE_TYPE xTaskCreate(pdTASK_CODE pvTaskCode, const char* pcName,
                          unsigned short usStackDepth, void* pvParameters,
                          unsigned portBASE_TYPE uxPriority,
                          xTaskHandle* pxCreatedTask) {
  portKERNEL_CALL();
  if (uxPriority >= configMAX_PRIORITIES) {
    uxPriority = configMAX_PRIORITIES - 1;
  }
  TCB* tcb = static_cast<TCB*>(pvPortMalloc(sizeof(TCB)));
  if (tcb == nullptr) {
    return errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY;
  }
  tcb->stack = static_cast<portSTACK_TYPE*>(
      pvPortMalloc(static_cast<size_t>(usStackDepth) * sizeof(portSTACK_TYPE)));
  if (tcb->stack == nullptr) {
    vPortFree(tcb);
    return errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY;
  }
  for (unsigned short i = 0; i < usStackDepth; ++i) {
    tcb->stack[i] = kStackFill;
  }
  tcb->stackDepth = usStackDepth;
  tcb->priority = uxPriority;
  size_t n = 0;
  if (pcName != nullptr) {
    while (n < configMAX_TASK_NAME_LEN - 1 && pcName[n] != '\0') {
      tcb->name[n] = pcName[n];
      ++n;
    }
  }
  tcb->name[n] = '\0';
  listItemInit(&tcb->stateItem, tcb);
  listItemInit(&tcb->eventItem, tcb);

  // The top of a descending stack, rounded down to the port's alignment.
  portSTACK_TYPE* top = tcb->stack + (usStackDepth - 1);
  top = reinterpret_cast<portSTACK_TYPE*>(
      reinterpret_cast<uintptr_t>(top) &
      ~static_cast<uintptr_t>(portBYTE_ALIGNMENT - 1));
  tcb->topOfStack = pxPortInitialiseStack(top, pvTaskCode, pvParameters);

  portENTER_CRITICAL();
  if (!listsInitialised) {
    initialiseLists();
  }
  ++numberOfTasks;
  // The first task runs first; before the scheduler starts, the highest
  // priority created last does.
  if (pxCurrentTCB == nullptr ||
      (!schedulerRunning && current()->priority <= uxPriority)) {
    pxCurrentTCB = tcb;
  }
  addToReady(tcb);
  portEXIT_CRITICAL();

  if (pxCreatedTask != nullptr) {
    *pxCreatedTask = tcb;
  }
  if (schedulerRunning && uxPriority > current()->priority) {
    portYIELD_WITHIN_API();
  }
  return pdPASS;
}

void vTaskStartScheduler(void) {
  portKERNEL_CALL();
  xTaskHandle idle = nullptr;
  if (xTaskCreate(idleTaskBody, "IDLE", configMINIMAL_STACK_SIZE, nullptr,
                  tskIDLE_PRIORITY, &idle) != pdPASS) {
    return;
  }
  idleTask = static_cast<TCB*>(idle);
  // No tick may arrive before the first task runs.
  portDISABLE_INTERRUPTS();
  schedulerRunning = true;
  tickCount = 0;
  xPortStartScheduler();
  schedulerRunning = false;
}

void vTaskDelay(portTickType xTicksToDelay) {
  portKERNEL_CALL();
  if (xTicksToDelay > 0) {
    // A task that holds the scheduler cannot wait: no other task could run.
    configASSERT(schedulerSuspended == 0);
    vTaskSuspendAll();
    blockCurrent(xTicksToDelay, false);
    if (xTaskResumeAll() == pdFALSE) {
      portYIELD_WITHIN_API();
    }
  } else {
    // A plain yield; with the scheduler held it happens on its resumption.
    portYIELD_WITHIN_API();
  }
}

void vTaskDelayUntil(portTickType* pxPreviousWakeTime,
                     portTickType xTimeIncrement) {
  portKERNEL_CALL();
  configASSERT(pxPreviousWakeTime != nullptr);
  configASSERT(schedulerSuspended == 0);  // waiting needs the scheduler
  bool shouldDelay = false;
  vTaskSuspendAll();
  const portTickType now = tickCount;
  const portTickType wakeTick = *pxPreviousWakeTime + xTimeIncrement;
  if (now < *pxPreviousWakeTime) {
    // The tick count has wrapped since the previous wake.
    shouldDelay = wakeTick < *pxPreviousWakeTime && wakeTick > now;
  } else {
    shouldDelay = wakeTick < *pxPreviousWakeTime || wakeTick > now;
  }
  *pxPreviousWakeTime = wakeTick;
  if (shouldDelay) {
    blockCurrent(wakeTick - now, false);
  }
  if (xTaskResumeAll() == pdFALSE && shouldDelay) {
    portYIELD_WITHIN_API();
  }
}

portTickType xTaskGetTickCount(void) {
  portKERNEL_CALL();
  portENTER_CRITICAL();
  portTickType ticks = tickCount;
  portEXIT_CRITICAL();
  return ticks;
}

portTickType xTaskGetTickCountFromISR(void) { return tickCount; }

void vTaskSuspendAll(void) {
  portKERNEL_CALL();
  portENTER_CRITICAL();
  ++schedulerSuspended;
  portEXIT_CRITICAL();
}

signed portBASE_TYPE xTaskResumeAll(void) {
  portBASE_TYPE yielded = pdFALSE;
  // Every resume pairs with an earlier suspension.
  configASSERT(schedulerSuspended > 0);
  portENTER_CRITICAL();
  --schedulerSuspended;
  if (schedulerSuspended == 0 && numberOfTasks > 0) {
    bool switchDue = false;
    // Tasks readied while the scheduler was held join the ready lists. The
    // switch to one of them is due when the call that readied it said so
    // (removeFromEventList marks it pending): a task not below the running
    // one when an interrupt readied it, a higher one when a task did.
    while (!listIsEmpty(&pendingReadyList)) {
      TCB* tcb = static_cast<TCB*>(listHead(&pendingReadyList)->owner);
      listRemove(&tcb->eventItem);
      listRemove(&tcb->stateItem);
      addToReady(tcb);
    }
    while (pendedTicks > 0) {
      if (xTaskIncrementTick() != pdFALSE) {
        switchDue = true;
      }
      --pendedTicks;
    }
    if (yieldPending) {
      switchDue = true;
    }
    if (switchDue && schedulerRunning) {
      yielded = pdTRUE;
      yieldPending = false;
      portEXIT_CRITICAL();
      portYIELD_WITHIN_API();
      return yielded;
    }
  }
  portEXIT_CRITICAL();
  // A kernel call point after the critical section: on the simulator an
  // interrupt that came while the scheduler was held is taken here.
  portKERNEL_CALL();
  return yielded;
}

unsigned portBASE_TYPE uxTaskGetNumberOfTasks(void) { return numberOfTasks; }

unsigned portBASE_TYPE uxTaskGetStackHighWaterMark(xTaskHandle xTask) {
  const TCB* tcb =
      xTask != nullptr ? static_cast<const TCB*>(xTask) : current();
  return highWaterMark(tcb);
}

const char* pcTaskGetTaskName(xTaskHandle xTask) {
  const TCB* tcb =
      xTask != nullptr ? static_cast<const TCB*>(xTask) : current();
  return tcb->name;
}

xTaskHandle xTaskGetCurrentTaskHandle(void) { return pxCurrentTCB; }

portBASE_TYPE xTaskIncrementTick(void) {
  if (schedulerSuspended != 0) {
    ++pendedTicks;
    return pdFALSE;
  }
  portBASE_TYPE switchDue = pdFALSE;
  const portTickType now = tickCount + 1;
  tickCount = now;
  if (now == 0) {
    List* swap = delayedList;
    delayedList = overflowDelayedList;
    overflowDelayedList = swap;
    ++overflowCount;
  }
  while (!listIsEmpty(delayedList) && now >= listHead(delayedList)->value) {
    TCB* tcb = static_cast<TCB*>(listHead(delayedList)->owner);
    listRemove(&tcb->stateItem);
    if (listIsListed(&tcb->eventItem)) {
      listRemove(&tcb->eventItem);  // a timed wait on a queue ran out
    }
    addToReady(tcb);
    if (tcb->priority >= current()->priority) {
      switchDue = pdTRUE;
    }
  }
  // Equal priorities take turns each tick.
  if (readyLists[current()->priority].list.count > 1) {
    switchDue = pdTRUE;
  }
  if (yieldPending) {
    switchDue = pdTRUE;
  }
  return switchDue;
}

void vTaskSwitchContext(void) {
  if (schedulerSuspended != 0) {
    yieldPending = true;
    return;
  }
  yieldPending = false;
  // The idle task is always ready, so the bitmap is never empty. The next
  // task of the highest ready priority takes its turn.
  const unsigned int top =
      31U - static_cast<unsigned int>(__builtin_clz(readyPriorities));
  List* list = &readyLists[top].list;
  // One register holds the list's address for all its fields (the compiler
  // would otherwise form it again for each).
  __asm__("" : "+r"(list));
  ListItem* next = list->index->next;
  if (next == &list->end) {
    next = next->next;
  }
  list->index = next;
  pxCurrentTCB = next->owner;
}

portTickType xTaskGetExpectedIdleTime(void) {
  if (current() != idleTask || uxTaskReadyBesidesIdle() > 0 ||
      schedulerSuspended != 0) {
    return 0;
  }
  // Ticks that may pass unprocessed: up to the one before the earliest wake
  // tick of this epoch (read from the delayed list itself, so that a wait
  // that ended early leaves nothing stale behind), and never past the wrap,
  // where the delayed lists swap.
  const portTickType now = tickCount;
  const portTickType toWrap = portMAX_DELAY - now;
  if (listIsEmpty(delayedList)) {
    return toWrap;
  }
  const portTickType wakeTick = listHead(delayedList)->value;
  if (wakeTick <= now) {
    return 0;
  }
  const portTickType toWake = wakeTick - now - 1;
  return toWake < toWrap ? toWake : toWrap;
}

void vTaskStepTick(portTickType xTicksToJump) { tickCount += xTicksToJump; }

unsigned portBASE_TYPE uxTaskReadyBesidesIdle(void) {
  unsigned portBASE_TYPE ready = 0;
  for (const auto& list : readyLists) {
    ready += list.list.count;
  }
  if (idleTask != nullptr &&
      idleTask->stateItem.container == &readyLists[tskIDLE_PRIORITY].list) {
    --ready;
  }
  return ready;
}

}  // extern "C"
