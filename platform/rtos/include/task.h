/* Kernel: tasks, the scheduler and time. */
#ifndef VELTOR_RTOS_TASK_H
#define VELTOR_RTOS_TASK_H

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* xTaskHandle;

#define tskIDLE_PRIORITY ((unsigned portBASE_TYPE)0U)

#define taskYIELD() portYIELD()
#define taskENTER_CRITICAL() portENTER_CRITICAL()
#define taskEXIT_CRITICAL() portEXIT_CRITICAL()
#define taskDISABLE_INTERRUPTS() portDISABLE_INTERRUPTS()
#define taskENABLE_INTERRUPTS() portENABLE_INTERRUPTS()

/* Creates a task whose control block and stack (usStackDepth words) come
 * from the kernel heap. Returns pdPASS, or
 * errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY when the heap has no room. */
portBASE_TYPE xTaskCreate(pdTASK_CODE pvTaskCode, const char* pcName,
                          unsigned short usStackDepth, void* pvParameters,
                          unsigned portBASE_TYPE uxPriority,
                          xTaskHandle* pxCreatedTask);

/* Creates the idle task, starts the tick and runs the tasks. Returns only
 * when the scheduler could not be started. */
void vTaskStartScheduler(void);

void vTaskDelay(portTickType xTicksToDelay);
void vTaskDelayUntil(portTickType* pxPreviousWakeTime,
                     portTickType xTimeIncrement);
portTickType xTaskGetTickCount(void);
portTickType xTaskGetTickCountFromISR(void);

void vTaskSuspendAll(void);
signed portBASE_TYPE xTaskResumeAll(void);

unsigned portBASE_TYPE uxTaskGetNumberOfTasks(void);
/* Smallest number of stack words that stayed unused since the task began;
 * NULL asks for the calling task. */
unsigned portBASE_TYPE uxTaskGetStackHighWaterMark(xTaskHandle xTask);
/* The task's name as the kernel keeps it. NULL asks for the calling task. */
const char* pcTaskGetTaskName(xTaskHandle xTask);
xTaskHandle xTaskGetCurrentTaskHandle(void);

/* ---- Used by the ports only. -------------------------------------- */

/* Advances the tick count by one; pdTRUE when a context switch is due. */
portBASE_TYPE xTaskIncrementTick(void);
/* Chooses the task to run next (pxCurrentTCB). */
void vTaskSwitchContext(void);
/* Number of whole ticks for which no delayed task unblocks, counted from
 * the current tick; 0 when a task other than idle is ready. */
portTickType xTaskGetExpectedIdleTime(void);
/* Moves the tick count forward over ticks that unblock no task. */
void vTaskStepTick(portTickType xTicksToJump);
/* Number of tasks other than idle that are ready to run. */
unsigned portBASE_TYPE uxTaskReadyBesidesIdle(void);

/* The running task's control block; its first member is the saved top of
 * the task's stack. */
extern void* volatile pxCurrentTCB;

#ifdef __cplusplus
}
#endif

#endif
