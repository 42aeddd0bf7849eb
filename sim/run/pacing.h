// Pacing and outside input: ties virtual time to the wall clock in paced
// mode, polls the outside inputs (standard input, bridges) while the
// firmware waits, and notes an interrupt signal (Ctrl-C) for the CPU.
#ifndef VELTOR_SIM_PACING_H
#define VELTOR_SIM_PACING_H

#include <csignal>

#include "sim/core/sim.h"

namespace sim {
namespace pacing {

// Clears the stop signal and installs the handlers of SIGINT and SIGTERM.
void catchSignals();
// Starts a run: paced or not; the wall clock's start matches the virtual
// time `virtualStart`.
void start(bool realTime, Time virtualStart);
bool realTime();
// The run has ended: nothing is paced any more.
void finish();
// Whether output may be held in blocks: during an unpaced run with no
// outside input polled (nobody watches it as it happens).
bool mayHoldOutput();

// Paced: waits until the wall clock reaches virtual time `target` or
// outside input arrives, and returns the virtual time reached (not before
// `floor`, the CPU's time). Not paced: polls the inputs once and returns
// `target`.
Time waitUntil(Time target, Time floor);
// At a timer tick at CPU time `cpuNow`: paced, waits for the wall clock to
// reach it (serving outside input meanwhile, which never ends the wait
// early); otherwise polls the inputs once. An input that is not an open
// file is dropped from the polling.
void atTick(Time cpuNow);

// Set by SIGINT/SIGTERM or requestStop().
extern volatile std::sig_atomic_t stopSignal;

}  // namespace pacing
}  // namespace sim

#endif
