#include "cm3/exception_state.h"

namespace sim::cm3 {
namespace {
std::uint64_t bit(int exception) { return 1ULL << exception; }
bool valid(int exception) {
  return exception > 0 && exception < ExceptionState::kCount;
}
}  // namespace

void ExceptionState::reset() { *this = ExceptionState(); }

void ExceptionState::setPending(int exception) {
  if (valid(exception)) pending_ |= bit(exception);
}

void ExceptionState::clearPending(int exception) {
  if (valid(exception)) pending_ &= ~bit(exception);
}

bool ExceptionState::isPending(int exception) const {
  return valid(exception) && (pending_ & bit(exception)) != 0;
}

bool ExceptionState::isEnabled(int exception) const {
  if (!valid(exception)) return false;
  return exception < 16 || (enabled_ & bit(exception)) != 0;
}

void ExceptionState::setEnabled(int exception, bool on) {
  if (!valid(exception) || exception < 16) return;
  if (on) {
    enabled_ |= bit(exception);
  } else {
    enabled_ &= ~bit(exception);
  }
}

int ExceptionState::priority(int exception) const {
  if (exception == 1) return -3;
  if (exception == 2) return -2;
  if (exception == 3) return -1;
  return valid(exception) ? priority_[exception] : 256;
}

void ExceptionState::setPriority(int exception, std::uint8_t value) {
  // Five priority bits are implemented: the top ones of the byte.
  if (valid(exception) && exception > 3) {
    priority_[exception] = static_cast<std::uint8_t>(value & 0xF8);
  }
}

int ExceptionState::activePriority() const {
  int best = 256;
  for (std::uint64_t a = active_; a != 0; a &= a - 1) {
    const int p = priority(__builtin_ctzll(a));
    if (p < best) best = p;
  }
  return best;
}

int ExceptionState::nextToTake(int boundary) const {
  int best = 0;
  int bestPriority = boundary;
  for (std::uint64_t p = pending_; p != 0; p &= p - 1) {
    const int e = __builtin_ctzll(p);
    if (!isEnabled(e)) continue;
    const int prio = priority(e);
    if (prio < bestPriority) {
      bestPriority = prio;
      best = e;
    }
  }
  return best;
}

void ExceptionState::acknowledge(int exception) {
  if (!valid(exception)) return;
  pending_ &= ~bit(exception);
  active_ |= bit(exception);
}

void ExceptionState::complete(int exception) {
  if (!valid(exception)) return;
  active_ &= ~bit(exception);
  if ((lineHigh_ & bit(exception)) != 0) pending_ |= bit(exception);
}

bool ExceptionState::isActive(int exception) const {
  return valid(exception) && (active_ & bit(exception)) != 0;
}

void ExceptionState::setLine(int irq, bool high) {
  const int e = 16 + irq;
  if (irq < 0 || !valid(e)) return;
  if (high) {
    lineHigh_ |= bit(e);
    if ((active_ & bit(e)) == 0) pending_ |= bit(e);
  } else {
    lineHigh_ &= ~bit(e);
  }
}

}  // namespace sim::cm3
