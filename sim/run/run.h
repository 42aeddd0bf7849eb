// The run: one for both CPUs. It owns when virtual time ends (the stop
// time, a signal, a failure), the pacing of virtual time to the wall clock,
// and every outside input (standard input, the bridges, the debugger's
// connection), which it polls while the firmware waits and at the CPU's
// deadlines. A CPU only advances the board: it asks the run at each of its
// deadlines (atTick) and while it sleeps (waitUntil), and stops when the
// run is ending.
#ifndef VELTOR_SIM_RUN_RUN_H
#define VELTOR_SIM_RUN_RUN_H

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/core/sim.h"

namespace sim {

struct RunOptions {
  double stopAtSeconds = -1;  // < 0: run until interrupted
  bool realTime = true;       // pace virtual time to the wall clock
  // Runs after power-on, before the reset vector: attaches inputs,
  // observers and scenario events.
  std::function<void()> afterPowerOn;
  // Runs after a debugger has power-cycled the board (`monitor reset`),
  // before the reset vector: the run's inputs are attached again from
  // their start, their times counted from the power cycle, as at
  // power-on. Empty: nothing is attached again.
  std::function<void()> afterPowerCycle;
  // Runs on the main stack in place of the reset vector (tests that build
  // their own set of tasks); empty: the firmware's ResetISR.
  std::function<void()> boot;
};

enum class RunEnd { Stopped, Halted, Interrupted };
struct RunResult {
  RunEnd end = RunEnd::Stopped;
  std::string haltedIn;
  Time at = 0;
};

// A source of outside input (standard input, bridges, a debugger): polled
// while the firmware waits in paced mode, and at the CPU's deadlines.
struct InputSource {
  int fd = -1;  // file descriptor to poll
  // Called when fd is readable (or closed); false ends the polling of fd.
  std::function<bool()> onReadable;
  // Polled at most this often in wall time outside paced waits (0: at
  // every deadline); for a source that only rarely has something to say.
  std::int64_t minWallGapNanos = 0;
};
void addInputSource(const InputSource& source);
// Stops polling `fd` (its owner closes it).
void removeInputSource(int fd);

// Asks the run to end at the next point the CPU looks (signal-safe), with
// `exitStatus` the status the run means to end with: a debugger is told the
// program exited with it, where a signal's end is told as the signal.
void requestStop(int exitStatus = 0);

namespace run {

// Starts a run: clears the stop state, installs the handlers of SIGINT and
// SIGTERM, takes the stop time of `options` (none when negative).
void begin(const RunOptions& options);
// A debugger has power-cycled the board (its models are at power-on, its
// time at zero): the run's inputs are attached again
// (RunOptions::afterPowerCycle).
void powerCycled();
Time stopTime();
// Pacing: paced or not; the wall clock's start matches virtual time
// `virtualStart`.
void start(bool realTime, Time virtualStart);
bool realTime();
// The run has ended: nothing is paced any more.
void finish();
// Whether output may be held in blocks: during an unpaced run with no
// outside input polled (nobody watches it as it happens).
bool mayHoldOutput();

// Whether the run must end now: a signal, requestStop(), or `cpuNow` at or
// past the stop time. Says why in *end (Interrupted or Stopped).
bool mustEnd(Time cpuNow, RunEnd* end);

// Paced: waits until the wall clock reaches virtual time `target` or
// outside input arrives, and returns the virtual time reached (not before
// `floor`, the CPU's time). Not paced: polls the inputs once and returns
// `target`.
Time waitUntil(Time target, Time floor);
// At a deadline of the CPU (a timer tick) at time `cpuNow`: paced, waits
// for the wall clock to reach it (serving outside input meanwhile, which
// never ends the wait early); otherwise polls the inputs once. An input
// that is not an open file is dropped from the polling.
void atTick(Time cpuNow);
// The CPU is halted for a debugger from now until resumeWallClock(): the
// wall clock's time in between does not count for pacing.
void holdWallClock();
void resumeWallClock();

// Set by SIGINT/SIGTERM or requestStop().
extern volatile std::sig_atomic_t stopSignal;
// Whether the run's end was asked for by requestStop() rather than by a
// signal; *exitStatus is the status it asked for.
bool stopRequested(int* exitStatus);

}  // namespace run
}  // namespace sim

#endif
