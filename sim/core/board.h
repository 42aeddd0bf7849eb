// The simulated board: the memory map of the LPC1768's peripherals, the
// bus that carries accesses to the models by chip address, the clocks and
// power-on. It is built once and driven by whichever CPU runs: the
// host-port CPU (the firmware compiled for the host) or an emulated
// Cortex-M3 executing the chip image.
#ifndef VELTOR_SIM_BOARD_H
#define VELTOR_SIM_BOARD_H

#include <cstdint>

namespace sim {

// Creates and maps every model once; later power-ons reset them.
void installBoard();

// What the CPU that drives the board does around each register access.
class BusClient {
 public:
  virtual ~BusClient() = default;
  // Before an access: charge its cost, take what is due.
  virtual void beforeAccess() {}
  // After a write: what the write raised may be taken at once.
  virtual void afterWrite() {}
  // An access to an address no model answers. If it returns, a read gives 0
  // and a write is dropped.
  virtual void unmapped(std::uint32_t address) = 0;
};
class Device;
// The model behind a host register object (what LPC_UART0->THR is on the
// host) and the register's offset in its block; null when it lies in no
// mapped block.
Device* deviceOfHostRegister(const void* hostRegister, std::uint32_t* offset);

// The client of the bus (the host-port CPU by default).
void setBusClient(BusClient* client);
BusClient* busClient();

}  // namespace sim

#endif
