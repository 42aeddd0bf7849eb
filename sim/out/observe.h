// The run seen from inside, as the command line asks for it: the timeline
// on the CPU that runs (its firmware's memory as a timeline::Target), the
// trace file (--trace), the run statistics (--stats, --stats-json) and the
// chip image's code coverage (--coverage). None of them changes what the
// firmware does, prints or shows in the waveforms.
#ifndef VELTOR_SIM_OUT_OBSERVE_H
#define VELTOR_SIM_OUT_OBSERVE_H

#include <string>

#include "sim/core/sim.h"

namespace sim::observe {

struct Options {
  bool vcd = false;  // the waveforms show the timeline
  std::string tracePath;
  bool stats = false;  // printed to standard error at the end
  std::string statsJsonPath;
  std::string coveragePath;  // the emulated CPU only
  std::string imagePath;     // the chip image, when it runs
};

// Before the run: creates the output files and turns on what they need.
// False, with the reason, when one cannot be created.
bool open(const Options& options, std::string* error);
// From RunOptions::afterPowerOn (after startVcd): starts the timeline on
// the CPU that runs.
void start();
// After a debugger's reset of the board (after restartVcd): the timeline,
// the trace and the statistics start again, as the run they describe
// does; coverage keeps counting. A trace that cannot be written again
// ends the run, and finish() reports it.
void restart();
// After the run, which ended at `end`: writes the trace, the statistics and
// the coverage. Returns the first error, empty when all was written.
std::string finish(Time end);

}  // namespace sim::observe

#endif
