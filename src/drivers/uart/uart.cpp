/* UART0 and UART1: interrupt-driven reception into a 64-byte ring and a
 * queue per port, polled transmission paced by the THRE interrupt. */
#include "uart.h"

#include "LPC17xx.h"
#include "system_LPC17xx.h"
#include "veltor_halt.h"

/* Priority level of both ports' interrupts: one level below the most
 * urgent level allowed to call the kernel's from-interrupt operations
 * (configMAX_SYSCALL_INTERRUPT_PRIORITY, level 5). The chip keeps the top
 * five bits of the byte. */
#define UART_INTERRUPT_LEVEL 6
#define UART_PRIORITY_BYTE (UART_INTERRUPT_LEVEL << (8 - __NVIC_PRIO_BITS))

#define UART_QUEUE_LENGTH 50
#define LSR_ERRORS (LSR_OE | LSR_PE | LSR_FE | LSR_RXFE | LSR_BI)
#define STATUS_TIMEOUT 0x100

volatile uint32_t UART0Status = 0;
volatile uint32_t UART1Status = 0;
volatile uint8_t UART0TxEmpty = 1;
volatile uint8_t UART1TxEmpty = 1;
volatile uint8_t UART0Buffer[BUFSIZE];
volatile uint8_t UART1Buffer[BUFSIZE];
volatile uint32_t UART0Count = 0;
volatile uint32_t UART1Count = 0;
xQueueHandle volatile UART0Queue = NULL;
xQueueHandle volatile UART1Queue = NULL;

/* The peripheral clock that a two-bit PCLKSEL field selects. */
static uint32_t peripheralClock(uint32_t pclkSel) {
  switch (pclkSel & 0x03) {
    case 0x00:
      return SystemFrequency / 4;
    case 0x01:
      return SystemFrequency;
    case 0x02:
      return SystemFrequency / 2;
    default:
      return SystemFrequency / 8;
  }
}

/* Frame 8N1 at the divisor, FIFOs on and emptied, interrupts enabled. */
template <typename UartBlock>
static void setUpPort(UartBlock* uart, uint32_t pclk, uint32_t baudrate,
                      IRQn_Type irq) {
  uint32_t Fdiv = (pclk / 16) / baudrate;
  uart->LCR = 0x83; /* 8 bits, no parity, 1 stop bit, DLAB on */
  uart->DLM = Fdiv / 256;
  uart->DLL = Fdiv % 256;
  uart->LCR = 0x03; /* DLAB off */
  uart->FCR = 0x07; /* FIFOs on and reset, receive trigger 1 byte */
  NVIC->IP[irq] = UART_PRIORITY_BYTE;
  NVIC->ISER[0] = 1UL << irq;
  uart->IER = IER_RBR | IER_THRE | IER_RLS;
}

uint32_t UARTInit(uint32_t PortNum, uint32_t baudrate) {
  if (PortNum == 0) {
    LPC_PINCON->PINSEL0 &= ~(uint32_t)0xF0; /* P0.2 TXD0, P0.3 RXD0 */
    LPC_PINCON->PINSEL0 |= 0x50;
    uint32_t pclk = peripheralClock(LPC_SC->PCLKSEL0 >> 6);
    setUpPort(LPC_UART0, pclk, baudrate, UART0_IRQn);
    /* After the interrupt is on: a byte arriving meanwhile only reaches the
     * ring. */
    UART0Queue = xQueueCreate(UART_QUEUE_LENGTH, 1);
    return TRUE;
  }
  if (PortNum == 1) {
    LPC_PINCON->PINSEL4 &= ~(uint32_t)0x0F; /* P2.0 TXD1, P2.1 RXD1 */
    LPC_PINCON->PINSEL4 |= 0x0A;
    uint32_t pclk = peripheralClock(LPC_SC->PCLKSEL0 >> 8);
    setUpPort(LPC_UART1, pclk, baudrate, UART1_IRQn);
    UART1Queue = xQueueCreate(UART_QUEUE_LENGTH, 1);
    return TRUE;
  }
  return FALSE;
}

uint32_t UARTGetChar(uint32_t portNum, uint32_t blocking) {
  xQueueHandle queue = (portNum == 0) ? UART0Queue : UART1Queue;
  if (queue == NULL) {
    return (uint32_t)NO_CHAR; /* port not set up: nothing to receive from */
  }
  uint8_t byte = 0;
  if (xQueueReceive(queue, &byte, blocking ? portMAX_DELAY : 0) == pdPASS) {
    return byte;
  }
  return (uint32_t)NO_CHAR;
}

/* Waits until the port's transmit flag lets a byte go, then sends it. The
 * flag is cleared before THR is written, so the THRE interrupt that the
 * write brings about always finds it cleared and its setting stands. */
static void sendByte(uint32_t portNum, uint8_t byte) {
  if (portNum == 0) {
    while (!(UART0TxEmpty & 0x01)) {
      VELTOR_WAIT_HINT();
    }
    UART0TxEmpty = 0;
    LPC_UART0->THR = byte;
  } else {
    while (!(UART1TxEmpty & 0x01)) {
      VELTOR_WAIT_HINT();
    }
    UART1TxEmpty = 0;
    LPC_UART1->THR = byte;
  }
}

void UARTSend(uint32_t portNum, uint8_t* BufferPtr, uint32_t Length) {
  while (Length != 0) {
    sendByte(portNum, *BufferPtr);
    BufferPtr++;
    Length--;
  }
}

void UARTSendNullTerminated(uint32_t portNum, uint8_t* BufferPtr) {
  while (*BufferPtr != 0) {
    sendByte(portNum, *BufferPtr);
    BufferPtr++;
  }
}

/* One port's interrupt service: one cause per entry. */
template <typename UartBlock>
static void serviceInterrupt(UartBlock* uart, volatile uint32_t* status,
                             volatile uint8_t* txEmpty, volatile uint8_t* ring,
                             volatile uint32_t* count,
                             xQueueHandle volatile* queue) {
  bool takeByte = false;
  uint32_t IIRValue = ((uint32_t)uart->IIR >> 1) & 0x07;
  if (IIRValue == IIR_RLS) {
    uint8_t lsr = (uint8_t)uart->LSR;
    if (lsr & LSR_ERRORS) {
      *status = lsr;
      uint32_t dropped = uart->RBR; /* the byte in error goes nowhere */
      (void)dropped;
      return;
    }
    takeByte = (lsr & LSR_RDR) != 0;
  } else if (IIRValue == IIR_RDA) {
    takeByte = true;
  } else if (IIRValue == IIR_CTI) {
    *status = *status | STATUS_TIMEOUT;
    takeByte = true; /* reading RBR ends the time-out */
  } else if (IIRValue == IIR_THRE) {
    uint8_t lsr = (uint8_t)uart->LSR;
    *txEmpty = (lsr & LSR_THRE) ? 1 : 0;
  }

  if (takeByte) {
    uint8_t byte = (uint8_t)uart->RBR;
    uint32_t index = *count;
    ring[index] = byte;
    xQueueHandle q = *queue;
    if (q != NULL) {
      signed portBASE_TYPE woken = pdFALSE;
      xQueueSendFromISR(q, &byte, &woken);
    }
    index++;
    if (index == BUFSIZE) {
      index = 0;
    }
    *count = index;
  }
}

void UART0_IRQHandler(void) {
  serviceInterrupt(LPC_UART0, &UART0Status, &UART0TxEmpty, UART0Buffer,
                   &UART0Count, &UART0Queue);
}

void UART1_IRQHandler(void) {
  serviceInterrupt(LPC_UART1, &UART1Status, &UART1TxEmpty, UART1Buffer,
                   &UART1Count, &UART1Queue);
}
