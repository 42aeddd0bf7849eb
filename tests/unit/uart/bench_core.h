// A minimal stand-in for the simulator core, for tests that drive a
// peripheral model directly (register reads and writes, injected line
// traffic) without firmware, kernel or NVIC.
#ifndef VELTOR_TESTS_UNIT_UART_BENCH_CORE_H
#define VELTOR_TESTS_UNIT_UART_BENCH_CORE_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/sim.h"

namespace bench {

struct SignalChange {
  sim::Time when;
  std::string name;
  std::uint32_t value;
};

// Drops every event and recording, sets time to 0 and runs the models'
// power-on resets.
void reset();
// The clock every peripheral sees (default 18 MHz).
void setPclkHz(std::uint32_t hz);
// Runs due events in time order up to `when`, then sets time to `when`.
void runUntil(sim::Time when);
inline void runFor(sim::Time duration) { runUntil(sim::now() + duration); }
bool irqLine(int irq);
const std::vector<SignalChange>& signals();
std::size_t pendingEvents();
// The simulator log's messages since the last reset.
const std::vector<std::string>& logLines();

}  // namespace bench

#endif
