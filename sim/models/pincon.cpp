/*
 * Holds the registers as an array of 32-bit words that bus accesses update by byte lane. The pin
 * queries decode those words on every call, so no second copy has to be kept in step. Installation
 * maps the block and registers its reset for power-on.
 */
#include "sim/models/pincon.h"

#include <cstddef>

#include "LPC17xx.h"
#include "sim/models/models.h"
#include "sim/models/registers.h"

namespace sim {

namespace {
// The offsets this model decodes.
const DescribedRegisters kRegisters("PINCON");
}  // namespace

// The pin queries index regs_ from these offsets, so a mismatch with the device header must fail
// the build.
static_assert(offsetof(LPC_PINCON_TypeDef, PINSEL0) == PinConnect::kPINSEL0);
static_assert(offsetof(LPC_PINCON_TypeDef, PINSEL10) == PinConnect::kPINSEL10);
static_assert(offsetof(LPC_PINCON_TypeDef, PINMODE0) == PinConnect::kPINMODE0);
static_assert(offsetof(LPC_PINCON_TypeDef, PINMODE9) == PinConnect::kPINMODE9);
static_assert(offsetof(LPC_PINCON_TypeDef, PINMODE_OD0) ==
              PinConnect::kPINMODE_OD0);
static_assert(offsetof(LPC_PINCON_TypeDef, I2CPADCFG) ==
              PinConnect::kI2CPADCFG);

namespace {

// PINSEL and PINMODE: two bits per pin, sixteen pins a word.
constexpr unsigned kFieldBits = 2;
constexpr std::uint32_t kFieldMask = 0x3;
constexpr unsigned kPinsPerWord = 16;

}  // namespace

void PinConnect::reset() {
  // Every pin general-purpose I/O with its pull-up on, no open drain.
  for (std::uint32_t& r : regs_) r = 0;
}

std::uint32_t PinConnect::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t word = offset & ~3u;
  if (word >= kBlockSize || !kRegisters.has(word)) {
    logReservedAccess("PINCON", offset, false);
    return 0;
  }
  return (regs_[word / 4] >> (8 * (offset & 3u))) & laneMask(size);
}

void PinConnect::write(std::uint32_t offset, std::uint32_t value,
                       unsigned size) {
  const std::uint32_t word = offset & ~3u;
  // The mapped window (0x4000) is larger than regs_ (0x80 bytes), so the bound is tested before
  // anything indexes the array.
  if (word >= kBlockSize || !kRegisters.has(word)) {
    logReservedAccess("PINCON", offset, true);
    return;
  }
  const unsigned shift = 8 * (offset & 3u);
  // A one-byte write at offset 2 gives shift 16 and lane 0x00FF0000; the other three bytes keep
  // their value.
  const std::uint32_t lane = laneMask(size) << shift;
  std::uint32_t& r = regs_[word / 4];
  r = (r & ~lane) | ((value << shift) & lane);
  // Called after the store, so queries made by the listener see the new word.
  if (listener_) listener_();
}

unsigned PinConnect::pinFunction(unsigned port, unsigned pin) const {
  if (port > 4 || pin > 31) return 0;
  // Each port has two words: P2.20 reads word 0 + 4 + 1 = 5 and shifts it by 2 * 4 = 8 bits.
  const std::uint32_t reg =
      regs_[(kPINSEL0 / 4) + port * 2 + pin / kPinsPerWord];
  return (reg >> (kFieldBits * (pin % kPinsPerWord))) & kFieldMask;
}

PinConnect::Pull PinConnect::pinPull(unsigned port, unsigned pin) const {
  // The fallback matches what a zeroed register decodes to.
  if (port > 4 || pin > 31) return Pull::kUp;
  const std::uint32_t reg =
      regs_[(kPINMODE0 / 4) + port * 2 + pin / kPinsPerWord];
  return static_cast<Pull>((reg >> (kFieldBits * (pin % kPinsPerWord))) &
                           kFieldMask);
}

bool PinConnect::pinOpenDrain(unsigned port, unsigned pin) const {
  if (port > 4 || pin > 31) return false;
  return (regs_[(kPINMODE_OD0 / 4) + port] >> pin) & 1u;
}

PinConnect& pinConnect() {
  static PinConnect model;
  return model;
}

// This strong definition replaces the weak empty one at link time.
void installPinConnect() {
  PinConnect& model = pinConnect();
  mapDevice(LPC_PINCON_BASE, 0x4000, &model, &sim_block_PINCON);
  onPowerOn([] { pinConnect().reset(); });
}

}  // namespace sim
