// Pin connect block of the simulated LPC1768 (0x4002C000): the pin function
// selectors PINSEL0..10, the pull resistor modes PINMODE0..9, the open-drain
// modes PINMODE_OD0..4 and I2CPADCFG, all plain read/write registers. Other
// models ask it which function a pin carries ("is P0.2 TXD0").
#ifndef VELTOR_SIM_MODELS_PINCON_H
#define VELTOR_SIM_MODELS_PINCON_H

#include <cstdint>
#include <functional>
#include <utility>

#include "sim/core/sim.h"

namespace sim {

class PinConnect : public Device {
 public:
  enum : std::uint32_t {
    kPINSEL0 = 0x00,
    kPINSEL10 = 0x28,
    kPINMODE0 = 0x40,
    kPINMODE9 = 0x64,
    kPINMODE_OD0 = 0x68,
    kPINMODE_OD4 = 0x78,
    kI2CPADCFG = 0x7C,
    kBlockSize = 0x80,
  };

  // Pull resistor modes of PINMODE.
  enum class Pull { kUp = 0, kRepeater = 1, kNone = 2, kDown = 3 };

  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  void reset();

  // Function 0..3 of pin P<port>.<pin> (0 = general-purpose I/O).
  unsigned pinFunction(unsigned port, unsigned pin) const;
  Pull pinPull(unsigned port, unsigned pin) const;
  bool pinOpenDrain(unsigned port, unsigned pin) const;

  // Called after every write to the block (a pin's pull or function may
  // have changed).
  void setChangeListener(std::function<void()> listener) {
    listener_ = std::move(listener);
  }

 private:
  static constexpr unsigned kWords = kBlockSize / 4;
  std::uint32_t regs_[kWords] = {};
  std::function<void()> listener_;
};

// The installed model (installPinConnect() creates it).
PinConnect& pinConnect();
// Shorthand for other models: the function pin P<port>.<pin> carries.
inline unsigned pinFunction(unsigned port, unsigned pin) {
  return pinConnect().pinFunction(port, pin);
}

}  // namespace sim

#endif
