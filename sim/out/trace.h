// The run as a trace file in the Chrome trace-event JSON format, which
// Perfetto's UI (ui.perfetto.dev, "Open trace file") and chrome://tracing
// open: one track per task with its running slices, one per exception with
// its handler slices (the latency from pending to entry as an argument),
// counters for the application queues' levels and the kernel heap's free
// bytes, and an instant event for each console line. Times are virtual
// microseconds.
//
// Bounded: after kMaxEvents events the trace keeps only the console lines
// (at most kMaxEvents more) and says where it stopped; the file is valid
// JSON however the run ends.
#ifndef VELTOR_SIM_OUT_TRACE_H
#define VELTOR_SIM_OUT_TRACE_H

#include <cstddef>
#include <string>

#include "sim/core/sim.h"

namespace sim::trace {

constexpr std::size_t kMaxEvents = 100000;

// Creates (truncates) `path` and listens to the timeline and the console;
// false, with the reason, when the file cannot be created.
bool open(const std::string& path, std::string* error);
// Writes what is still open at `end` and closes the file; the reason when
// the file could not be written (empty when it was).
std::string finish(Time end);
// Writes the trace from its start again (the board was reset and time set
// back to 0): false, with the reason in `error`, when the file cannot be
// rewritten (not a regular file).
bool restart(std::string* error);

}  // namespace sim::trace

#endif
