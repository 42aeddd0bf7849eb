// One run of the firmware on the simulated board, in a child process (the
// simulator runs the firmware once per process), in virtual time. The
// child installs the board, connects the firmware's standard output to the
// console (which goes to /dev/null unless a hook says otherwise), runs, and
// hands its report back to the parent with the way the run ended.
#ifndef VELTOR_TESTS_CHILD_RUN_H
#define VELTOR_TESTS_CHILD_RUN_H

#include <functional>
#include <string>

#include "sim/host/cpu.h"

namespace child_run {

struct Hooks {
  double stopAtSeconds = 1.0;
  // The simulator's own messages (standard error) go to /dev/null.
  bool quiet = true;
  // In the child, before the run: console file, observers, a dump; may
  // change the run's options. False ends the child without a run.
  std::function<bool(sim::RunOptions& options)> prepare;
  // In the child: runs the firmware and fills in `result`; false when it
  // could not be run. Empty: sim::runFirmware.
  std::function<bool(const sim::RunOptions& options, sim::RunResult* result)>
      run;
  // In the child, after the run: the bytes handed back to the parent.
  std::function<std::string(const sim::RunResult& result)> report;
};

struct Outcome {
  bool ok = false;  // the child ran to its end and handed back its report
  sim::RunResult result;
  std::string report;
};

Outcome run(const Hooks& hooks);

}  // namespace child_run

#endif
