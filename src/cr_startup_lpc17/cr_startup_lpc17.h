/* Reset, vector table and default handlers of the LPC17xx. */
#ifndef CR_STARTUP_LPC17_H
#define CR_STARTUP_LPC17_H

#ifdef __cplusplus
extern "C" {
#endif

/* Number of words in the vector table: 16 system entries and the chip's 35
 * interrupts. */
#define VECTOR_TABLE_WORDS 51

/* The exception vector table, at flash address 0 on the chip. Word 0 is the
 * initial main stack pointer, the others are handler addresses. */
extern void (*const g_pfnVectors[])(void);

void ResetISR(void);

/* Fault and system handlers: weak, each an endless loop unless a module
 * defines its own. */
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void DebugMon_Handler(void);
void IntDefaultHandler(void);

/* The kernel's handlers for SVCall, PendSV and SysTick. */
void vPortSVCHandler(void);
void xPortPendSVHandler(void);
void xPortSysTickHandler(void);

/* The chip's interrupts, interrupt number n at entry 16 + n. Each one is a
 * weak alias of IntDefaultHandler until a driver defines it. */
void WDT_IRQHandler(void);
void TIMER0_IRQHandler(void);
void TIMER1_IRQHandler(void);
void TIMER2_IRQHandler(void);
void TIMER3_IRQHandler(void);
void UART0_IRQHandler(void);
void UART1_IRQHandler(void);
void UART2_IRQHandler(void);
void UART3_IRQHandler(void);
void PWM1_IRQHandler(void);
void I2C0_IRQHandler(void);
void I2C1_IRQHandler(void);
void I2C2_IRQHandler(void);
void SPI_IRQHandler(void);
void SSP0_IRQHandler(void);
void SSP1_IRQHandler(void);
void PLL0_IRQHandler(void);
void RTC_IRQHandler(void);
void EINT0_IRQHandler(void);
void EINT1_IRQHandler(void);
void EINT2_IRQHandler(void);
void EINT3_IRQHandler(void);
void ADC_IRQHandler(void);
void BOD_IRQHandler(void);
void USB_IRQHandler(void);
void CAN_IRQHandler(void);
void DMA_IRQHandler(void);
void I2S_IRQHandler(void);
void ENET_IRQHandler(void);
void RIT_IRQHandler(void);
void MCPWM_IRQHandler(void);
void QEI_IRQHandler(void);
void PLL1_IRQHandler(void);
void USBActivity_IRQHandler(void);
void CANActivity_IRQHandler(void);

#ifdef __cplusplus
}
#endif

#endif
