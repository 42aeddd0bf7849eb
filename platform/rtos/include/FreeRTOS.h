/* Kernel: base types and configuration. Our own kernel, offering the task,
 * queue, delay and heap services the firmware is written against. */
#ifndef VELTOR_RTOS_FREERTOS_H
#define VELTOR_RTOS_FREERTOS_H

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOSConfig.h"
#include "portmacro.h"
#include "projdefs.h"

#ifndef configMAX_TASK_NAME_LEN
#error "configMAX_TASK_NAME_LEN must be configured"
#endif

#endif
