/*
 * One absolute time, the next wrap, carries the timer's state: while the counter runs, a scheduler
 * event sits at that time, and a VAL read turns the distance to it into clock cycles. Each wrap
 * moves that time on by one period and arms the next event. holdWraps() drops only the event and
 * leaves the running flag and wrap time, which resumeWraps() needs to work out what has passed. A
 * clock or LOAD change is noticed when a period is next asked for.
 */
#include "sim/models/systick.h"

#include <algorithm>

#include "LPC17xx.h"
#include "sim/core/scheduler.h"
#include "sim/models/nvic.h"

namespace sim {

void installSysTick() {
  mapDevice(SysTick_BASE, SysTickTimer::kBlockSize, &sysTick(),
            &sim_block_SysTick);
}

void SysTickTimer::reset() {
  disarm();
  ctrl_ = load_ = 0;
  running_ = false;
  nextWrap_ = 0;
  wraps_ = 0;
}

Time SysTickTimer::period() const {
  // Exact to the picosecond: a 1 ms tick at 72 MHz is 10^9 ps, not 72,000
  // rounded cycle lengths.
  const std::uint32_t hz = coreClockHz();
  if (periodHz_ != hz || periodLoad_ != load_) {
    period_ = static_cast<Time>(load_ + 1) * kPicosPerSecond / hz;
    periodHz_ = hz;
    periodLoad_ = load_;
  }
  return period_;
}

Time SysTickTimer::wrapAfter(std::uint64_t k) const {
  Time ahead = 0;
  // Both the product and the sum can exceed the range of Time. The sum is tested by subtracting
  // from kNever, so the test itself cannot overflow.
  if (__builtin_mul_overflow(k, period(), &ahead) ||
      ahead > kNever - nextWrap_) {
    return kNever;
  }
  return nextWrap_ + ahead;
}

void SysTickTimer::arm() {
  disarm();
  event_ = scheduler().schedule(nextWrap_, [this] { wrap(); });
  armed_ = true;
}

void SysTickTimer::disarm() {
  if (armed_) scheduler().cancel(event_);
  armed_ = false;
}

void SysTickTimer::wrap() {
  armed_ = false;
  ++wraps_;
  ctrl_ |= 1u << 16;  // COUNTFLAG
  if (ctrl_ & 2) nvic().setPending(kException);
  nextWrap_ += period();
  arm();
}

void SysTickTimer::holdWraps() { disarm(); }

std::uint32_t SysTickTimer::resumeWraps(Time reached, std::uint32_t max) {
  if (!running_) return 0;
  std::uint32_t step = 0;
  if (reached >= nextWrap_) {
    const Time p = period();
    // With the next wrap at 100, a period of 10 and `reached` at 125, this gives 25 / 10 + 1 = 3
    // (100, 110 and 120), and the next wrap becomes 130.
    const Time due = (reached - nextWrap_) / p + 1;
    step = static_cast<std::uint32_t>(std::min<Time>(due, max));
    nextWrap_ += step * p;
  }
  arm();
  return step;
}

std::uint32_t SysTickTimer::read(std::uint32_t offset, unsigned) {
  switch (offset) {
    case kCTRL: {
      const std::uint32_t v = ctrl_;
      ctrl_ &= ~(1u << 16);  // COUNTFLAG clears on read
      return v;
    }
    case kLOAD:
      return load_;
    case kVAL: {
      const Time cpu = scheduler().cpuTime();
      if (!running_) return 0;
      const Time left = nextWrap_ > cpu ? nextWrap_ - cpu : 0;
      // Whole cycles left, exact (a cycle is not a whole number of ps).
      const unsigned __int128 cycles = static_cast<unsigned __int128>(left) *
                                       coreClockHz() / kPicosPerSecond;
      return static_cast<std::uint32_t>(cycles);
    }
    default:
      return 0;
  }
}

void SysTickTimer::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  scheduler().raise();
  switch (offset) {
    case kCTRL:
      ctrl_ = (ctrl_ & (1u << 16)) | (value & 0x7);
      if ((value & 1) && !running_) {
        running_ = true;
        nextWrap_ = scheduler().cpuTime() + period();
        arm();
      } else if (!(value & 1)) {
        running_ = false;
        disarm();
      }
      break;
    case kLOAD:
      // The wrap already scheduled keeps its time; the new value counts from the following period
      // on.
      load_ = value & 0x00FFFFFF;
      break;
    case kVAL:
      if (running_) {
        nextWrap_ = scheduler().cpuTime() + period();
        arm();
      }
      break;
    default:
      break;
  }
}

}  // namespace sim
