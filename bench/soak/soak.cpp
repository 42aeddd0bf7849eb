// Soak run: the firmware on the simulated board for hours of virtual time
// under random PC traffic, with its invariants checked as it goes.
//
// The PC side sends, at random intervals and from a seeded generator (the
// same seed gives the same run): valid reads of registers 0 to 4 and 255,
// start writes and writes of other registers, frames with flipped
// characters or a wrong LRC, frames too short for their fields, unknown
// function codes, an over-long frame now and then, and noise between
// frames. In the development-mode build the characters go through
// qCommDev; in the real-mode build onto UART0's line (the noise there also
// carries characters with framing errors and breaks).
//
// One frame is out at a time. What the link must answer follows from the
// frame alone (function code, register, length, and in real mode the LRC);
// the reply, or its absence, is checked against that within a time bound.
// The console trace is checked line by line: the trajectory's lines and
// setpoints, the starts, the LED's one-second toggle, the kernel heap and
// the line register are watched from simulator events. Prints figures;
// exits 1 when an invariant was broken.
//
// Its parts: traffic.cpp (what is sent), expected_replies.cpp (what the
// link must answer, and the replies checked against it), trace_checks.cpp
// (the console trace and what is watched from outside), state.cpp (the
// state they share); this file runs it and prints the figures.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "cmdline.h"
#include "sim/core/board.h"
#include "sim/core/sim.h"
#include "sim/host/cpu.h"
#include "sim/models/uart.h"
#include "state.h"
#include "trace_checks.h"
#include "traffic.h"

namespace soak {
namespace {

double wallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void progress(int hour) {
  Soak& s = *state;
  std::fprintf(s.progress,
               "soak: %d of %.2f virtual hours, wall %.1f s, frames %" PRIu64
               ", violations %" PRIu64 "\n",
               hour, s.hours, wallSeconds() - s.wallStart, s.f.frames,
               s.f.violations);
  sim::schedule(sim::now() + atMs(3600.0 * 1000),
                [hour] { progress(hour + 1); });
}

const char kUsage[] =
    "usage: veltor-soak --hours H [--seed S]\n"
    "\n"
    "Runs the firmware for H hours of virtual time under random PC traffic\n"
    "(seeded: the same seed gives the same run) and checks its invariants\n"
    "as it goes. Prints figures.\n"
    "\n"
    "options (each also as --option=value):\n"
    "  --hours H     virtual hours to run, more than 0 and at most 10000\n"
    "                (decimal, e.g. 0.5); required\n"
    "  --seed S      seed of the traffic, a whole number from 0 to\n"
    "                18446744073709551615 (default 1)\n"
    "  --help        show this text\n"
    "  --version     show the version\n"
    "\n"
    "exit status:\n"
    "  0  every invariant held\n"
    "  1  an invariant was broken\n"
    "  2  bad command line\n";

int runSoak(int argc, char** argv) {
  double hours = -1;
  std::uint64_t seed = 1;
  const int parsed = cmdline::handle(
      argc, argv, "veltor-soak", kUsage,
      {
          {"--hours", true, cmdline::decimalInto("--hours", 0, 10000, &hours)},
          {"--seed", true,
           cmdline::unsignedInto("--seed", 0, UINT64_MAX, &seed)},
      });
  if (parsed >= 0) return parsed;
  if (!(hours > 0)) {
    std::fputs(cmdline::refusalText("veltor-soak",
                                    "--hours wants a number of hours above 0")
                   .c_str(),
               stderr);
    return cmdline::kExitUsage;
  }

  state = new Soak;
  Soak& s = *state;
  s.random = Random(seed);
  s.hours = hours;
  // The simulator's own messages (an LED line a second) are not wanted
  // here; the soak's progress goes to the original standard error.
  const int saved = ::dup(STDERR_FILENO);
  const int quiet = ::open("/dev/null", O_WRONLY);
  ::dup2(quiet, STDERR_FILENO);
  s.progress = ::fdopen(saved, "w");
  setvbuf(s.progress, nullptr, _IOLBF, 0);

  // The firmware's printf takes over stdout: figures go to a stream of
  // their own on the same file.
  s.out = ::fdopen(::dup(STDOUT_FILENO), "w");
  setvbuf(s.out, nullptr, _IOLBF, 0);
  sim::installBoard();
  sim::attachFirmwareStdout();
  sim::setConsoleFd(quiet);
  sim::addConsoleObserver(onConsole);
  sim::addSignalObserver(onSignal);
  if (kRealMode) sim::uart0().addTxSink(onTransmitted);

  sim::RunOptions options;
  options.realTime = false;
  options.stopAtSeconds = hours * 3600;
  options.afterPowerOn = [] {
    sim::schedule(atMs(kHeapBaselineMs), watchHeap);
    sim::schedule(atMs(kTrafficStartMs), sendNext);
    sim::schedule(atMs(100), watch);
    sim::schedule(atMs(3600.0 * 1000), [] { progress(1); });
  };
  s.wallStart = wallSeconds();
  const sim::RunResult result = sim::runFirmware(options);
  const double wall = wallSeconds() - s.wallStart;
  if (result.end == sim::RunEnd::Halted) {
    violation("the firmware stopped in %s", result.haltedIn.c_str());
  } else if (result.end == sim::RunEnd::Interrupted) {
    std::fprintf(s.out, "interrupted at %.3f s of virtual time\n",
                 static_cast<double>(result.at) / sim::kPicosPerSecond);
  }
  if (!s.bannerSeen || !s.setupSeen) violation("start-up lines missing");

  const Figures& f = s.f;
  const double virtualHours =
      static_cast<double>(result.at) / sim::kPicosPerSecond / 3600;
  std::fprintf(s.out, "link                  %s\n",
               kRealMode ? "real mode (UART0, 9600 bit/s)"
                         : "development mode (qCommDev)");
  std::fprintf(s.out, "seed                  %" PRIu64 "\n", seed);
  std::fprintf(s.out, "virtual hours         %.2f\n", virtualHours);
  std::fprintf(s.out,
               "wall time             %.1f s (%.0f virtual s per wall s)\n",
               wall, wall > 0 ? virtualHours * 3600 / wall : 0);
  std::fprintf(s.out,
               "requests sent         %" PRIu64 " frames (%" PRIu64
               " valid reads and writes), %" PRIu64 " bytes of noise\n",
               f.frames, f.validRequests, f.noiseBytes);
  std::fprintf(s.out, "replies received      %" PRIu64 " (slowest %.1f ms)\n",
               f.replies, f.slowestReplyMs);
  std::fprintf(s.out, "frames rejected       %" PRIu64 " (no reply)\n",
               f.rejected);
  if (kRealMode) {
    std::fprintf(s.out, "LRC mismatches        %" PRIu64 "\n", f.lcrMismatches);
  }
  std::fprintf(s.out,
               "starts                %" PRIu64 " (%" PRIu64
               " programs run to line 49)\n",
               f.starts, f.programsCompleted);
  std::fprintf(s.out, "setpoints             %" PRIu64 "\n", f.setpoints);
  std::fprintf(s.out, "LED changes           %" PRIu64 "\n", f.ledToggles);
  std::fprintf(s.out, "line register max     %d\n", f.lineRegisterMax);
  std::fprintf(s.out,
               "kernel heap free      %zu bytes after start-up, lowest %zu\n",
               f.heapBaseline, f.heapLowest);
  std::fprintf(s.out, "console digest        %016" PRIx64 "\n",
               f.consoleDigest);
  std::fprintf(s.out, "invariant violations  %" PRIu64 "\n", f.violations);
  std::fflush(s.out);
  return f.violations == 0 ? 0 : 1;
}

}  // namespace
}  // namespace soak

extern "C" int sim_host_main(int argc, char** argv) {
  return soak::runSoak(argc, argv);
}
