/* Kernel: what the portable core needs of a port, and the heap. */
#ifndef VELTOR_RTOS_PORTABLE_H
#define VELTOR_RTOS_PORTABLE_H

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lays out a fresh task's first context below pxTopOfStack (the highest
 * usable, aligned word) and returns the new top of stack. */
portSTACK_TYPE* pxPortInitialiseStack(portSTACK_TYPE* pxTopOfStack,
                                      pdTASK_CODE pxCode, void* pvParameters);
/* Starts the tick and the first task; returns only on failure. */
portBASE_TYPE xPortStartScheduler(void);

/* The heap: configTOTAL_HEAP_SIZE bytes, first fit by size, blocks with a
 * 16-byte header and 8-byte aligned payloads. */
void* pvPortMalloc(size_t xWantedSize);
void vPortFree(void* pv);
size_t xPortGetFreeHeapSize(void);
/* Smallest free size the heap has had since start. */
size_t xPortGetMinimumEverFreeHeapSize(void);

#ifdef __cplusplus
}
#endif

#endif
