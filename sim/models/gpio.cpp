#include "sim/models/gpio.h"

#include <cstddef>
#include <string>

#include "LPC17xx.h"
#include "sim/host/cpu.h"
#include "sim/models/models.h"
#include "sim/models/pincon.h"
#include "sim/models/registers.h"
#include "sim/models/sysctl.h"

namespace sim {

namespace {
// The offsets this model decodes.
const DescribedRegisters kRegisters("GPIO0");
}  // namespace

static_assert(offsetof(LPC_GPIO_TypeDef, FIODIR) == Gpio0::kFIODIR);
static_assert(offsetof(LPC_GPIO_TypeDef, FIOMASK) == Gpio0::kFIOMASK);
static_assert(offsetof(LPC_GPIO_TypeDef, FIOPIN) == Gpio0::kFIOPIN);
static_assert(offsetof(LPC_GPIO_TypeDef, FIOSET) == Gpio0::kFIOSET);
static_assert(offsetof(LPC_GPIO_TypeDef, FIOCLR) == Gpio0::kFIOCLR);

void Gpio0::reset() {
  dir_ = 0;
  mask_ = 0;
  latch_ = 0;
  driven_ = 0;
  drivenLevel_ = 0;
  // Every pin an input with its pull-up on: all read high. Not reported.
  levels_ = kPins;
  warnedUnpowered_ = false;
}

bool Gpio0::powered() {
  if (systemControl().peripheralPowered(kPconpBit)) return true;
  if (!warnedUnpowered_) {
    logf("GPIO accessed while unpowered (PCONP bit 15 clear)");
    warnedUnpowered_ = true;
  }
  return false;
}

std::uint32_t Gpio0::computeLevels() const {
  std::uint32_t inputs = 0;
  const std::uint32_t undriven = ~dir_ & ~driven_ & kPins;
  const PinConnect& pins = pinConnect();
  for (unsigned pin = 0; pin < 32; ++pin) {
    const std::uint32_t bit = 1u << pin;
    if (!(undriven & bit)) continue;
    switch (pins.pinPull(0, pin)) {
      case PinConnect::Pull::kUp:
        inputs |= bit;
        break;
      case PinConnect::Pull::kRepeater:
        inputs |= levels_ & bit;  // keeps its last level
        break;
      case PinConnect::Pull::kNone:  // floating: taken as low
      case PinConnect::Pull::kDown:
        break;
    }
  }
  return ((dir_ & latch_) | (~dir_ & driven_ & drivenLevel_) | inputs) & kPins;
}

void Gpio0::refresh() { settle(computeLevels()); }

void Gpio0::settle(std::uint32_t now) {
  const std::uint32_t changed = now ^ levels_;
  levels_ = now;
  if (changed == 0) return;
  // The pins that changed, lowest first; a pin's name is made only for
  // someone watching the signals (the waveforms).
  const bool watched = hasSignalObservers();
  for (std::uint32_t rest = changed; rest != 0; rest &= rest - 1) {
    const auto pin = static_cast<unsigned>(__builtin_ctz(rest));
    const std::uint32_t level = (now >> pin) & 1u;
    if (watched) signalChanged("P0." + std::to_string(pin), level);
    if (pin == kLedPin) logf(level ? "LED2 (P0.22) on" : "LED2 (P0.22) off");
  }
}

void Gpio0::driveInput(unsigned pin, bool high) {
  if (pin > 31) return;
  driven_ |= 1u << pin;
  drivenLevel_ = (drivenLevel_ & ~(1u << pin)) | (high ? 1u << pin : 0u);
  refresh();
}

void Gpio0::releaseInput(unsigned pin) {
  if (pin > 31) return;
  driven_ &= ~(1u << pin);
  refresh();
}

std::uint32_t Gpio0::readWord(std::uint32_t offset) const {
  switch (offset) {
    case kFIODIR:
      return dir_;
    case kFIOMASK:
      return mask_;
    case kFIOPIN:
      return levels_ & ~mask_;  // masked pins read 0
    case kFIOSET:
      return latch_;  // the output latch
    default:          // FIOCLR is write-only
      return 0;
  }
}

std::uint32_t Gpio0::read(std::uint32_t offset, unsigned size) {
  if (!powered()) return 0;
  if (!kRegisters.has(offset & ~3u)) {
    logReservedAccess("GPIO0", offset, false);
    return 0;
  }
  return (readWord(offset & ~3u) >> (8 * (offset & 3u))) & laneMask(size);
}

void Gpio0::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (!powered()) return;
  if (!kRegisters.has(offset & ~3u)) {
    logReservedAccess("GPIO0", offset, true);
    return;
  }
  const unsigned shift = 8 * (offset & 3u);
  const std::uint32_t lane = (laneMask(size) << shift) & kPins;
  const std::uint32_t v = value << shift;
  // FIOMASK bits at 1 shield their pins from FIOPIN, FIOSET and FIOCLR.
  const std::uint32_t open = lane & ~mask_;
  switch (offset & ~3u) {
    case kFIODIR:
      dir_ = (dir_ & ~lane) | (v & lane);
      break;
    case kFIOMASK:
      mask_ = (mask_ & ~lane) | (v & lane);
      break;
    case kFIOPIN:
      latch_ = (latch_ & ~open) | (v & open);
      break;
    case kFIOSET:
      latch_ |= v & open;
      break;
    case kFIOCLR:
      latch_ &= ~(v & open);
      break;
    default:
      return;
  }
  if ((offset & ~3u) == kFIODIR) {
    refresh();
  } else {
    // Only the output latch changed: the outputs follow it, and every
    // input keeps the level last computed (its pull, its driver and its
    // kept level are as they were).
    settle(((dir_ & latch_) | (levels_ & ~dir_)) & kPins);
  }
}

Gpio0& gpio0() {
  static Gpio0 model;
  return model;
}

void installGpio0() {
  Gpio0& model = gpio0();
  mapDevice(LPC_GPIO0_BASE, 0x20, &model, &sim_block_GPIO0);
  pinConnect().setChangeListener([] { gpio0().refresh(); });
  onPowerOn([] { gpio0().reset(); });
}

}  // namespace sim
