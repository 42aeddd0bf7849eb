#include "sim/models/nvic.h"

#include <algorithm>

#include "LPC17xx.h"
#include "sim/core/scheduler.h"
#include "sim/out/timeline.h"

namespace sim {
namespace {

constexpr int kNmi = 2;
constexpr int kHardFault = 3;
constexpr int kMemManage = 4;
constexpr int kBusFault = 5;
constexpr int kUsageFault = 6;
constexpr int kSVCall = 11;
constexpr int kDebugMonitor = 12;
constexpr int kPendSV = 14;
constexpr int kSysTick = 15;

// A part of the NVIC's register block, `first` bytes into it. The block's
// layout spans 0xE000E100..0xE000EF03, but the SCB lies inside that span
// (from 0xE000ED00): the NVIC is mapped as its two parts, the interrupt
// registers below the SCB and STIR above it, so an access by chip address
// to the SCB reaches the SCB.
class NvicBlock : public Device {
 public:
  explicit NvicBlock(std::uint32_t first) : first_(first) {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    return nvic().readNvic(first_ + offset, size);
  }
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned size) override {
    nvic().writeNvic(first_ + offset, value, size);
  }

 private:
  std::uint32_t first_;
};

constexpr std::uint32_t kNvicBelowScb = SCB_BASE - NVIC_BASE;  // 0xC00
constexpr std::uint32_t kStirOffset = 0xE00;

// The system control block's exception registers.
class ScbBlock : public Device {
 public:
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    return nvic().readScb(offset, size);
  }
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned size) override {
    nvic().writeScb(offset, value, size);
  }
};

}  // namespace

void installNvic() {
  static NvicBlock interruptRegisters(0);
  static NvicBlock stir(kStirOffset);
  static ScbBlock scbBlock;
  char* const nvicHost = reinterpret_cast<char*>(&sim_block_NVIC);
  mapDevice(NVIC_BASE, kNvicBelowScb, &interruptRegisters, nvicHost);
  mapDevice(NVIC_BASE + kStirOffset, 4, &stir, nvicHost + kStirOffset);
  mapDevice(SCB_BASE, 0x40, &scbBlock, &sim_block_SCB);
}

void Nvic::reset() {
  pending_ = active_ = line_ = 0;
  enabled_ = kSystemMask;
  for (auto& p : priority_) p = 0;
  priority_[1] = -3;
  priority_[kNmi] = -2;
  priority_[kHardFault] = -1;
  vtor_ = 0;
  priGroup_ = 0;
  shcsrEnables_ = 0;
  ccr_ = kCcrReset;
}

void Nvic::setPending(int exception) {
  if (!valid(exception)) return;
  if ((pending_ & (1ULL << exception)) == 0) timeline::pended(exception, now());
  pending_ |= 1ULL << exception;
  scheduler().raise();
}

void Nvic::clearPending(int exception) {
  if (!valid(exception)) return;
  pending_ &= ~(1ULL << exception);
}

void Nvic::setPriority(int exception, std::uint8_t value) {
  if (exception <= kHardFault || exception >= kExceptions) return;
  // Five priority bits are implemented, the top ones of the byte.
  priority_[exception] = static_cast<std::int16_t>(value & 0xF8);
  scheduler().raise();
}

void Nvic::setLine(int irq, bool high) {
  if (irq < 0 || irq >= kExternalInterrupts) return;
  const std::uint64_t bit = 1ULL << (16 + irq);
  if (high) {
    line_ |= bit;
    if ((active_ & bit) == 0) setPending(16 + irq);
  } else {
    line_ &= ~bit;
  }
}

int Nvic::groupPriority(int value) const {
  if (value < 0) return value;
  return value & static_cast<int>((0xFFu << (priGroup_ + 1)) & 0xFFu);
}

int Nvic::activePriority() const {
  int best = kNone;
  for (std::uint64_t a = active_; a != 0; a &= a - 1) {
    const int e = __builtin_ctzll(a);
    const int p = groupPriority(priority_[e]);
    if (p < best) best = p;
  }
  return best;
}

int Nvic::executionPriority(std::uint32_t basepri, bool primask,
                            bool faultmask) const {
  if (faultmask) return std::min(activePriority(), -1);
  if (primask) return std::min(activePriority(), 0);
  int p = activePriority();
  const int boost = static_cast<int>(basepri & 0xF8);
  if (boost != 0) p = std::min(p, groupPriority(boost));
  return p;
}

int Nvic::nextToTake(int boundary) const {
  int best = 0;
  int bestPriority = kNone + 1;
  for (std::uint64_t r = pending_ & enabled_; r != 0; r &= r - 1) {
    const int e = __builtin_ctzll(r);
    if (priority_[e] < bestPriority) {
      bestPriority = priority_[e];
      best = e;
    }
  }
  if (best == 0 || groupPriority(bestPriority) >= boundary) return 0;
  return best;
}

void Nvic::acknowledge(int exception) {
  if (!valid(exception)) return;
  const std::uint64_t bit = 1ULL << exception;
  pending_ &= ~bit;
  active_ |= bit;
}

void Nvic::complete(int exception) {
  if (!valid(exception)) return;
  const std::uint64_t bit = 1ULL << exception;
  active_ &= ~bit;
  if (line_ & bit) setPending(exception);
  scheduler().raise();
}

bool Nvic::faultHandlerEnabled(int exception) const {
  switch (exception) {
    case kMemManage:
      return (shcsrEnables_ & (1u << 16)) != 0;
    case kBusFault:
      return (shcsrEnables_ & (1u << 17)) != 0;
    case kUsageFault:
      return (shcsrEnables_ & (1u << 18)) != 0;
    default:
      return true;
  }
}

std::uint32_t Nvic::prioritiesAt(int first, unsigned size) const {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i) {
    const int e = first + static_cast<int>(i);
    if (e > kHardFault && e < kExceptions) {
      v |= static_cast<std::uint32_t>(priority_[e] & 0xFF) << (8 * i);
    }
  }
  return v;
}

void Nvic::setPriorities(int first, std::uint32_t value, unsigned size) {
  for (unsigned i = 0; i < size; ++i) {
    setPriority(first + static_cast<int>(i),
                static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

std::uint32_t Nvic::readNvic(std::uint32_t offset, unsigned size) const {
  if (offset >= 0x300 && offset < 0x3F0) {
    return prioritiesAt(16 + static_cast<int>(offset - 0x300), size);
  }
  const unsigned group = offset / 0x80;
  const unsigned word = (offset % 0x80) / 4;
  if (offset >= 0x300 || word > 1) return 0;
  std::uint64_t value = 0;
  switch (group) {
    case 0:
    case 1:
      value = enabled_;
      break;
    case 2:
    case 3:
      value = pending_ | line_;
      break;
    case 4:
      value = active_;
      break;
    default:
      return 0;
  }
  value = (value & kExternalMask) >> 16;
  return static_cast<std::uint32_t>(value >> (32 * word));
}

void Nvic::writeNvic(std::uint32_t offset, std::uint32_t value, unsigned size) {
  scheduler().raise();
  if (offset >= 0x300 && offset < 0x3F0) {
    setPriorities(16 + static_cast<int>(offset - 0x300), value, size);
    return;
  }
  if (offset == 0xE00) {  // STIR
    if (value < kExternalInterrupts) setPending(16 + static_cast<int>(value));
    return;
  }
  const unsigned group = offset / 0x80;
  const unsigned word = (offset % 0x80) / 4;
  if (offset >= 0x300 || word > 1) return;
  const std::uint64_t mask =
      ((static_cast<std::uint64_t>(value) << (32 * word)) << 16) &
      kExternalMask;
  switch (group) {
    case 0:
      enabled_ |= mask;
      break;
    case 1:
      enabled_ &= ~mask;
      break;
    case 2:
      pending_ |= mask;
      break;
    case 3:
      pending_ &= ~mask;
      break;
    default:
      break;
  }
}

std::uint32_t Nvic::readScb(std::uint32_t offset, unsigned size) const {
  auto bit = [](bool on, unsigned n) { return on ? 1u << n : 0u; };
  switch (offset) {
    case 0x00:
      return 0x412FC230;  // Cortex-M3 r2p0
    case 0x04: {          // ICSR
      int current = 0;
      int currentPriority = kNone + 1;
      for (std::uint64_t a = active_; a != 0; a &= a - 1) {
        const int e = __builtin_ctzll(a);
        if (priority_[e] < currentPriority) {
          currentPriority = priority_[e];
          current = e;
        }
      }
      const int waiting = nextToTake(kNone + 1);
      const bool onlyOne = (active_ & (active_ - 1)) == 0;
      return bit(isPending(kNmi), 31) | bit(isPending(kPendSV), 28) |
             bit(isPending(kSysTick), 26) |
             bit((pending_ & kExternalMask) != 0, 22) |
             (static_cast<std::uint32_t>(waiting) << 12) | bit(onlyOne, 11) |
             static_cast<std::uint32_t>(current);
    }
    case 0x08:
      return vtor_;
    case 0x0C:
      return 0xFA050000u | (priGroup_ << 8);
    case 0x14:
      return ccr_;
    case 0x24:
      return bit(isActive(kMemManage), 0) | bit(isActive(kBusFault), 1) |
             bit(isActive(kUsageFault), 3) | bit(isActive(kSVCall), 7) |
             bit(isActive(kDebugMonitor), 8) | bit(isActive(kPendSV), 10) |
             bit(isActive(kSysTick), 11) | bit(isPending(kUsageFault), 12) |
             bit(isPending(kMemManage), 13) | bit(isPending(kBusFault), 14) |
             bit(isPending(kSVCall), 15) | shcsrEnables_;
    default:
      break;
  }
  if (offset >= 0x18 && offset < 0x24) {
    return prioritiesAt(4 + static_cast<int>(offset - 0x18), size);
  }
  return 0;
}

void Nvic::writeScb(std::uint32_t offset, std::uint32_t value, unsigned size) {
  scheduler().raise();
  if (offset == 0x04) {
    if (value & (1u << 31)) setPending(kNmi);
    if (value & (1u << 28)) setPending(kPendSV);
    if (value & (1u << 27)) clearPending(kPendSV);
    if (value & (1u << 26)) setPending(kSysTick);
    if (value & (1u << 25)) clearPending(kSysTick);
  } else if (offset == 0x08) {
    vtor_ = value & 0x3FFFFF80u;
  } else if (offset == 0x0C) {
    if ((value >> 16) == 0x05FA) priGroup_ = (value >> 8) & 7;
  } else if (offset == 0x14 && size == 4) {
    // NONBASETHRDENA, USERSETMPEND, UNALIGN_TRP, DIV_0_TRP, BFHFNMIGN,
    // STKALIGN.
    ccr_ = value & 0x31Bu;
  } else if (offset == 0x24) {
    shcsrEnables_ = value & (7u << 16);
  } else if (offset >= 0x18 && offset < 0x24) {
    setPriorities(4 + static_cast<int>(offset - 0x18), value, size);
  }
}

}  // namespace sim
