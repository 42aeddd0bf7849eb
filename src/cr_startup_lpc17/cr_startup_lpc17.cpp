/* Reset handler, vector table and default handlers of the LPC17xx.
 *
 * On the chip the table sits at flash address 0 (section .isr_vector) and
 * the reset handler prepares memory before main. In the simulator the same
 * table is the one the modelled NVIC dispatches through; memory is already
 * laid out by the loader there, and the endless loops report where the
 * firmware stopped. */
#include "cr_startup_lpc17.h"

#include "system_LPC17xx.h"
#include "veltor_halt.h"

extern "C" int main(void);

#define WEAK __attribute__((weak))
#define ALIAS(f) __attribute__((weak, alias(#f)))

extern "C" {

WEAK void NMI_Handler(void);
WEAK void HardFault_Handler(void);
WEAK void MemManage_Handler(void);
WEAK void BusFault_Handler(void);
WEAK void UsageFault_Handler(void);
WEAK void DebugMon_Handler(void);
WEAK void IntDefaultHandler(void);

void WDT_IRQHandler(void) ALIAS(IntDefaultHandler);
void TIMER0_IRQHandler(void) ALIAS(IntDefaultHandler);
void TIMER1_IRQHandler(void) ALIAS(IntDefaultHandler);
void TIMER2_IRQHandler(void) ALIAS(IntDefaultHandler);
void TIMER3_IRQHandler(void) ALIAS(IntDefaultHandler);
void UART0_IRQHandler(void) ALIAS(IntDefaultHandler);
void UART1_IRQHandler(void) ALIAS(IntDefaultHandler);
void UART2_IRQHandler(void) ALIAS(IntDefaultHandler);
void UART3_IRQHandler(void) ALIAS(IntDefaultHandler);
void PWM1_IRQHandler(void) ALIAS(IntDefaultHandler);
void I2C0_IRQHandler(void) ALIAS(IntDefaultHandler);
void I2C1_IRQHandler(void) ALIAS(IntDefaultHandler);
void I2C2_IRQHandler(void) ALIAS(IntDefaultHandler);
void SPI_IRQHandler(void) ALIAS(IntDefaultHandler);
void SSP0_IRQHandler(void) ALIAS(IntDefaultHandler);
void SSP1_IRQHandler(void) ALIAS(IntDefaultHandler);
void PLL0_IRQHandler(void) ALIAS(IntDefaultHandler);
void RTC_IRQHandler(void) ALIAS(IntDefaultHandler);
void EINT0_IRQHandler(void) ALIAS(IntDefaultHandler);
void EINT1_IRQHandler(void) ALIAS(IntDefaultHandler);
void EINT2_IRQHandler(void) ALIAS(IntDefaultHandler);
void EINT3_IRQHandler(void) ALIAS(IntDefaultHandler);
void ADC_IRQHandler(void) ALIAS(IntDefaultHandler);
void BOD_IRQHandler(void) ALIAS(IntDefaultHandler);
void USB_IRQHandler(void) ALIAS(IntDefaultHandler);
void CAN_IRQHandler(void) ALIAS(IntDefaultHandler);
void DMA_IRQHandler(void) ALIAS(IntDefaultHandler);
void I2S_IRQHandler(void) ALIAS(IntDefaultHandler);
void ENET_IRQHandler(void) ALIAS(IntDefaultHandler);
void RIT_IRQHandler(void) ALIAS(IntDefaultHandler);
void MCPWM_IRQHandler(void) ALIAS(IntDefaultHandler);
void QEI_IRQHandler(void) ALIAS(IntDefaultHandler);
void PLL1_IRQHandler(void) ALIAS(IntDefaultHandler);
void USBActivity_IRQHandler(void) ALIAS(IntDefaultHandler);
void CANActivity_IRQHandler(void) ALIAS(IntDefaultHandler);

#if defined(VELTOR_HOST)
/* The simulated CPU loads its main stack pointer from word 0 as the chip
 * does; no linker symbol marks the top of the local SRAM here. */
#define INITIAL_STACK_POINTER (reinterpret_cast<void (*)(void)>(0x10008000UL))
#define VECTOR_SECTION
#else
/* Bounds of the memory regions, from the linker script. */
extern unsigned int _etext[];
extern unsigned int _data[];
extern unsigned int _edata[];
extern unsigned int _bss[];
extern unsigned int _ebss[];
extern void _vStackTop(void);
#define INITIAL_STACK_POINTER (&_vStackTop)
#define VECTOR_SECTION __attribute__((section(".isr_vector"), used))
#endif

VECTOR_SECTION void (*const g_pfnVectors[VECTOR_TABLE_WORDS])(void) = {
    INITIAL_STACK_POINTER,  // initial main stack pointer
    ResetISR,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    0,
    0,
    0,
    0,
    vPortSVCHandler,  // SVCall
    DebugMon_Handler,
    0,
    xPortPendSVHandler,   // PendSV
    xPortSysTickHandler,  // SysTick

    WDT_IRQHandler,  // interrupt 0
    TIMER0_IRQHandler,
    TIMER1_IRQHandler,
    TIMER2_IRQHandler,
    TIMER3_IRQHandler,
    UART0_IRQHandler,  // interrupt 5
    UART1_IRQHandler,
    UART2_IRQHandler,
    UART3_IRQHandler,
    PWM1_IRQHandler,
    I2C0_IRQHandler,  // interrupt 10
    I2C1_IRQHandler,
    I2C2_IRQHandler,
    SPI_IRQHandler,
    SSP0_IRQHandler,
    SSP1_IRQHandler,  // interrupt 15
    PLL0_IRQHandler,
    RTC_IRQHandler,
    EINT0_IRQHandler,
    EINT1_IRQHandler,
    EINT2_IRQHandler,  // interrupt 20
    EINT3_IRQHandler,
    ADC_IRQHandler,
    BOD_IRQHandler,
    USB_IRQHandler,
    CAN_IRQHandler,  // interrupt 25
    DMA_IRQHandler,
    I2S_IRQHandler,
    ENET_IRQHandler,
    RIT_IRQHandler,
    MCPWM_IRQHandler,  // interrupt 30
    QEI_IRQHandler,
    PLL1_IRQHandler,
    USBActivity_IRQHandler,
    CANActivity_IRQHandler,  // interrupt 34
};

void ResetISR(void) {
#if !defined(VELTOR_HOST)
  // Initialised data: its image follows the code in flash.
  const unsigned int* from = _etext;
  for (unsigned int* to = _data; to < _edata;) {
    *to++ = *from++;
  }
  // Zero-initialised data, the kernel heap among it.
  for (unsigned int* to = _bss; to < _ebss;) {
    *to++ = 0;
  }
#endif
  SystemInit();
  main();
  VELTOR_STOP_HERE("ResetISR");
}

void NMI_Handler(void) { VELTOR_STOP_HERE("NMI_Handler"); }
void HardFault_Handler(void) { VELTOR_STOP_HERE("HardFault_Handler"); }
void MemManage_Handler(void) { VELTOR_STOP_HERE("MemManage_Handler"); }
void BusFault_Handler(void) { VELTOR_STOP_HERE("BusFault_Handler"); }
void UsageFault_Handler(void) { VELTOR_STOP_HERE("UsageFault_Handler"); }
void DebugMon_Handler(void) { VELTOR_STOP_HERE("DebugMon_Handler"); }
void IntDefaultHandler(void) { VELTOR_STOP_HERE("IntDefaultHandler"); }

}  // extern "C"
