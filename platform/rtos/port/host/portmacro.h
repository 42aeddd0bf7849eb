/* Kernel port for the simulator: the same contract as the Cortex-M3 port,
 * carried out by the simulated CPU in virtual time. */
#ifndef VELTOR_RTOS_PORTMACRO_H
#define VELTOR_RTOS_PORTMACRO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t portSTACK_TYPE;
#define portBASE_TYPE long
typedef uint32_t portTickType;

#define portMAX_DELAY ((portTickType)0xffffffffUL)
#define portSTACK_GROWTH (-1)
#define portBYTE_ALIGNMENT 8
#define portTICK_RATE_MS ((portTickType)1000 / configTICK_RATE_HZ)

void vPortYield(void);
void vPortEnterCritical(void);
void vPortExitCritical(void);
unsigned long ulPortSetInterruptMask(void);
void vPortClearInterruptMask(unsigned long ulMask);
void vPortRequestSwitchFromISR(void);
void vPortKernelCall(void);
void vPortIdleWait(void);

#define portYIELD() vPortYield()
#define portYIELD_WITHIN_API() vPortYield()
#define portEND_SWITCHING_ISR(x)        \
  do {                                  \
    if (x) vPortRequestSwitchFromISR(); \
  } while (0)
#define portYIELD_FROM_ISR(x) portEND_SWITCHING_ISR(x)
#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()
#define portSET_INTERRUPT_MASK_FROM_ISR() ulPortSetInterruptMask()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vPortClearInterruptMask(x)
#define portDISABLE_INTERRUPTS() ((void)ulPortSetInterruptMask())
#define portENABLE_INTERRUPTS() vPortClearInterruptMask(0)
/* Stops (through configASSERT) when the active interrupt is more urgent
 * than the kernel's critical sections mask. */
void vPortValidateInterruptPriority(void);
#define portASSERT_IF_INTERRUPT_PRIORITY_INVALID() \
  vPortValidateInterruptPriority()
/* Every kernel call is a point where the simulated CPU may take an
 * interrupt, a tick or a task switch. */
#define portKERNEL_CALL() vPortKernelCall()
/* The idle task with nothing else to run lets virtual time jump ahead. */
#define portIDLE_WAIT() vPortIdleWait()

#ifdef __cplusplus
}
#endif

#endif
