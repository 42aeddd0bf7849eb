/* Kernel port for the Cortex-M3 (ARMv7-M): task switches in PendSV, the
 * first task started from SVCall, the tick from SysTick, critical sections
 * through BASEPRI. */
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

/* Interrupt control and state register: writing PENDSVSET pends PendSV. */
#define portNVIC_INT_CTRL_REG (*(volatile uint32_t*)0xE000ED04UL)
#define portNVIC_PENDSVSET_BIT (1UL << 28)

void vPortEnterCritical(void);
void vPortExitCritical(void);
void vPortYield(void);

/* BASEPRI masks every interrupt whose priority level is numerically at or
 * above the value written; 0 masks nothing. Returns the previous mask. */
static inline __attribute__((always_inline)) unsigned long ulPortRaiseBASEPRI(
    void) {
  unsigned long ulOld;
  unsigned long ulNew = configMAX_SYSCALL_INTERRUPT_PRIORITY;
  __asm volatile(
      "mrs %0, basepri\n"
      "msr basepri, %1\n"
      "isb\n"
      "dsb\n"
      : "=&r"(ulOld)
      : "r"(ulNew)
      : "memory");
  return ulOld;
}

static inline __attribute__((always_inline)) void vPortSetBASEPRI(
    unsigned long ulValue) {
  __asm volatile("msr basepri, %0" : : "r"(ulValue) : "memory");
}

/* Asks for a task switch: PendSV runs as soon as no other exception and no
 * critical section holds it back. */
#define portYIELD()                                 \
  do {                                              \
    portNVIC_INT_CTRL_REG = portNVIC_PENDSVSET_BIT; \
    __asm volatile("dsb\n isb" ::: "memory");       \
  } while (0)
#define portYIELD_WITHIN_API() portYIELD()
#define portEND_SWITCHING_ISR(x) \
  do {                           \
    if (x) portYIELD();          \
  } while (0)
#define portYIELD_FROM_ISR(x) portEND_SWITCHING_ISR(x)

#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()
#define portSET_INTERRUPT_MASK_FROM_ISR() ulPortRaiseBASEPRI()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vPortSetBASEPRI(x)
#define portDISABLE_INTERRUPTS() ((void)ulPortRaiseBASEPRI())
#define portENABLE_INTERRUPTS() vPortSetBASEPRI(0)

/* Nothing to do on the chip: interrupts arrive by themselves, and the idle
 * task simply loops. */
#define portKERNEL_CALL()
#define portIDLE_WAIT()

/* Exception handlers of the port, named in the vector table. */
void vPortSVCHandler(void);
void xPortPendSVHandler(void);
void xPortSysTickHandler(void);

/* Stops (through configASSERT) when the active interrupt is more urgent
 * than the kernel's critical sections mask. */
void vPortValidateInterruptPriority(void);
#define portASSERT_IF_INTERRUPT_PRIORITY_INVALID() \
  vPortValidateInterruptPriority()

/* pdTRUE once the first task runs. */
portBASE_TYPE xPortSchedulerRunning(void);

#ifdef __cplusplus
}
#endif

#endif
