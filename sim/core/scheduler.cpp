#include "sim/core/scheduler.h"

#include <algorithm>
#include <utility>

namespace sim {

void Scheduler::setCoreClockHz(std::uint32_t hz) {
  setClock(hz);
  flag_ = true;
}

void Scheduler::setClock(std::uint32_t hz) {
  coreHz_ = hz == 0 ? 1 : hz;
  for (std::uint32_t n = 0; n < kCyclesLookedUp; ++n) {
    cyclePicos_[n] = static_cast<Time>(n) * kPicosPerSecond / coreHz_;
  }
}

EventId Scheduler::schedule(Time when, Action&& action) {
  const Time at = std::max(when, now());
  const EventId id = ++lastId_;
  // After every event due at the same time or earlier: ties run in the
  // order of scheduling.
  std::size_t i = queue_.size();
  while (i > 0 && queue_[i - 1].when <= at) --i;
  queue_.emplace(queue_.begin() + static_cast<std::ptrdiff_t>(i), at, id,
                 std::move(action));
  if (at < next_) next_ = at;
  return id;
}

void Scheduler::cancel(EventId id) {
  // Most often the one cancelled is among the next few.
  for (std::size_t i = queue_.size(); i > 0; --i) {
    if (queue_[i - 1].id != id) continue;
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i - 1));
    next_ = queue_.empty() ? kNever : queue_.back().when;
    return;
  }
}

void Scheduler::runDue() {
  while (next_ <= cpuTime_) {
    const Time when = queue_.back().when;
    Action action = std::move(queue_.back().action);
    queue_.pop_back();
    next_ = queue_.empty() ? kNever : queue_.back().when;
    const bool outer = !inEvent_;
    const Time saved = eventNow_;
    inEvent_ = true;
    eventNow_ = when;
    action();
    eventNow_ = saved;
    if (outer) inEvent_ = false;
  }
}

void Scheduler::reset() {
  cpuTime_ = 0;
  eventNow_ = 0;
  inEvent_ = false;
  flag_ = false;
  next_ = kNever;
  queue_.clear();
}

}  // namespace sim
