/* Kernel: queues of fixed-size items, copied in and out. */
#ifndef VELTOR_RTOS_QUEUE_H
#define VELTOR_RTOS_QUEUE_H

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* xQueueHandle;

#define queueSEND_TO_BACK 0
#define queueSEND_TO_FRONT 1

xQueueHandle xQueueCreate(unsigned portBASE_TYPE uxQueueLength,
                          unsigned portBASE_TYPE uxItemSize);
void vQueueDelete(xQueueHandle xQueue);

signed portBASE_TYPE xQueueGenericSend(xQueueHandle xQueue,
                                       const void* pvItemToQueue,
                                       portTickType xTicksToWait,
                                       portBASE_TYPE xCopyPosition);
signed portBASE_TYPE
xQueueGenericSendFromISR(xQueueHandle xQueue, const void* pvItemToQueue,
                         signed portBASE_TYPE* pxHigherPriorityTaskWoken,
                         portBASE_TYPE xCopyPosition);
signed portBASE_TYPE xQueueReceive(xQueueHandle xQueue, void* pvBuffer,
                                   portTickType xTicksToWait);
signed portBASE_TYPE
xQueueReceiveFromISR(xQueueHandle xQueue, void* pvBuffer,
                     signed portBASE_TYPE* pxHigherPriorityTaskWoken);
unsigned portBASE_TYPE uxQueueMessagesWaiting(xQueueHandle xQueue);
unsigned portBASE_TYPE uxQueueMessagesWaitingFromISR(xQueueHandle xQueue);
unsigned portBASE_TYPE uxQueueSpacesAvailable(xQueueHandle xQueue);

#define xQueueSend(q, item, wait) \
  xQueueGenericSend((q), (item), (wait), queueSEND_TO_BACK)
#define xQueueSendToBack(q, item, wait) \
  xQueueGenericSend((q), (item), (wait), queueSEND_TO_BACK)
#define xQueueSendToFront(q, item, wait) \
  xQueueGenericSend((q), (item), (wait), queueSEND_TO_FRONT)
#define xQueueSendFromISR(q, item, woken) \
  xQueueGenericSendFromISR((q), (item), (woken), queueSEND_TO_BACK)
#define xQueueSendToBackFromISR(q, item, woken) \
  xQueueGenericSendFromISR((q), (item), (woken), queueSEND_TO_BACK)

#ifdef __cplusplus
}
#endif

#endif
