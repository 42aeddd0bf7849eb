// The Cortex-M3's SysTick timer (0xE000E010): CTRL, LOAD, VAL, CALIB. It
// counts at the core clock the system-control model reports, driven by the
// scheduler's events; each wrap sets COUNTFLAG and, with TICKINT, pends
// exception 15. A tickless idle holds the wraps back while the core sleeps
// and resumes them afterwards, learning how many periods passed unseen.
#ifndef VELTOR_SIM_MODELS_SYSTICK_H
#define VELTOR_SIM_MODELS_SYSTICK_H

#include <cstdint>

#include "sim/core/sim.h"
#include "sim/core/single.h"

namespace sim {

class SysTickTimer : public Device {
 public:
  enum : std::uint32_t {
    kCTRL = 0x0,
    kLOAD = 0x4,
    kVAL = 0x8,
    kCALIB = 0xC,
    kBlockSize = 0x10,
  };
  static constexpr int kException = 15;

  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset();

  bool running() const { return running_; }
  // One period (LOAD + 1 cycles) at the present core clock, exact to the
  // picosecond.
  Time period() const;
  // The time of the next wrap, and of the wrap `k` periods after it
  // (saturating at "never").
  Time nextWrap() const { return nextWrap_; }
  Time wrapAfter(std::uint64_t k) const;
  // Wraps seen so far (each one ran at its time).
  std::uint64_t wraps() const { return wraps_; }

  // Tickless idle: hold the wraps back (no event, no interrupt), then
  // resume at the CPU's time `reached`: the wraps at or before it, at most
  // `max`, pass silently; their number is returned. Later wraps run again.
  void holdWraps();
  std::uint32_t resumeWraps(Time reached, std::uint32_t max);

 private:
  void arm();
  void disarm();
  void wrap();

  std::uint32_t ctrl_ = 0;
  std::uint32_t load_ = 0;
  bool running_ = false;
  bool armed_ = false;
  Time nextWrap_ = 0;
  EventId event_ = 0;
  std::uint64_t wraps_ = 0;
  // The period as last computed, and the LOAD and core clock it is for: a
  // tickless sleep asks for it several times, and a division is slow.
  mutable Time period_ = 0;
  mutable std::uint32_t periodLoad_ = 0;
  mutable std::uint32_t periodHz_ = 0;
};

// The board's SysTick.
inline SysTickTimer& sysTick() { return Single<SysTickTimer>::get(); }
// Maps its register block (done by the board).
void installSysTick();

}  // namespace sim

#endif
