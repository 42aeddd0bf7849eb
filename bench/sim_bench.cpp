// Simulator speed: how many seconds of firmware time pass per second of
// wall time, for the scenarios the firmware meets. Prints a table; it is a
// measurement, not a test.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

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
  unsigned long long consoleBytes = 0;
  unsigned long long setpoints = 0;
};

double wallNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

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
    const double start = wallNow();
    *result = sim::runFirmware(options);
    f.wallSeconds = wallNow() - start;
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
    "usage: veltor-bench [--seconds S] [--only NAME]\n"
    "\n"
    "Prints virtual seconds per wall second for each scenario of this build\n"
    "(development-mode or real-mode link), each run in a child process.\n"
    "\n"
    "options (each also as --option=value):\n"
    "  --seconds S   virtual seconds per scenario (decimal, 0.001 to\n"
    "                10000000; default 3600)\n"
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
  std::string only;
  const int parsed = cmdline::handle(
      argc, argv, "veltor-bench", kUsage,
      {
          {"--seconds", true,
           cmdline::decimalInto("--seconds", 0.001, 1e7, &seconds)},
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
  std::printf("%-44s %10s %9s %12s %10s\n", "scenario", "virtual s", "wall s",
              "virtual/wall", "setpoints");
  for (const Scenario& s : scenarios) {
    if (s.realMode != realBuild) continue;
    if (!only.empty() && std::string(s.name).find(only) == std::string::npos)
      continue;
    const Figures f = runChild(s, seconds);
    std::printf("%-44s %10.0f %9.3f %12.0f %10llu\n", s.name, seconds,
                f.wallSeconds, f.wallSeconds > 0 ? seconds / f.wallSeconds : 0,
                f.setpoints);
    std::fflush(stdout);
  }
  return 0;
}
