// The exception state the emulated Cortex-M3 takes its interrupts from:
// pending, enabled, active and priority of each exception, numbered as the
// Cortex-M3 numbers them (2 NMI, 3 HardFault, 11 SVCall, 14 PendSV,
// 15 SysTick, 16 + n external interrupt n).
#ifndef VELTOR_SIM_CM3_EXCEPTION_STATE_H
#define VELTOR_SIM_CM3_EXCEPTION_STATE_H

#include <cstdint>

namespace sim::cm3 {

class ExceptionState {
 public:
  static constexpr int kCount = 16 + 35;

  void reset();
  void setPending(int exception);
  void clearPending(int exception);
  bool isPending(int exception) const;
  bool isEnabled(int exception) const;
  void setEnabled(int exception, bool on);
  // Reset -3, NMI -2, HardFault -1, otherwise the priority byte.
  int priority(int exception) const;
  void setPriority(int exception, std::uint8_t value);
  // Lowest priority number among the active exceptions; 256 when none.
  int activePriority() const;
  // The pending, enabled exception with a priority number below
  // `boundary`: the most urgent (lowest priority number, then lowest
  // exception number); 0 when none.
  int nextToTake(int boundary) const;
  void acknowledge(int exception);
  // A level interrupt line that is still high pends again.
  void complete(int exception);
  bool isActive(int exception) const;
  // Interrupt lines of the external interrupts, as the peripherals drive
  // them.
  void setLine(int irq, bool high);
  bool anyPending() const { return pending_ != 0; }
  std::uint64_t pendingBits() const { return pending_; }
  std::uint64_t activeBits() const { return active_; }
  std::uint64_t enabledBits() const { return enabled_; }

 private:
  std::uint64_t pending_ = 0;
  std::uint64_t enabled_ = 0;  // external interrupts; system ones always
  std::uint64_t active_ = 0;
  std::uint64_t lineHigh_ = 0;
  std::uint8_t priority_[kCount] = {};
};

}  // namespace sim::cm3

#endif
