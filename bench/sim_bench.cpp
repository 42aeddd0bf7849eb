// Simulator speed: how many seconds of firmware time pass per second of
// CPU time and of wall time, for the scenarios the firmware meets, each run
// several times, the scenarios in turn. Prints a table; it is a
// measurement, not a test.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "child_run.h"
#include "cmdline.h"
#include "sim/core/board.h"
#include "sim/host/cpu.h"
#include "sim/models/uart.h"
#include "sim/run/dev_input.h"

namespace {

struct Scenario {
  const char* name;
  bool realMode;  // needs the real-mode build
  std::function<void()> setup;
};

struct Figures {
  double wallSeconds = 0;
  double cpuSeconds = 0;  // the child's, from the run's start to its end
  unsigned long long consoleBytes = 0;
  unsigned long long setpoints = 0;
};

// Repeats `action` every `periodMs` of virtual time from `firstMs` on.
void every(double firstMs, double periodMs,
           const std::function<void()>& action) {
  const sim::Time when = static_cast<sim::Time>(firstMs * sim::kPicosPerMilli);
  sim::schedule(when, [=] {
    action();
    every(firstMs + periodMs, periodMs, action);
  });
}

const char kStart[] = ":010600000118\r\n";
const char kReadLine[] = ":010300030001B8\r\n";

// A read request on UART0's receive wire, at the line's rate.
void injectRequest() {
  for (const char* p = kReadLine; *p != '\0'; ++p) {
    sim::uart0().injectRx(static_cast<std::uint8_t>(*p));
  }
}

Figures runChild(const Scenario& s, double seconds) {
  static Figures f;
  // Whether the console is at the start of a line, and the first
  // character of the current line when only that one came yet (-1: none).
  static bool lineStart = true;
  static int first = -1;
  child_run::Hooks hooks;
  hooks.stopAtSeconds = seconds;
  // The simulator's own messages (LED changes) are not part of the figures.
  hooks.quiet = true;
  hooks.prepare = [&s](sim::RunOptions& options) {
    // Counts the lines that begin "X=", the setpoints handed on.
    sim::addConsoleObserver([](const char* d, std::size_t n) {
      f.consoleBytes += n;
      const char* const end = d + n;
      while (d != end) {
        if (lineStart) {
          if (first < 0) {
            first = static_cast<unsigned char>(*d++);
            if (first == '\n') first = -1;
            continue;
          }
          if (first == 'X' && *d == '=') ++f.setpoints;
          lineStart = false;
        }
        const void* nl =
            std::memchr(d, '\n', static_cast<std::size_t>(end - d));
        if (nl == nullptr) break;
        d = static_cast<const char*>(nl) + 1;
        lineStart = true;
        first = -1;
      }
    });
    options.afterPowerOn = s.setup;
    return true;
  };
  hooks.run = [](const sim::RunOptions& options, sim::RunResult* result) {
    const double start = bench::clockSeconds(CLOCK_MONOTONIC);
    const double startCpu = bench::clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
    *result = sim::runFirmware(options);
    f.wallSeconds = bench::clockSeconds(CLOCK_MONOTONIC) - start;
    f.cpuSeconds = bench::clockSeconds(CLOCK_PROCESS_CPUTIME_ID) - startCpu;
    return true;
  };
  hooks.report = [](const sim::RunResult&) {
    std::string bytes(sizeof f, '\0');
    std::memcpy(bytes.data(), &f, sizeof f);
    return bytes;
  };
  const child_run::Outcome child = child_run::run(hooks);
  Figures figures;
  if (child.ok && child.report.size() == sizeof figures) {
    std::memcpy(&figures, child.report.data(), sizeof figures);
  } else {
    figures.wallSeconds = -1;
  }
  return figures;
}

const char kUsage[] =
    "usage: veltor-bench [--seconds S] [--runs N] [--only NAME]\n"
    "\n"
    "Prints virtual seconds per CPU second and per wall second for each\n"
    "scenario of this build (development-mode or real-mode link): the\n"
    "median and the range of N runs, the scenarios taken in turn, each run\n"
    "in a child process.\n"
    "\n"
    "options (each also as --option=value):\n"
    "  --seconds S   virtual seconds per scenario (decimal, 0.001 to\n"
    "                10000000; default 3600)\n"
    "  --runs N      runs of each scenario (1 to 99; default 5)\n"
    "  --only NAME   only the scenarios whose name contains NAME; a NAME\n"
    "                that matches none of this build's is refused\n"
    "  --help        show this text\n"
    "  --version     show the version\n"
    "\n"
    "exit status:\n"
    "  0  figures printed\n"
    "  2  bad command line\n";

}  // namespace

extern "C" int sim_host_main(int argc, char** argv) {
  double seconds = 3600;
  std::uint64_t runs = 5;
  std::string only;
  const int parsed = cmdline::handle(
      argc, argv, "veltor-bench", kUsage,
      {
          {"--seconds", true,
           cmdline::decimalInto("--seconds", 0.001, 1e7, &seconds)},
          {"--runs", true, cmdline::unsignedInto("--runs", 1, 99, &runs)},
          {"--only", true, cmdline::textInto("--only", &only)},
      });
  if (parsed >= 0) return parsed;
  const bool realBuild = COM_LINK_MODE == 1;
  const std::vector<Scenario> scenarios = {
      {"trajectory started at t=0", false, [] { sim::queueDevInput(kStart); }},
      {"idle", false, [] {}},
      {"a trajectory started every 15 s", false,
       [] { every(0, 15000, [] { sim::queueDevInput(kStart); }); }},
      {"development-mode request every 100 ms", false,
       [] { every(0, 100, [] { sim::queueDevInput(kReadLine); }); }},
      {"real-mode request every 100 ms, 9600 baud", true,
       [] { every(0, 100, [] { injectRequest(); }); }},
      {"real-mode requests back to back, 9600 baud", true,
       [] {
         // The receive wire never falls idle: a request is queued while
         // the one before is still on the wire.
         every(0, 5, [] {
           if (sim::uart0().rxWireBacklog() < sizeof kReadLine - 1) {
             injectRequest();
           }
         });
       }},
  };
  // A scenario name that picks none of this build's scenarios is refused.
  if (!only.empty()) {
    bool found = false;
    std::string names;
    for (const Scenario& sc : scenarios) {
      if (sc.realMode != realBuild) continue;
      names += std::string("\n  ") + sc.name;
      found = found || std::string(sc.name).find(only) != std::string::npos;
    }
    if (!found) {
      std::fputs(cmdline::refusalText("veltor-bench",
                                      "--only '" + only +
                                          "' names no scenario of this "
                                          "build; they are:" +
                                          names)
                     .c_str(),
                 stderr);
      return cmdline::kExitUsage;
    }
  }
  std::vector<const Scenario*> chosen;
  for (const Scenario& s : scenarios) {
    if (s.realMode != realBuild) continue;
    if (!only.empty() && std::string(s.name).find(only) == std::string::npos)
      continue;
    chosen.push_back(&s);
  }
  const int rounds = static_cast<int>(runs);
  std::printf("%d runs of each scenario, in turn; before: %s\n", rounds,
              bench::machineLoad().c_str());
  std::vector<bench::Runs> figures(chosen.size());
  std::vector<unsigned long long> setpoints(chosen.size());
  std::vector<int> failed(chosen.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      const Figures f = runChild(*chosen[i], seconds);
      if (f.wallSeconds < 0) {
        ++failed[i];
        continue;
      }
      figures[i].add(f.wallSeconds, f.cpuSeconds, seconds);
      setpoints[i] = f.setpoints;
    }
  }
  std::printf("after: %s\n", bench::machineLoad().c_str());
  std::printf(
      "virtual seconds per CPU second and per wall second, median "
      "(min-max) of the runs:\n");
  std::printf("%-44s %10s %22s %22s %10s\n", "scenario", "virtual s",
              "virtual/CPU s", "virtual/wall s", "setpoints");
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    std::printf("%-44s %10.0f %22s %22s %10llu", chosen[i]->name, seconds,
                figures[i].perCpu.text(0).c_str(),
                figures[i].perWall.text(0).c_str(), setpoints[i]);
    if (failed[i] != 0) std::printf("  (%d runs failed)", failed[i]);
    std::printf("\n");
  }
  std::printf("CPU and wall seconds of a run, median (min-max):\n");
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    std::printf("%-44s CPU %s, wall %s\n", chosen[i]->name,
                figures[i].cpu.text(4).c_str(),
                figures[i].wall.text(4).c_str());
  }
  return 0;
}
