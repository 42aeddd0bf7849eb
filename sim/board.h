// The simulated board: every peripheral model on the bus.
#ifndef VELTOR_SIM_BOARD_H
#define VELTOR_SIM_BOARD_H

namespace sim {

// Creates and maps every model once; later power-ons reset them.
void installBoard();

}  // namespace sim

#endif
