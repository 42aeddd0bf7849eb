/* The board's serial port: characters received on CMSDK UART0 go to the PC
 * link's character queue (development mode), as a console reader would put
 * them there. UART1 carries the board's diagnostic lines. */
#include "FreeRTOS.h"
#include "main.h"
#include "qemu_board.h"
#include "queue.h"

namespace {

volatile uint32_t& NVIC_ISER0 =
    *reinterpret_cast<volatile uint32_t*>(0xE000E100UL);
volatile uint8_t* const NVIC_IP =
    reinterpret_cast<volatile uint8_t*>(0xE000E400UL);

// Interrupt level 6 of 0..31: inside the levels that may call the kernel's
// from-interrupt operations (5..31), like the chip's UART interrupts.
constexpr uint8_t kUartPriorityByte = 6u << 3;
static_assert(kUartPriorityByte >= configMAX_SYSCALL_INTERRUPT_PRIORITY &&
                  kUartPriorityByte <= configKERNEL_INTERRUPT_PRIORITY,
              "the receive interrupt calls the kernel");

// The emulator does not pace its serial lines; any divisor of 16 or more
// is accepted. 115200 baud at the board's clock.
constexpr uint32_t kBaudDivisor = VELTOR_BOARD_CPU_HZ / 115200UL;

}  // namespace

extern "C" {

void qemu_uart0_start(void) {
  QEMU_UART0->BAUDDIV = kBaudDivisor;
  QEMU_UART0->INTSTATUS = UART_INT_RX;
  NVIC_IP[QEMU_UART0_RX_IRQn] = kUartPriorityByte;
  QEMU_UART0->CTRL = UART_CTRL_RXEN | UART_CTRL_RXINTEN;
  NVIC_ISER0 = 1UL << QEMU_UART0_RX_IRQn;
}

// Interrupt 0 of this board: UART0 received a character. (The LPC17xx
// vector table names this slot WDT_IRQHandler.)
void WDT_IRQHandler(void) {
  signed portBASE_TYPE woken = pdFALSE;
  QEMU_UART0->INTSTATUS = UART_INT_RX;
  while ((QEMU_UART0->STATE & UART_STATE_RXFULL) != 0) {
    char c = static_cast<char>(QEMU_UART0->DATA);
    if (qCommDev != NULL) {
      xQueueSendFromISR(qCommDev, &c, &woken);
    }
  }
  portEND_SWITCHING_ISR(woken);
}

void qemu_uart1_write(const char* text) {
  if ((QEMU_UART1->CTRL & UART_CTRL_TXEN) == 0) {
    QEMU_UART1->BAUDDIV = kBaudDivisor;
    QEMU_UART1->CTRL = UART_CTRL_TXEN;
  }
  for (; *text != '\0'; ++text) {
    while ((QEMU_UART1->STATE & UART_STATE_TXFULL) != 0) {
    }
    QEMU_UART1->DATA = static_cast<uint8_t>(*text);
  }
}

}  // extern "C"
