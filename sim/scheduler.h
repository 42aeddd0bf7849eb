// Virtual time and the events of the simulated board: one small scheduler
// that every model and both CPUs share. The CPU's clock (the time of the
// instruction being run) moves forward by the costs the CPU charges; events
// run when that clock reaches them. The next deadline is kept at hand and a
// "something may be due" flag is raised by whatever can make the CPU stop
// (a pending exception, a due event, a clock change), so a CPU asks at every
// instruction block or kernel call in a couple of loads whether it must look.
#ifndef VELTOR_SIM_SCHEDULER_H
#define VELTOR_SIM_SCHEDULER_H

#include <cstdint>
#include <functional>
#include <vector>

#include "sim.h"

namespace sim {

constexpr Time kNever = ~Time(0);

class Scheduler {
 public:
  // The time a model sees: inside an event its own time, else the CPU's.
  Time now() const { return inEvent_ ? eventNow_ : cpuTime_; }
  Time cpuTime() const { return cpuTime_; }
  void charge(Time picos) { cpuTime_ += picos; }
  void advanceTo(Time t) {
    if (t > cpuTime_) cpuTime_ = t;
  }

  // Runs `action` at `when` (not before now()). Ties run in the order of
  // scheduling.
  EventId schedule(Time when, std::function<void()> action);
  // Marks the event cancelled; it is dropped when it comes up. Unknown or
  // already run events are ignored.
  void cancel(EventId id);
  // The time of the earliest live event; kNever when there is none.
  Time nextDeadline() const { return next_; }

  // True when an event is due at the CPU's time or the flag is up.
  bool mayBeDue() const { return flag_ || cpuTime_ >= next_; }
  void raise() { flag_ = true; }
  void lower() { flag_ = false; }

  // The core clock the CPU's cycles and SysTick count at (the board's
  // system control sets it); a change raises the flag.
  std::uint32_t coreClockHz() const { return coreHz_; }
  void setCoreClockHz(std::uint32_t hz) {
    coreHz_ = hz == 0 ? 1 : hz;
    flag_ = true;
  }

  // Runs every event due at the CPU's time, in order.
  void runDue();
  // Time 0, no events, flag down.
  void reset();

 private:
  struct Entry {
    Time when;
    std::uint64_t seq;
    std::uint32_t slot;
  };
  struct Slot {
    std::function<void()> action;
    std::uint32_t generation = 1;
    bool live = false;
    bool cancelled = false;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.when != b.when ? a.when > b.when : a.seq > b.seq;
    }
  };
  void popTop();
  void dropCancelledTop();
  void release(std::uint32_t slot);

  Time cpuTime_ = 0;
  Time eventNow_ = 0;
  bool inEvent_ = false;
  bool flag_ = false;
  std::uint32_t coreHz_ = 4'000'000;
  Time next_ = kNever;
  std::uint64_t seq_ = 0;
  std::vector<Entry> heap_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> freeSlots_;
};

inline Scheduler& scheduler() {
  static Scheduler* const instance = new Scheduler;
  return *instance;
}

}  // namespace sim

#endif
