// Figures of a run, from the timeline: for each task its share of the
// CPU's time (handlers excluded), the times it was switched in and the
// words of its stack never used; for each exception its count, its
// shortest, longest and mean handler time (entry to return, handlers that
// preempted it included) and its longest latency from pending to entry;
// the deepest main stack (emulated CPU), the kernel heap's lowest free
// figure and the longest time interrupts were masked (PRIMASK set or
// BASEPRI not 0).
//
// Times are virtual: on the emulated Cortex-M3 they are instruction counts
// at the core clock; on the host CPU they follow its cost model.
#ifndef VELTOR_SIM_OUT_STATS_H
#define VELTOR_SIM_OUT_STATS_H

#include <cstdint>
#include <string>

#include "sim/core/sim.h"

namespace sim::stats {

// Starts counting (before the run).
void enable();
// Counts from nothing again (the board was reset and time set back to 0).
void restart();
// What the CPU measures itself: the main stack's deepest use in bytes
// (negative: not measured) and the name of the CPU.
void setMainStackDepth(long bytes);
void setCpuName(const std::string& name);
// The figures as text (for standard error) and as JSON.
std::string text(Time end);
std::string json(Time end);

}  // namespace sim::stats

#endif
