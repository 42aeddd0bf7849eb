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

int main(void);
void taskBlinkLed(void* lpParameters);
void taskController(void* pvParameters);
void taskNCProcessing(void* pvParameters);
void taskCommPIC(void* pvParameters);

#ifdef __cplusplus
}
#endif

#endif
