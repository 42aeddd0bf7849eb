#include "scheduler.h"

#include <algorithm>
#include <utility>

namespace sim {

EventId Scheduler::schedule(Time when, std::function<void()> action) {
  std::uint32_t slot;
  if (!freeSlots_.empty()) {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[slot];
  s.action = std::move(action);
  s.live = true;
  s.cancelled = false;
  const Time at = std::max(when, now());
  heap_.push_back({at, seq_++, slot});
  std::push_heap(heap_.begin(), heap_.end(), Later());
  if (at < next_) next_ = at;
  return (static_cast<EventId>(s.generation) << 32) | slot;
}

void Scheduler::cancel(EventId id) {
  const auto slot = static_cast<std::uint32_t>(id & 0xFFFFFFFFu);
  const auto generation = static_cast<std::uint32_t>(id >> 32);
  if (slot >= slots_.size()) return;
  Slot& s = slots_[slot];
  if (!s.live || s.generation != generation) return;
  s.cancelled = true;
  s.action = nullptr;
  // Keeps the cached deadline exact: a cancelled event never decides how
  // far time may jump.
  dropCancelledTop();
}

void Scheduler::release(std::uint32_t slot) {
  Slot& s = slots_[slot];
  s.live = false;
  s.cancelled = false;
  ++s.generation;
  if (s.generation == 0) s.generation = 1;
  freeSlots_.push_back(slot);
}

void Scheduler::popTop() {
  std::pop_heap(heap_.begin(), heap_.end(), Later());
  heap_.pop_back();
}

void Scheduler::dropCancelledTop() {
  while (!heap_.empty() && slots_[heap_.front().slot].cancelled) {
    const std::uint32_t slot = heap_.front().slot;
    popTop();
    release(slot);
  }
  next_ = heap_.empty() ? kNever : heap_.front().when;
}

void Scheduler::runDue() {
  while (next_ <= cpuTime_) {
    const Entry top = heap_.front();
    popTop();
    std::function<void()> action = std::move(slots_[top.slot].action);
    release(top.slot);
    dropCancelledTop();
    const bool outer = !inEvent_;
    const Time saved = eventNow_;
    inEvent_ = true;
    eventNow_ = top.when;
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
  heap_.clear();
  for (std::uint32_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].live) {
      slots_[i].action = nullptr;
      release(i);
    }
  }
}

}  // namespace sim
