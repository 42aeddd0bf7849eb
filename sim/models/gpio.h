// Fast GPIO port 0 of the simulated LPC1768 (0x2009C000): FIODIR, FIOMASK,
// FIOPIN, FIOSET and FIOCLR with the chip's semantics, word, half-word and
// byte access. The model keeps the level of every pin: an output drives its
// output latch, an input follows what the outside drives or, undriven, its
// pull resistor (PINMODE). Every level change is reported as the signal
// "P0.<n>"; the status LED's pin P0.22 is also reported to the simulator log.
#ifndef VELTOR_SIM_MODELS_GPIO_H
#define VELTOR_SIM_MODELS_GPIO_H

#include <cstdint>

#include "sim/core/sim.h"

namespace sim {

class Gpio0 : public Device {
 public:
  enum : std::uint32_t {
    kFIODIR = 0x00,
    kFIOMASK = 0x10,
    kFIOPIN = 0x14,
    kFIOSET = 0x18,
    kFIOCLR = 0x1C,
    kBlockSize = 0x20,
  };
  // Port 0 has no P0.12 to P0.14 and no P0.31.
  static constexpr std::uint32_t kPins = 0x7FFF8FFFu;
  static constexpr unsigned kLedPin = 22;
  static constexpr unsigned kPconpBit = 15;  // PCGPIO

  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  void reset();

  // Pin levels as the outside sees them (bit n = P0.n).
  std::uint32_t levels() const { return levels_; }
  bool level(unsigned pin) const { return (levels_ >> pin) & 1u; }
  std::uint32_t direction() const { return dir_; }
  std::uint32_t outputLatch() const { return latch_; }

  // The outside drives an input pin, or lets it go (back to its pull).
  void driveInput(unsigned pin, bool high);
  void releaseInput(unsigned pin);

  // Recomputes the pin levels after a change outside the port (a pull
  // resistor setting) and reports what changed.
  void refresh();

 private:
  std::uint32_t readWord(std::uint32_t offset) const;
  std::uint32_t computeLevels() const;
  // Takes `now` as the pin levels and reports what changed.
  void settle(std::uint32_t now);
  bool powered();

  std::uint32_t dir_ = 0;
  std::uint32_t mask_ = 0;
  std::uint32_t latch_ = 0;
  std::uint32_t driven_ = 0;       // inputs driven from outside
  std::uint32_t drivenLevel_ = 0;  // their levels
  std::uint32_t levels_ = kPins;   // inputs pulled up after reset
  bool warnedUnpowered_ = false;
};

// The installed model (installGpio0() creates it).
Gpio0& gpio0();

}  // namespace sim

#endif
