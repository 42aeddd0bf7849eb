// Each test starts from a powered-on board with every model at reset.
#ifndef VELTOR_TESTS_UNIT_BOARD_BOARD_FIXTURE_H
#define VELTOR_TESTS_UNIT_BOARD_BOARD_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "LPC17xx.h"
#include "sim/core/board.h"
#include "sim/core/sim.h"

namespace board_test {

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::installBoard();
    sim::powerOn();
  }
};

// A register's value as the firmware reads it.
inline std::uint32_t rd(const reg32_t& reg) { return reg; }

constexpr sim::Time us(std::uint64_t n) { return n * sim::kPicosPerMicro; }
constexpr sim::Time ms(std::uint64_t n) { return n * sim::kPicosPerMilli; }

struct SignalChange {
  sim::Time when;
  std::string name;
  std::uint32_t value;
  bool operator==(const SignalChange& o) const {
    return when == o.when && name == o.name && value == o.value;
  }
};

inline std::ostream& operator<<(std::ostream& os, const SignalChange& c) {
  return os << c.name << "=" << c.value << " at " << c.when << " ps";
}

// Every signal change since the last clear (one observer per process).
inline std::vector<SignalChange>& recordedSignals() {
  static std::vector<SignalChange>* changes = [] {
    auto* v = new std::vector<SignalChange>;
    sim::addSignalObserver(
        [v](sim::Time t, const std::string& name, std::uint32_t value) {
          v->push_back({t, name, value});
        });
    return v;
  }();
  return *changes;
}

// The recorded changes of one signal.
inline std::vector<SignalChange> changesOf(const std::string& name) {
  std::vector<SignalChange> out;
  for (const auto& c : recordedSignals()) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

}  // namespace board_test

#endif
