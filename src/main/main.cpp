// Start-up: board pieces, module init operations, queues, tasks, and the
// four task bodies.
#include "main.h"

#include <stdio.h>

#include "comunicacao_pic.h"
#include "controlador_trajetoria.h"
#include "interpretador_comando.h"
#include "leds.h"
#include "modbus.h"
#include "quillet.h"
#include "system_LPC17xx.h"
#include "tessary.h"

/* Stack depth of each task in words. Tasks that print need room for the
 * standard library's formatted output; the chip builds set these from their
 * measurements. */
#ifndef STACK_BLINKLED
#define STACK_BLINKLED USERTASK_STACK_SIZE
#endif
#ifndef STACK_CONTROLLER
#define STACK_CONTROLLER USERTASK_STACK_SIZE
#endif
#ifndef STACK_NCPROCESSING
#define STACK_NCPROCESSING USERTASK_STACK_SIZE
#endif
#ifndef STACK_COMMPIC
#define STACK_COMMPIC USERTASK_STACK_SIZE
#endif

extern "C" {

xQueueHandle qControlCommands;
xQueueHandle qCommPIC;
xQueueHandle qCommDev;
portTickType lastWakeTime;
const portTickType DELAY_1SEC = 1000;
const portTickType DELAY_200MS = 200;

const main_InitStep main_initSteps[MAIN_INIT_STEPS] = {
    com_init, trj_init, pic_init, stt_init, ptj_init, ctl_init};

const main_QueueEntry main_queues[MAIN_QUEUES] = {
    {&qControlCommands, CONTROL_Q_SIZE, sizeof(trj_Data)},
    {&qCommPIC, PIC_Q_SIZE, sizeof(pic_Data)},
    {&qCommDev, DEV_Q_SIZE, sizeof(char)}};

const main_TaskEntry main_tasks[MAIN_TASKS] = {
    {taskBlinkLed, "BlinkLed", STACK_BLINKLED, tskIDLE_PRIORITY},
    {taskController, "Controller", STACK_CONTROLLER, tskIDLE_PRIORITY},
    {taskNCProcessing, "NCProcessing", STACK_NCPROCESSING, tskIDLE_PRIORITY},
    {taskCommPIC, "CommPIC", STACK_COMMPIC, tskIDLE_PRIORITY}};

}  // extern "C"

static void setupHardware(void) {
  SystemClockUpdate();
  led2_init();
  printf("Hardware setup completed.\n");
}

/* The modules' init operations, then the queues, as the table gives them. */
static void initComponents(void) {
  for (int i = 0; i < MAIN_INIT_STEPS; ++i) {
    main_initSteps[i]();
  }
  for (int i = 0; i < MAIN_QUEUES; ++i) {
    *main_queues[i].handle =
        xQueueCreate(main_queues[i].length, main_queues[i].itemSize);
  }
}

extern "C" {

void main_startUp(main_TaskHook hook) {
  initComponents();

  for (int i = 0; i < MAIN_TASKS; ++i) {
    main_TaskEntry task = main_tasks[i];
    if (hook != NULL && !hook(&task)) {
      continue;
    }
    xTaskCreate(task.entry, task.name, task.stackDepth, NULL, task.priority,
                NULL);
  }

  vTaskStartScheduler();
}

int main(void) {
  printf("nao apague esta linha\n");
  setupHardware();
  main_startUp(NULL);
  return 1;
}

void taskBlinkLed(void* lpParameters) {
  (void)lpParameters;
  for (;;) {
    led2_invert();
    vTaskDelay(DELAY_1SEC);
  }
}

void taskController(void* pvParameters) {
  (void)pvParameters;
  for (;;) {
    com_executeCommunication();
  }
}

void taskNCProcessing(void* pvParameters) {
  (void)pvParameters;
  lastWakeTime = xTaskGetTickCount();
  for (;;) {
    trj_Data data;
    data.command = NO_CMD;
    xQueueReceive(qControlCommands, &data, 0);
    if (data.command != 0) {
      trj_processCommand(data);
    }
    trj_generateSetpoint();
    vTaskDelayUntil(&lastWakeTime, DELAY_200MS);
  }
}

void taskCommPIC(void* pvParameters) {
  (void)pvParameters;
  for (;;) {
    pic_Data setpoints;
    xQueueReceive(qCommPIC, &setpoints, portMAX_DELAY);
    pic_sendToPIC(setpoints);
  }
}

}  // extern "C"
