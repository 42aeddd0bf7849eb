// The peripheral models of the simulated LPC1768 and how the board puts
// them on the bus. Each install function creates its model(s), maps them
// with sim::mapDevice onto the matching sim_block_* host object, and
// registers a reset so that sim::powerOn() brings them back to reset state.
#ifndef VELTOR_SIM_MODELS_MODELS_H
#define VELTOR_SIM_MODELS_MODELS_H

#include <cstdint>

namespace sim {

void installSystemControl();  // LPC_SC: oscillator, PLLs, CCLKCFG, PCLKSEL,
                              // PCONP
void installPinConnect();     // LPC_PINCON
void installGpio0();          // LPC_GPIO0
void installUarts();          // LPC_UART0, LPC_UART1
void installPwm1();           // LPC_PWM1

// The bits of a register word that an access of `size` bytes (1, 2 or 4)
// covers, from its lowest byte lane.
inline std::uint32_t laneMask(unsigned size) {
  return size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1u);
}

// Reports an access of firmware to an offset of `block` that holds no
// register (it reads 0 and ignores writes), once per block and offset, on
// the simulator's log: the chip says nothing, but firmware that does this is
// wrong.
void logReservedAccess(const char* block, std::uint32_t offset, bool write);
}  // namespace sim

#endif
