/* Start-up: the queues and task bodies shared by the firmware's modules. */
#ifndef VELTOR_MAIN_H
#define VELTOR_MAIN_H

#include "FreeRTOS.h"
#include "queue.h"
#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONTROL_Q_SIZE 1
#define PIC_Q_SIZE 2
#define DEV_Q_SIZE 20
#define USERTASK_STACK_SIZE configMINIMAL_STACK_SIZE

extern xQueueHandle qControlCommands;
extern xQueueHandle qCommPIC;
extern xQueueHandle qCommDev;
extern portTickType lastWakeTime;
extern const portTickType DELAY_1SEC;
extern const portTickType DELAY_200MS;

/* The start-up table that main follows, in order: the modules' init
 * operations, the queues it creates, the tasks it creates. */
typedef void (*main_InitStep)(void);
typedef struct {
  xQueueHandle* handle;
  unsigned portBASE_TYPE length;
  unsigned portBASE_TYPE itemSize;
} main_QueueEntry;
typedef struct {
  pdTASK_CODE entry;
  const char* name;
  unsigned short stackDepth;
  unsigned portBASE_TYPE priority;
} main_TaskEntry;
#define MAIN_INIT_STEPS 6
#define MAIN_QUEUES 3
#define MAIN_TASKS 4
extern const main_InitStep main_initSteps[MAIN_INIT_STEPS];
extern const main_QueueEntry main_queues[MAIN_QUEUES];
extern const main_TaskEntry main_tasks[MAIN_TASKS];

/* Sees each task of the table before it is created, as a copy it may
 * change; returns 0 to leave the task out. */
typedef int (*main_TaskHook)(main_TaskEntry* task);

/* main's start-up once the hardware is set up: the init operations and the
 * queues, the tasks (each through `hook` when one is given), then the
 * scheduler. main passes no hook. */
void main_startUp(main_TaskHook hook);

int main(void);
void taskBlinkLed(void* lpParameters);
void taskController(void* pvParameters);
void taskNCProcessing(void* pvParameters);
void taskCommPIC(void* pvParameters);

#ifdef __cplusplus
}
#endif

#endif
