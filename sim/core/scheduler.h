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
#include <utility>
#include <vector>

#include "sim/core/sim.h"
#include "sim/core/single.h"

namespace sim {

constexpr Time kNever = ~Time(0);

class Scheduler {
 public:
  Scheduler() {
    setClock(4'000'000);
    queue_.reserve(kQueueReserved);
  }
  // The time a model sees: inside an event its own time, else the CPU's.
  Time now() const { return inEvent_ ? eventNow_ : cpuTime_; }
  Time cpuTime() const { return cpuTime_; }
  void charge(Time picos) { cpuTime_ += picos; }
  void advanceTo(Time t) {
    if (t > cpuTime_) cpuTime_ = t;
  }

  // Runs `action` at `when` (not before now()). Ties run in the order of
  // scheduling.
  EventId schedule(Time when, Action&& action);
  // Takes the event out. Unknown, cancelled or already run events are
  // ignored (an id is never given twice).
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
  void setCoreClockHz(std::uint32_t hz);
  // Picoseconds of `cycles` at the core clock (rounded down); the small
  // counts the CPU charges at every call are looked up.
  Time picosOf(std::uint32_t cycles) const {
    return cycles < kCyclesLookedUp
               ? cyclePicos_[cycles]
               : static_cast<Time>(cycles) * kPicosPerSecond / coreHz_;
  }

  // Runs every event due at the CPU's time, in order.
  void runDue();
  // Time 0, no events, flag down.
  void reset();

 private:
  struct Entry {
    Entry(Time w, EventId i, Action&& a)
        : when(w), id(i), action(std::move(a)) {}
    Time when;
    EventId id;
    Action action;
  };
  // Sets the clock and its table of cycle times, raising no flag.
  void setClock(std::uint32_t hz);

  Time cpuTime_ = 0;
  Time eventNow_ = 0;
  bool inEvent_ = false;
  bool flag_ = false;
  static constexpr std::uint32_t kCyclesLookedUp = 64;
  static constexpr std::size_t kQueueReserved = 16;
  std::uint32_t coreHz_ = 0;
  Time cyclePicos_[kCyclesLookedUp] = {};
  Time next_ = kNever;
  EventId lastId_ = 0;
  // Pending events with their actions, latest first: the next one to run is
  // at the back. Only a few are pending at a time (a character on each
  // wire, the tick, a timeout), so a new one is moved into place from the
  // back, the next one is taken off the end and a cancelled one is taken
  // out at once. An event's action is moved out before it runs, so that it
  // may schedule and cancel others.
  std::vector<Entry> queue_;
};

inline Scheduler& scheduler() { return Single<Scheduler>::get(); }

}  // namespace sim

#endif
