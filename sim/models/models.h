// The peripheral models of the simulated LPC1768 and how the board puts
// them on the bus. Each install function creates its model(s), maps them
// with sim::mapDevice onto the matching sim_block_* host object, and
// registers a reset so that sim::powerOn() brings them back to reset state.
#ifndef VELTOR_SIM_MODELS_MODELS_H
#define VELTOR_SIM_MODELS_MODELS_H

namespace sim {

void installSystemControl();  // LPC_SC: oscillator, PLLs, CCLKCFG, PCLKSEL,
                              // PCONP
void installPinConnect();     // LPC_PINCON
void installGpio0();          // LPC_GPIO0
void installUarts();          // LPC_UART0, LPC_UART1
void installPwm1();           // LPC_PWM1

}  // namespace sim

#endif
