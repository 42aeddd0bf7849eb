/* UART0 and UART1: interrupt-driven reception into a queue per port,
 * polled transmission. */
#ifndef UART_H
#define UART_H

#include <stdint.h>

#include "FreeRTOS.h"
#include "queue.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IER_RBR 0x01
#define IER_THRE 0x02
#define IER_RLS 0x04

#define IIR_PEND 0x01
#define IIR_RLS 0x03
#define IIR_RDA 0x02
#define IIR_CTI 0x06
#define IIR_THRE 0x01

#define LSR_RDR 0x01
#define LSR_OE 0x02
#define LSR_PE 0x04
#define LSR_FE 0x08
#define LSR_BI 0x10
#define LSR_THRE 0x20
#define LSR_TEMT 0x40
#define LSR_RXFE 0x80

#define BUFSIZE 0x40

#ifndef NO_CHAR
#define NO_CHAR (-1)
#endif

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

extern volatile uint32_t UART0Status;
extern volatile uint32_t UART1Status;
extern volatile uint8_t UART0TxEmpty;
extern volatile uint8_t UART1TxEmpty;
extern volatile uint8_t UART0Buffer[BUFSIZE];
extern volatile uint8_t UART1Buffer[BUFSIZE];
extern volatile uint32_t UART0Count;
extern volatile uint32_t UART1Count;
extern xQueueHandle volatile UART0Queue;
extern xQueueHandle volatile UART1Queue;

uint32_t UARTInit(uint32_t PortNum, uint32_t baudrate);
uint32_t UARTGetChar(uint32_t portNum, uint32_t blocking);
void UARTSend(uint32_t portNum, uint8_t* BufferPtr, uint32_t Length);
void UARTSendNullTerminated(uint32_t portNum, uint8_t* BufferPtr);
void UART0_IRQHandler(void);
void UART1_IRQHandler(void);

#ifdef __cplusplus
}
#endif

#endif
