// Register accesses through the host register blocks. Built as it stands,
// it shows that what the chip allows compiles; built with one of the
// REGISTER_MISUSE_* macros, it must not compile (see CMakeLists.txt).
#include <cstdint>

#include "LPC17xx.h"

std::uint32_t allowed_accesses() {
  LPC_UART0->THR = 'a';          // write-only: written
  LPC_UART0->FCR = 0x07;         // write-only: written
  LPC_GPIO0->FIOCLR = 1u << 22;  // write-only: written
  LPC_UART0->LCR |= 0x80;        // read-write: both
  return LPC_UART0->LSR + LPC_UART0->RBR + LPC_SC->PLL0STAT;  // read-only: read
}

#if defined(REGISTER_MISUSE_WRITE_READ_ONLY)
void misuse() {
  LPC_UART0->LSR = 0x60;  // misuse: write to a read-only register
}
#elif defined(REGISTER_MISUSE_READ_WRITE_ONLY)
std::uint32_t misuse() {
  return LPC_UART0->THR;  // misuse: read of a write-only register
}
#elif defined(REGISTER_MISUSE_MODIFY_WRITE_ONLY)
void misuse() {
  LPC_GPIO0->FIOCLR |= 1;  // misuse: read-modify-write of a write-only register
}
#endif
