/* Kernel port for the Cortex-M3 (ARMv7-M).
 *
 * Tasks run in thread mode on the process stack (PSP); exceptions run on the
 * main stack (MSP). On exception entry the processor pushes r0-r3, r12, lr,
 * the return address and xPSR on the stack in use; PendSV pushes the rest
 * (r4-r11) itself and keeps the resulting stack pointer as the first word of
 * the task's control block. Returning with EXC_RETURN 0xFFFFFFFD resumes
 * thread mode on the process stack.
 *
 * Interrupt levels: PendSV and SysTick at the lowest level
 * (configKERNEL_INTERRUPT_PRIORITY); critical sections write
 * configMAX_SYSCALL_INTERRUPT_PRIORITY to BASEPRI, holding back every
 * interrupt that may call the kernel while leaving more urgent ones free. */
#include "FreeRTOS.h"
#include "portable.h"
#include "task.h"

#define portSTRINGIFY2(x) #x
#define portSTRINGIFY(x) portSTRINGIFY2(x)

namespace {

// System control space registers.
volatile uint32_t& SYST_CSR =
    *reinterpret_cast<volatile uint32_t*>(0xE000E010UL);
volatile uint32_t& SYST_RVR =
    *reinterpret_cast<volatile uint32_t*>(0xE000E014UL);
volatile uint32_t& SYST_CVR =
    *reinterpret_cast<volatile uint32_t*>(0xE000E018UL);
volatile uint8_t& SHPR3_PENDSV =
    *reinterpret_cast<volatile uint8_t*>(0xE000ED22UL);
volatile uint8_t& SHPR3_SYSTICK =
    *reinterpret_cast<volatile uint8_t*>(0xE000ED23UL);

constexpr uint32_t kFirstExternalException = 16;
constexpr uint32_t kSysTickEnable = 1UL << 0;
constexpr uint32_t kSysTickInterrupt = 1UL << 1;
constexpr uint32_t kSysTickCoreClock = 1UL << 2;

// Thumb state bit of xPSR; the only bit a fresh task needs.
constexpr portSTACK_TYPE kInitialXPSR = 0x01000000UL;
// Exception return values must carry an even address.
constexpr portSTACK_TYPE kReturnAddressMask = ~static_cast<portSTACK_TYPE>(1);

// Depth of nested critical sections. Until the scheduler starts it holds a
// value that never counts down to 0, so once the kernel has been called
// (queues and tasks created) interrupts that may call it stay masked until
// the first task runs.
volatile uint32_t uxCriticalNesting = 0xaaaaaaaaUL;
volatile portBASE_TYPE xSchedulerRunning = pdFALSE;

static_assert(configMAX_SYSCALL_INTERRUPT_PRIORITY != 0,
              "BASEPRI 0 would mask nothing");
static_assert(configCPU_CLOCK_HZ / configTICK_RATE_HZ - 1 <= 0x00FFFFFFUL,
              "the SysTick reload is a 24-bit value");

}  // namespace

extern "C" {

portSTACK_TYPE* pxPortInitialiseStack(portSTACK_TYPE* pxTopOfStack,
                                      pdTASK_CODE pxCode, void* pvParameters) {
  // The frame sits below the top word, so that the task starts with its
  // stack pointer at pxTopOfStack, 8-byte aligned as procedure calls want.
  portSTACK_TYPE* frame = pxTopOfStack - 8;
  frame[0] = reinterpret_cast<portSTACK_TYPE>(pvParameters);  // r0
  frame[1] = 0x01010101UL;                                    // r1
  frame[2] = 0x02020202UL;                                    // r2
  frame[3] = 0x03030303UL;                                    // r3
  frame[4] = 0x12121212UL;                                    // r12
  // lr: no caller. A debugger's backtrace ends at the task's function; a
  // task function never returns (one that did would fault at address 0).
  frame[5] = 0;
  frame[6] = reinterpret_cast<portSTACK_TYPE>(pxCode) & kReturnAddressMask;
  frame[7] = kInitialXPSR;
  // r4 to r11, restored by the first switch to the task.
  portSTACK_TYPE* saved = frame - 8;
  for (int r = 0; r < 8; ++r) {
    saved[r] = 0x04040404UL * static_cast<portSTACK_TYPE>(r + 4);
  }
  return saved;
}

void vPortEnterCritical(void) {
  portDISABLE_INTERRUPTS();
  uxCriticalNesting = uxCriticalNesting + 1;
}

void vPortExitCritical(void) {
  // Every exit pairs with an earlier entry.
  configASSERT(uxCriticalNesting > 0);
  uxCriticalNesting = uxCriticalNesting - 1;
  if (uxCriticalNesting == 0) {
    portENABLE_INTERRUPTS();
  }
}

void vPortYield(void) { portYIELD(); }

// A broken invariant: every interrupt masked, an endless loop where a
// debugger finds the file and line in these two words.
const char* volatile pcPortAssertFile = nullptr;
volatile int iPortAssertLine = 0;

void vPortAssertFailed(const char* pcFile, int iLine) {
  __asm volatile("cpsid i" ::: "memory");
  pcPortAssertFile = pcFile;
  iPortAssertLine = iLine;
  for (;;) {
  }
}

void vPortValidateInterruptPriority(void) {
  uint32_t exception;
  __asm volatile("mrs %0, ipsr" : "=r"(exception));
  if (exception >= kFirstExternalException) {
    // Interrupt priority registers, one byte per external interrupt. A
    // more urgent level than the kernel masks would run in the middle of
    // a critical section.
    const volatile uint8_t* const priorities =
        reinterpret_cast<const volatile uint8_t*>(0xE000E400UL);
    configASSERT(priorities[exception - kFirstExternalException] >=
                 configMAX_SYSCALL_INTERRUPT_PRIORITY);
  }
}

portBASE_TYPE xPortSchedulerRunning(void) { return xSchedulerRunning; }

void xPortSysTickHandler(void) {
  unsigned long ulMask = portSET_INTERRUPT_MASK_FROM_ISR();
  if (xTaskIncrementTick() != pdFALSE) {
    portYIELD();
  }
  portCLEAR_INTERRUPT_MASK_FROM_ISR(ulMask);
}

// SVCall, raised once by the scheduler start: restores the first task's
// context by hand and returns into it on the process stack.
__attribute__((naked)) void vPortSVCHandler(void) {
  __asm volatile(
      "ldr r3, =pxCurrentTCB\n"
      "ldr r1, [r3]\n"         // the task's control block
      "ldr r0, [r1]\n"         // its saved top of stack
      "ldmia r0!, {r4-r11}\n"  // registers the hardware does not restore
      "msr psp, r0\n"
      "isb\n"
      "mov r0, #0\n"
      "msr basepri, r0\n"      // tasks start with every interrupt open
      "ldr lr, =0xFFFFFFFD\n"  // thread mode, process stack
      "bx lr\n"
      ".ltorg\n");
}

// PendSV: saves the running task's registers on its own stack, lets the
// kernel choose the next task with the kernel's interrupts masked, and
// resumes that task. No barrier is needed on the Cortex-M3 here: reading
// PSP with MRS needs none (the handler runs on MSP); the processor performs
// its memory accesses in program order and a BASEPRI write with MSR takes
// effect for the instructions after it; and the exception return that ends
// the handler is itself a context synchronization event, so the new PSP and
// BASEPRI are in force for the resumed task.
__attribute__((naked)) void xPortPendSVHandler(void) {
  __asm volatile(
      "mrs r0, psp\n"
      "ldr r3, =pxCurrentTCB\n"
      "ldr r2, [r3]\n"
      "stmdb r0!, {r4-r11}\n"
      "str r0, [r2]\n"           // new top of stack into the control block
      "stmdb sp!, {r3, lr}\n"    // keeps the main stack 8-byte aligned
      "mov r0, #" portSTRINGIFY(configMAX_SYSCALL_INTERRUPT_PRIORITY) "\n"
      "msr basepri, r0\n"
      "bl vTaskSwitchContext\n"
      "mov r0, #0\n"
      "msr basepri, r0\n"
      "ldmia sp!, {r3, lr}\n"
      "ldr r1, [r3]\n"           // the chosen task's control block
      "ldr r0, [r1]\n"
      "ldmia r0!, {r4-r11}\n"
      "msr psp, r0\n"
      "bx lr\n"
      ".ltorg\n");
}

// Loads the main stack pointer from word 0 of the vector table (found
// through VTOR), abandoning the frames of the reset handler and main, opens
// interrupts and asks for SVCall.
__attribute__((naked, noreturn)) static void prvStartFirstTask(void) {
  __asm volatile(
      "ldr r0, =0xE000ED08\n"
      "ldr r0, [r0]\n"
      "ldr r0, [r0]\n"
      "msr msp, r0\n"
      "cpsie i\n"
      "cpsie f\n"
      "dsb\n"
      "isb\n"
      "svc 0\n"
      "nop\n"
      ".ltorg\n");
}

portBASE_TYPE xPortStartScheduler(void) {
  SHPR3_PENDSV = configKERNEL_INTERRUPT_PRIORITY;
  SHPR3_SYSTICK = configKERNEL_INTERRUPT_PRIORITY;

  SYST_CSR = 0;
  SYST_CVR = 0;
  SYST_RVR = configCPU_CLOCK_HZ / configTICK_RATE_HZ - 1UL;
  SYST_CSR = kSysTickCoreClock | kSysTickInterrupt | kSysTickEnable;

  uxCriticalNesting = 0;
  xSchedulerRunning = pdTRUE;
  prvStartFirstTask();
}

}  // extern "C"
