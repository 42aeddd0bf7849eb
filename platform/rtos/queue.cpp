// Kernel: queues. Items are copied in and out; tasks wait on a queue in
// priority order, equal priorities in arrival order.
#include "queue.h"

#include <string.h>

#include "FreeRTOS.h"
#include "kernel_internal.h"
#include "list.h"
#include "portable.h"
#include "task.h"

namespace rtos {
namespace {

// A queue is a ring of `length` slots of `itemSize` bytes. Between kernel
// calls: 0 <= waiting <= length; readFrom and writeTo lie in
// [storage, storageEnd) on a slot boundary; writeTo is `waiting` slots after
// readFrom (modulo the ring); a task waits to receive only while the queue
// is empty and to send only while it is full.
struct Queue {
  unsigned char* storage;
  unsigned char* storageEnd;
  unsigned char* writeTo;
  unsigned char* readFrom;  // the oldest item
  unsigned portBASE_TYPE waiting;
  unsigned portBASE_TYPE length;
  unsigned portBASE_TYPE itemSize;
  List waitingToSend;
  List waitingToReceive;
};

void copyIn(Queue* q, const void* item, portBASE_TYPE position) {
  configASSERT(q->waiting < q->length);  // a free slot to fill
  if (q->itemSize != 0) {
    if (position == queueSEND_TO_FRONT) {
      q->readFrom = q->readFrom == q->storage ? q->storageEnd - q->itemSize
                                              : q->readFrom - q->itemSize;
      memcpy(q->readFrom, item, q->itemSize);
    } else {
      memcpy(q->writeTo, item, q->itemSize);
      q->writeTo += q->itemSize;
      if (q->writeTo == q->storageEnd) {
        q->writeTo = q->storage;
      }
    }
  }
  ++q->waiting;
}

void copyOut(Queue* q, void* buffer) {
  configASSERT(q->waiting > 0);  // an item to take
  if (q->itemSize != 0) {
    memcpy(buffer, q->readFrom, q->itemSize);
    q->readFrom += q->itemSize;
    if (q->readFrom == q->storageEnd) {
      q->readFrom = q->storage;
    }
  }
  --q->waiting;
}

// A task's wait on a queue that cannot serve it yet.
struct Wait {
  portTickType ticksLeft;
  TimeOut timeOut;
  bool started;
};

// Inside a critical section, when the queue cannot serve the caller: true
// when the caller gives up (it may not wait, or its wait has run out);
// otherwise the running task now waits on `waiters` and the caller yields
// once it has left the critical section.
bool blockOrGiveUp(List* waiters, Wait* wait) {
  if (wait->ticksLeft == 0) {
    return true;
  }
  if (!wait->started) {
    setTimeOut(&wait->timeOut);
    wait->started = true;
  } else if (checkForTimeOut(&wait->timeOut, &wait->ticksLeft) != pdFALSE) {
    return true;
  }
  placeOnEventList(waiters, wait->ticksLeft);
  return false;
}

}  // namespace
}  // namespace rtos

using namespace rtos;

extern "C" {

xQueueHandle xQueueCreate(unsigned portBASE_TYPE uxQueueLength,
                          unsigned portBASE_TYPE uxItemSize) {
  portKERNEL_CALL();
  if (uxQueueLength == 0) {
    return nullptr;
  }
  // The storage is length x item size bytes, plus one: refuse a product
  // that does not fit in a size.
  if (uxItemSize != 0 &&
      static_cast<size_t>(uxQueueLength) > (SIZE_MAX - 1) / uxItemSize) {
    return nullptr;
  }
  Queue* q = static_cast<Queue*>(pvPortMalloc(sizeof(Queue)));
  if (q == nullptr) {
    return nullptr;
  }
  const size_t bytes = static_cast<size_t>(uxQueueLength) * uxItemSize + 1;
  q->storage = static_cast<unsigned char*>(pvPortMalloc(bytes));
  if (q->storage == nullptr) {
    vPortFree(q);
    return nullptr;
  }
  q->storageEnd = q->storage + uxQueueLength * uxItemSize;
  q->writeTo = q->storage;
  q->readFrom = q->storage;
  q->waiting = 0;
  q->length = uxQueueLength;
  q->itemSize = uxItemSize;
  listInit(&q->waitingToSend);
  listInit(&q->waitingToReceive);
  return q;
}

void vQueueDelete(xQueueHandle xQueue) {
  Queue* q = static_cast<Queue*>(xQueue);
  if (q == nullptr) {
    return;
  }
  vPortFree(q->storage);
  vPortFree(q);
}

signed portBASE_TYPE xQueueGenericSend(xQueueHandle xQueue,
                                       const void* pvItemToQueue,
                                       portTickType xTicksToWait,
                                       portBASE_TYPE xCopyPosition) {
  portKERNEL_CALL();
  Queue* q = static_cast<Queue*>(xQueue);
  configASSERT(q != nullptr);
  // A wait needs the scheduler: with it held, no other task could make
  // room or bring an item, and the caller would wait for ever.
  configASSERT(xTicksToWait == 0 || !schedulerIsSuspended());
  Wait wait = {xTicksToWait, {}, false};
  for (;;) {
    portENTER_CRITICAL();
    if (q->waiting < q->length) {
      copyIn(q, pvItemToQueue, xCopyPosition);
      portBASE_TYPE preempt = pdFALSE;
      if (!listIsEmpty(&q->waitingToReceive)) {
        preempt = removeFromEventList(&q->waitingToReceive, false);
      }
      portEXIT_CRITICAL();
      if (preempt != pdFALSE) {
        portYIELD_WITHIN_API();
      }
      return pdPASS;
    }
    if (blockOrGiveUp(&q->waitingToSend, &wait)) {
      portEXIT_CRITICAL();
      return errQUEUE_FULL;
    }
    portEXIT_CRITICAL();
    portYIELD_WITHIN_API();
  }
}

signed portBASE_TYPE
xQueueGenericSendFromISR(xQueueHandle xQueue, const void* pvItemToQueue,
                         signed portBASE_TYPE* pxHigherPriorityTaskWoken,
                         portBASE_TYPE xCopyPosition) {
  portKERNEL_CALL();
  Queue* q = static_cast<Queue*>(xQueue);
  configASSERT(q != nullptr && pxHigherPriorityTaskWoken != nullptr);
  portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
  signed portBASE_TYPE result = errQUEUE_FULL;
  const unsigned long mask = portSET_INTERRUPT_MASK_FROM_ISR();
  if (q->waiting < q->length) {
    copyIn(q, pvItemToQueue, xCopyPosition);
    if (!listIsEmpty(&q->waitingToReceive) &&
        removeFromEventList(&q->waitingToReceive, true) != pdFALSE) {
      *pxHigherPriorityTaskWoken = pdTRUE;
    }
    result = pdPASS;
  }
  portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
  return result;
}

signed portBASE_TYPE xQueueReceive(xQueueHandle xQueue, void* pvBuffer,
                                   portTickType xTicksToWait) {
  portKERNEL_CALL();
  Queue* q = static_cast<Queue*>(xQueue);
  configASSERT(q != nullptr);
  // A wait needs the scheduler: with it held, no other task could make
  // room or bring an item, and the caller would wait for ever.
  configASSERT(xTicksToWait == 0 || !schedulerIsSuspended());
  Wait wait = {xTicksToWait, {}, false};
  for (;;) {
    portENTER_CRITICAL();
    if (q->waiting > 0) {
      copyOut(q, pvBuffer);
      portBASE_TYPE preempt = pdFALSE;
      if (!listIsEmpty(&q->waitingToSend)) {
        preempt = removeFromEventList(&q->waitingToSend, false);
      }
      portEXIT_CRITICAL();
      if (preempt != pdFALSE) {
        portYIELD_WITHIN_API();
      }
      return pdPASS;
    }
    if (blockOrGiveUp(&q->waitingToReceive, &wait)) {
      portEXIT_CRITICAL();
      return errQUEUE_EMPTY;
    }
    portEXIT_CRITICAL();
    portYIELD_WITHIN_API();
  }
}

signed portBASE_TYPE
xQueueReceiveFromISR(xQueueHandle xQueue, void* pvBuffer,
                     signed portBASE_TYPE* pxHigherPriorityTaskWoken) {
  portKERNEL_CALL();
  Queue* q = static_cast<Queue*>(xQueue);
  configASSERT(q != nullptr && pxHigherPriorityTaskWoken != nullptr);
  portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
  signed portBASE_TYPE result = pdFAIL;
  const unsigned long mask = portSET_INTERRUPT_MASK_FROM_ISR();
  if (q->waiting > 0) {
    copyOut(q, pvBuffer);
    if (!listIsEmpty(&q->waitingToSend) &&
        removeFromEventList(&q->waitingToSend, true) != pdFALSE) {
      *pxHigherPriorityTaskWoken = pdTRUE;
    }
    result = pdPASS;
  }
  portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
  return result;
}

unsigned portBASE_TYPE uxQueueMessagesWaiting(xQueueHandle xQueue) {
  portKERNEL_CALL();
  portENTER_CRITICAL();
  unsigned portBASE_TYPE n = static_cast<Queue*>(xQueue)->waiting;
  portEXIT_CRITICAL();
  return n;
}

unsigned portBASE_TYPE uxQueueMessagesWaitingFromISR(xQueueHandle xQueue) {
  portASSERT_IF_INTERRUPT_PRIORITY_INVALID();
  return static_cast<Queue*>(xQueue)->waiting;
}

unsigned portBASE_TYPE uxQueueSpacesAvailable(xQueueHandle xQueue) {
  portKERNEL_CALL();
  portENTER_CRITICAL();
  const Queue* q = static_cast<Queue*>(xQueue);
  unsigned portBASE_TYPE n = q->length - q->waiting;
  portEXIT_CRITICAL();
  return n;
}

}  // extern "C"
