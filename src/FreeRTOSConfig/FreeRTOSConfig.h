/* Kernel configuration of the veltor firmware. */
#ifndef FREERTOS_CONFIG_H
#define FREERTOS_CONFIG_H

#define configUSE_PREEMPTION 1
#define configUSE_IDLE_HOOK 0
#define configUSE_TICK_HOOK 0
/* The core clock the reset clock set-up produces; a board whose core runs
 * at another fixed clock gives it as VELTOR_BOARD_CPU_HZ. */
#ifdef VELTOR_BOARD_CPU_HZ
#define configCPU_CLOCK_HZ ((unsigned long)(VELTOR_BOARD_CPU_HZ))
#else
#define configCPU_CLOCK_HZ (72000000UL)
#endif
#define configTICK_RATE_HZ (1000UL)
#define configMAX_PRIORITIES 5
#define configMINIMAL_STACK_SIZE 255
#define configTOTAL_HEAP_SIZE (19 * 1024)
#define configMAX_TASK_NAME_LEN 12
#define configUSE_TRACE_FACILITY 1
#define configUSE_16_BIT_TICKS 0
#define configIDLE_SHOULD_YIELD 1
#define configUSE_MUTEXES 1
#define configUSE_RECURSIVE_MUTEXES 1
#define configQUEUE_REGISTRY_SIZE 10
#define configCHECK_FOR_STACK_OVERFLOW 0
#define configUSE_CO_ROUTINES 0
#define configUSE_TIMERS 0

/* Kernel invariants are checked (configASSERT); a broken one stops the
 * firmware through the port (vPortAssertFailed). */

#define INCLUDE_vTaskDelay 1
#define INCLUDE_vTaskDelayUntil 1
#define INCLUDE_xTaskGetTickCount 1
#define INCLUDE_vTaskSuspend 1
#define INCLUDE_uxTaskGetStackHighWaterMark 1

/* The chip implements the top five bits of each priority byte. */
#define configPRIO_BITS 5
/* SysTick and PendSV run at the lowest level. */
#define configKERNEL_INTERRUPT_PRIORITY (31 << (8 - configPRIO_BITS))
/* Critical sections mask levels 5 to 31; interrupts there may call the
 * from-interrupt kernel operations. */
#define configMAX_SYSCALL_INTERRUPT_PRIORITY (5 << (8 - configPRIO_BITS))

#endif
