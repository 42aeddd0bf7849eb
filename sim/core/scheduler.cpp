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
  std::uint32_t slot;
  if (!freeSlots_.empty()) {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  slots_[slot] = std::move(action);
  const EventId id = ++lastId_;
  // After every event due at the same time or earlier: ties run in the
  // order of scheduling.
  queue_.push_back(Entry{at, id, slot});
  std::size_t i = queue_.size() - 1;
  for (; i > 0 && queue_[i - 1].when <= at; --i) queue_[i] = queue_[i - 1];
  queue_[i] = Entry{at, id, slot};
  if (at < next_) next_ = at;
  return id;
}

void Scheduler::cancel(EventId id) {
  // Most often the one cancelled is among the next few.
  for (std::size_t i = queue_.size(); i > 0; --i) {
    if (queue_[i - 1].id != id) continue;
    releaseSlot(queue_[i - 1].slot);
    for (; i < queue_.size(); ++i) queue_[i - 1] = queue_[i];
    queue_.pop_back();
    next_ = queue_.empty() ? kNever : queue_.back().when;
    return;
  }
}

void Scheduler::releaseSlot(std::uint32_t slot) {
  slots_[slot].reset();
  freeSlots_.push_back(slot);
}

void Scheduler::runDue() {
  while (next_ <= cpuTime_) {
    const Entry top = queue_.back();
    queue_.pop_back();
    next_ = queue_.empty() ? kNever : queue_.back().when;
    const bool outer = !inEvent_;
    const Time saved = eventNow_;
    inEvent_ = true;
    eventNow_ = top.when;
    slots_[top.slot]();
    releaseSlot(top.slot);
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
  for (const Entry& e : queue_) releaseSlot(e.slot);
  queue_.clear();
}

}  // namespace sim
