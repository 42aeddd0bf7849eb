/* QEMU mps2-an385 (Cortex-M3 on an FPGA board image): the few peripherals
 * the image uses there. */
#ifndef VELTOR_QEMU_BOARD_H
#define VELTOR_QEMU_BOARD_H

#include <stdint.h>

/* CMSDK APB UART. */
struct CmsdkUart {
  volatile uint32_t DATA;
  volatile uint32_t STATE;
  volatile uint32_t CTRL;
  volatile uint32_t INTSTATUS; /* reads status, writing 1 clears */
  volatile uint32_t BAUDDIV;
};

#define QEMU_UART0 (reinterpret_cast<CmsdkUart*>(0x40004000UL))
#define QEMU_UART1 (reinterpret_cast<CmsdkUart*>(0x40005000UL))

#define UART_STATE_TXFULL 0x1u
#define UART_STATE_RXFULL 0x2u
#define UART_CTRL_TXEN 0x1u
#define UART_CTRL_RXEN 0x2u
#define UART_CTRL_RXINTEN 0x8u
#define UART_INT_RX 0x2u

/* Interrupt numbers of the board's UART0: the receiver is interrupt 0, the
 * slot the LPC17xx vector table gives WDT_IRQHandler. */
#define QEMU_UART0_RX_IRQn 0

/* FPGA I/O block: LED register, one bit per user LED. */
#define QEMU_FPGAIO_LED (*reinterpret_cast<volatile uint32_t*>(0x40028000UL))

#ifdef __cplusplus
extern "C" {
#endif

/* Starts UART0 reception into the PC link's character queue. */
void qemu_uart0_start(void);
/* Writes one text on UART1, the board's diagnostic line. */
void qemu_uart1_write(const char* text);

#ifdef __cplusplus
}
#endif

#endif
