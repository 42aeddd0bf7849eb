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

#ifdef __cplusplus
extern "C" {
#endif
/* A broken kernel invariant: stops the firmware where the port stops on a
 * fault. Does not return. */
void vPortAssertFailed(const char* pcFile, int iLine) __attribute__((noreturn));
#ifdef __cplusplus
}
#endif

#ifdef __FILE_NAME__
#define portASSERT_FILE __FILE_NAME__
#else
#define portASSERT_FILE __FILE__
#endif

#ifndef configASSERT
#define configASSERT(x)                                     \
  do {                                                      \
    if (!(x)) vPortAssertFailed(portASSERT_FILE, __LINE__); \
  } while (0)
#endif

/* A from-interrupt kernel call is made from an interrupt that may call the
 * kernel (level configMAX_SYSCALL_INTERRUPT_PRIORITY or less urgent). */
#ifndef portASSERT_IF_INTERRUPT_PRIORITY_INVALID
#define portASSERT_IF_INTERRUPT_PRIORITY_INVALID()
#endif

#endif
