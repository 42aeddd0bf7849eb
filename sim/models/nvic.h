// The exception state of the Cortex-M3 core in the LPC1768: the NVIC
// (0xE000E100) and the exception part of the system control block
// (0xE000ED00: ICSR, VTOR, AIRCR, CCR, SHPR1-3, SHCSR). One model holds
// pending, active and enabled state and priorities for every exception; it
// knows nothing of the CPU that drives it. Exception numbers as the Cortex-M3
// numbers them: 1 reset, 2 NMI, 3 HardFault, 4 MemManage, 5 BusFault,
// 6 UsageFault, 11 SVCall, 14 PendSV, 15 SysTick, 16 + n external interrupt
// n (0..34).
#ifndef VELTOR_SIM_MODELS_NVIC_H
#define VELTOR_SIM_MODELS_NVIC_H

#include <cstdint>

#include "sim/core/sim.h"
#include "sim/core/single.h"

namespace sim {

class Nvic {
 public:
  static constexpr int kExternalInterrupts = 35;
  static constexpr int kExceptions = 16 + kExternalInterrupts;
  static constexpr int kNone = 256;  // activePriority() with nothing active

  void setPending(int exception);
  void clearPending(int exception);
  bool isPending(int exception) const {
    return valid(exception) && ((pending_ >> exception) & 1u) != 0;
  }
  bool isActive(int exception) const {
    return valid(exception) && ((active_ >> exception) & 1u) != 0;
  }
  // System exceptions are always enabled; external ones by ISER/ICER.
  bool isEnabled(int exception) const {
    return valid(exception) && ((enabled_ >> exception) & 1u) != 0;
  }
  // Reset -3, NMI -2, HardFault -1, else the register value (0..255, the
  // top five bits implemented).
  int priority(int exception) const {
    return valid(exception) ? priority_[exception] : kNone;
  }
  void setPriority(int exception, std::uint8_t value);

  // A level-sensitive external line: pending while high (and not active);
  // after the handler returns a line still high pends again.
  void setLine(int irq, bool high);

  // Lowest group priority among active exceptions; kNone when none.
  int activePriority() const;
  // The execution priority (ARMv7-M B1.5.4, ExecutionPriority()): the
  // group priority of the most urgent active exception, boosted by BASEPRI
  // (its group priority too), PRIMASK (0) and FAULTMASK (-1). One rule for
  // both CPUs.
  int executionPriority(std::uint32_t basepri, bool primask,
                        bool faultmask) const;
  // The exception the CPU must take when its execution priority is
  // `boundary`: pending, enabled, group priority < boundary; most urgent
  // first (lowest priority, then lowest exception number). 0: none.
  int nextToTake(int boundary) const;
  // The group priority (for pre-emption) of a priority value.
  int groupPriority(int value) const;
  // Exception entry: pending -> active. Return: inactive, and a level line
  // that is still high pends again.
  void acknowledge(int exception);
  void complete(int exception);
  bool anyActive() const { return active_ != 0; }
  // Whether anything pending is enabled (cheap: no priorities looked at).
  bool anyReady() const { return (pending_ & enabled_) != 0; }

  std::uint32_t vectorTableOffset() const { return vtor_; }

  // SHCSR's enables of MemManage, BusFault and UsageFault: a disabled one
  // escalates to HardFault.
  bool faultHandlerEnabled(int exception) const;
  // The configuration and control register (CCR, B3.2.8).
  std::uint32_t ccr() const { return ccr_; }
  static constexpr std::uint32_t kCcrNonBaseThreadEnable = 1u << 0;
  static constexpr std::uint32_t kCcrUnalignTrap = 1u << 3;
  static constexpr std::uint32_t kCcrDivByZeroTrap = 1u << 4;
  // The number of active exceptions.
  int activeCount() const { return __builtin_popcountll(active_); }

  // Register views (offsets from the block's base).
  std::uint32_t readNvic(std::uint32_t offset, unsigned size) const;
  void writeNvic(std::uint32_t offset, std::uint32_t value, unsigned size);
  std::uint32_t readScb(std::uint32_t offset, unsigned size) const;
  void writeScb(std::uint32_t offset, std::uint32_t value, unsigned size);

  void reset();

 private:
  static bool valid(int e) { return e > 0 && e < kExceptions; }
  static constexpr std::uint64_t kSystemMask = 0xFFFEu;  // 1..15
  static constexpr std::uint64_t kExternalMask =
      ((1ULL << kExternalInterrupts) - 1) << 16;
  std::uint32_t prioritiesAt(int first, unsigned size) const;
  void setPriorities(int first, std::uint32_t value, unsigned size);

  std::uint64_t pending_ = 0;  // bit e: exception e
  std::uint64_t active_ = 0;
  std::uint64_t enabled_ = kSystemMask;
  std::uint64_t line_ = 0;  // external lines held high
  std::int16_t priority_[kExceptions] = {};
  std::uint32_t vtor_ = 0;
  std::uint32_t priGroup_ = 0;
  std::uint32_t shcsrEnables_ = 0;
  // STKALIGN set from reset, as on the Cortex-M3 r2p0.
  static constexpr std::uint32_t kCcrReset = 1u << 9;
  std::uint32_t ccr_ = kCcrReset;
};

// The board's exception state.
inline Nvic& nvic() { return Single<Nvic>::get(); }
// Maps the NVIC and SCB register blocks (done by the board).
void installNvic();

}  // namespace sim

#endif
