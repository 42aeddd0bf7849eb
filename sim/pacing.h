// Pacing and outside input: ties virtual time to the wall clock in paced
// mode, polls the outside inputs (standard input, bridges) while the
// firmware waits, and notes an interrupt signal (Ctrl-C) for the CPU.
#ifndef VELTOR_SIM_PACING_H
#define VELTOR_SIM_PACING_H

#include <csignal>

#include "sim.h"

namespace sim {
namespace pacing {

// Clears the stop signal and installs the handlers of SIGINT and SIGTERM.
void catchSignals();
// Starts a run: paced or not; the wall clock's start matches the virtual
// time `virtualStart`.
void start(bool realTime, Time virtualStart);
bool realTime();
// Whether outside inputs are being polled.
bool hasInputs();

// Paced: waits until the wall clock reaches virtual time `target` or
// outside input arrives, and returns the virtual time reached (not before
// `floor`, the CPU's time). Not paced: polls the inputs once and returns
// `target`.
Time waitUntil(Time target, Time floor);
// At a timer tick at CPU time `cpuNow`: paced, waits for the wall clock to
// reach it; otherwise polls the inputs once.
void atTick(Time cpuNow);

// Set by SIGINT/SIGTERM or requestStop().
extern volatile std::sig_atomic_t stopSignal;

}  // namespace pacing
}  // namespace sim

#endif
