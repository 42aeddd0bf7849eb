#include "sim/run/wire_feeder.h"

#include <algorithm>

#include "sim/models/uart.h"

namespace sim {
namespace {

constexpr std::size_t kOnWire = 2;

}  // namespace

char* WireFeeder::back(std::size_t* room) {
  const std::size_t tail = (head_ + size_) % kCapacity;
  *room = std::min(kCapacity - size_, kCapacity - tail);
  return ring_ + tail;
}

void WireFeeder::commit(std::size_t n) { size_ += std::min(n, room()); }

bool WireFeeder::push(char c) {
  if (size_ == kCapacity) return false;
  ring_[(head_ + size_) % kCapacity] = c;
  ++size_;
  return true;
}

std::size_t WireFeeder::peek(char* out, std::size_t n) const {
  n = std::min(n, size_);
  for (std::size_t i = 0; i < n; ++i) out[i] = ring_[(head_ + i) % kCapacity];
  return n;
}

void WireFeeder::drop(std::size_t n) {
  n = std::min(n, size_);
  head_ = (head_ + n) % kCapacity;
  size_ -= n;
}

void WireFeeder::clear() {
  head_ = 0;
  size_ = 0;
}

Time WireFeeder::toWire() {
  while (size_ > 0 && uart0().rxWireBacklog() < kOnWire) {
    uart0().injectRx(static_cast<std::uint8_t>(ring_[head_]));
    drop(1);
  }
  if (size_ == 0) return 0;
  return std::max<Time>(uart0().characterTime(), kPicosPerMicro);
}

}  // namespace sim
