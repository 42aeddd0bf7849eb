// Figures of the chip image on the emulated Cortex-M3: speed (an idle
// hour, the real-mode link under requests, instructions per second; the
// median and range of several runs taken in turn, CPU time beside wall
// time), the stack high-water marks after a start and a full trajectory,
// and the instruction counts of a context switch and of the UART0
// interrupt.
//   veltor-cm3-bench --image FILE --image-real FILE [--seconds S] [--runs N]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "sim/cm3/cm3.h"
#include "sim/core/board.h"
#include "sim/core/sim.h"
#include "sim/host/cpu.h"
#include "sim/models/uart.h"

namespace {

constexpr std::uint32_t kPaint = 0xCDCDCDCDu;
constexpr std::uint32_t kStackFill = 0xA5A5A5A5u;
constexpr std::uint32_t kMainStackTop = 0x10008000u;

struct Span {
  std::uint64_t count = 0, total = 0, min = ~0ULL, max = 0;
  void add(std::uint64_t v) {
    ++count;
    total += v;
    min = std::min(min, v);
    max = std::max(max, v);
  }
  void print(const char* what) const {
    if (count == 0) {
      std::printf("%-44s none seen\n", what);
      return;
    }
    std::printf("%-44s min %llu, mean %.0f, max %llu instructions (%llu)\n",
                what, static_cast<unsigned long long>(min),
                static_cast<double>(total) / static_cast<double>(count),
                static_cast<unsigned long long>(max),
                static_cast<unsigned long long>(count));
  }
};

struct Run {
  double wall = 0;
  double cpu = 0;  // the process's CPU time (the machine may be shared)
  sim::cm3::Counters counters;
  sim::RunResult result;
};

// Everything a run measures on the CPU before it goes away.
struct Probe {
  Span pendSV, uart0;
  std::map<int, std::uint64_t> entered;
  std::vector<std::uint32_t> tcbs;
  std::uint32_t mainStackLow = kMainStackTop;
  std::vector<std::string> stacks;
};
Probe* probe = nullptr;

std::uint32_t word(sim::cm3::Cpu* cpu, std::uint32_t address) {
  std::uint32_t v = 0;
  cpu->readMemory(address, reinterpret_cast<std::uint8_t*>(&v), 4);
  return v;
}

void watch() {
  sim::cm3::Cpu* cpu = sim::cm3::activeCpu();
  // Paints the main stack below its top, as a debugger probe would, to
  // find how deep it goes.
  const std::uint32_t ebss = cpu->symbolAddress("_ebss");
  for (std::uint32_t a = (ebss + 3) & ~3u; a < kMainStackTop; a += 4) {
    cpu->writeMemory(a, reinterpret_cast<const std::uint8_t*>(&kPaint), 4);
  }
  const std::uint32_t current = cpu->symbolAddress("pxCurrentTCB");
  cpu->exceptionObserver = [cpu, current](int e, bool entry, std::uint64_t n) {
    if (entry) {
      probe->entered[e] = n;
      return;
    }
    const std::uint64_t took = n - probe->entered[e];
    if (e == 14) {
      probe->pendSV.add(took);
      const std::uint32_t tcb = word(cpu, current);
      if (std::find(probe->tcbs.begin(), probe->tcbs.end(), tcb) ==
          probe->tcbs.end()) {
        probe->tcbs.push_back(tcb);
      }
    } else if (e == 16 + 5) {
      probe->uart0.add(took);
    }
  };
}

// The stacks as they are at the end of a run.
void readStacks() {
  sim::cm3::Cpu* cpu = sim::cm3::activeCpu();
  const std::uint32_t ebss = cpu->symbolAddress("_ebss");
  std::uint32_t low = kMainStackTop;
  for (std::uint32_t a = (ebss + 3) & ~3u; a < kMainStackTop; a += 4) {
    if (word(cpu, a) != kPaint) {
      low = a;
      break;
    }
  }
  char line[160];
  std::snprintf(line, sizeof line,
                "main stack: %u bytes used of %u (from _ebss to the top)",
                kMainStackTop - low, kMainStackTop - ((ebss + 3) & ~3u));
  probe->stacks.push_back(line);
  // Task control blocks as the kernel lays them out: the stack's lowest
  // word at byte 48, its depth in words at 52, the name at 54.
  for (std::uint32_t tcb : probe->tcbs) {
    const std::uint32_t stack = word(cpu, tcb + 48);
    const std::uint32_t depth = word(cpu, tcb + 52) & 0xFFFF;
    char name[13] = {};
    cpu->readMemory(tcb + 54, reinterpret_cast<std::uint8_t*>(name), 12);
    std::uint32_t unused = 0;
    while (unused < depth && word(cpu, stack + 4 * unused) == kStackFill) {
      ++unused;
    }
    std::snprintf(line, sizeof line,
                  "task %-12s %3u of %3u words never used (%2u %% unused)",
                  name, unused, depth, depth ? 100 * unused / depth : 0);
    probe->stacks.push_back(line);
  }
}

Run runImage(const std::string& path, double seconds,
             const std::function<void()>& setup, double readStacksAt = -1) {
  sim::cm3::ImageOptions image;
  image.path = path;
  sim::RunOptions options;
  options.realTime = false;
  options.stopAtSeconds = seconds;
  options.afterPowerOn = [setup, readStacksAt] {
    watch();
    if (readStacksAt >= 0) {
      sim::schedule(static_cast<sim::Time>(readStacksAt * sim::kPicosPerSecond),
                    readStacks);
    }
    if (setup) setup();
  };
  Run run;
  std::string error;
  const double start = bench::clockSeconds(CLOCK_MONOTONIC);
  const double startCpu = bench::clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
  if (!sim::cm3::runImage(image, options, &run.result, &error)) {
    std::fprintf(stdout, "veltor-cm3-bench: %s\n", error.c_str());
    std::exit(2);
  }
  run.wall = bench::clockSeconds(CLOCK_MONOTONIC) - start;
  run.cpu = bench::clockSeconds(CLOCK_PROCESS_CPUTIME_ID) - startCpu;
  run.counters = sim::cm3::lastRunCounters();
  return run;
}

void sendEvery(double periodMs, double untilSeconds, const char* frame) {
  for (double ms = 10; ms < untilSeconds * 1000; ms += periodMs) {
    const std::string bytes = frame;
    sim::schedule(static_cast<sim::Time>(ms * sim::kPicosPerMilli), [bytes] {
      for (char c : bytes) sim::uart0().injectRx(static_cast<std::uint8_t>(c));
    });
  }
}

}  // namespace

extern "C" int sim_host_main(int argc, char** argv) {
  std::string dev;
  std::string real;
  double seconds = 3600;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--image" && i + 1 < argc) {
      dev = argv[++i];
    } else if (arg == "--image-real" && i + 1 < argc) {
      real = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
      if (!(seconds > 0) || seconds > 1e6) {
        std::fprintf(stderr, "veltor-cm3-bench: --seconds wants 0 < S\n");
        return 2;
      }
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
      if (runs < 1 || runs > 99) {
        std::fprintf(stderr, "veltor-cm3-bench: --runs wants 1 to 99\n");
        return 2;
      }
    } else {
      std::fprintf(stderr,
                   "usage: veltor-cm3-bench --image FILE --image-real FILE "
                   "[--seconds S] [--runs N]\n");
      return 2;
    }
  }
  if (dev.empty() || real.empty()) {
    std::fprintf(stderr, "veltor-cm3-bench: both images are needed\n");
    return 2;
  }
  sim::installBoard();
  // The firmware's console and the simulator's messages are not figures.
  const int quiet = ::open("/dev/null", O_WRONLY);
  sim::setConsoleFd(quiet);
  std::fflush(stderr);
  const int savedStderr = ::dup(STDERR_FILENO);
  ::dup2(quiet, STDERR_FILENO);
  Probe p;
  probe = &p;

  // The idle and the loaded run in turn, `runs` times each.
  const double realSeconds = std::min(seconds, 60.0);
  std::printf("%d runs of each, in turn; before: %s\n", runs,
              bench::machineLoad().c_str());
  std::fflush(stdout);
  bench::Runs idleRuns;
  bench::Runs busyRuns;
  bench::Runs busyInstructions;
  bench::Runs busyOneByOne;
  Run idle;
  Run busy;
  Probe loaded;
  for (int round = 0; round < runs; ++round) {
    probe = &p;
    idle = runImage(dev, seconds, nullptr);
    idleRuns.add(idle.wall, idle.cpu, seconds);
    loaded = Probe{};
    probe = &loaded;
    busy = runImage(real, realSeconds, [realSeconds] {
      sendEvery(100, realSeconds, ":010300030001B8\r\n");
    });
    busyRuns.add(busy.wall, busy.cpu, realSeconds);
    busyInstructions.add(busy.wall, busy.cpu,
                         static_cast<double>(busy.counters.instructions));
    busyOneByOne.add(busy.wall, busy.cpu,
                     static_cast<double>(busy.counters.instructions -
                                         busy.counters.loopInstructions));
  }
  std::printf("after: %s\n", bench::machineLoad().c_str());
  std::printf("median (min-max) of the runs:\n");
  std::printf("%-44s %.0f s in CPU %s s, wall %s s\n",
              "idle (development-mode image)", seconds,
              idleRuns.cpu.text(3).c_str(), idleRuns.wall.text(3).c_str());
  std::printf("%-44s %s x real time on CPU time, %s x on wall time\n", "",
              idleRuns.perCpu.text(0).c_str(),
              idleRuns.perWall.text(0).c_str());
  std::printf("%-44s %llu instructions, %llu exceptions, %llu idle skips\n",
              "  of which",
              static_cast<unsigned long long>(idle.counters.instructions),
              static_cast<unsigned long long>(idle.counters.exceptionsTaken),
              static_cast<unsigned long long>(idle.counters.idleSkips));
  std::printf("%-44s %.0f s in CPU %s s, wall %s s\n",
              "real-mode image, a request every 100 ms", realSeconds,
              busyRuns.cpu.text(3).c_str(), busyRuns.wall.text(3).c_str());
  std::printf("%-44s %s x real time on CPU time, %s x on wall time\n", "",
              busyRuns.perCpu.text(1).c_str(),
              busyRuns.perWall.text(1).c_str());
  const auto millions = [](const bench::Range& r) {
    bench::Range m;
    for (double v : r.values) m.add(v / 1e6);
    return m.text(0);
  };
  std::printf(
      "%-44s %s million per CPU second, %s per wall second (%llu "
      "in all)\n",
      "instructions, real-mode image (never idles)",
      millions(busyInstructions.perCpu).c_str(),
      millions(busyInstructions.perWall).c_str(),
      static_cast<unsigned long long>(busy.counters.instructions));
  const std::uint64_t ran =
      busy.counters.instructions - busy.counters.loopInstructions;
  std::printf(
      "%-44s %s million per CPU second, %s per wall second (%llu; the other "
      "%llu are the turns of waiting loops counted without being run, %llu "
      "times)\n",
      "  of which run one by one", millions(busyOneByOne.perCpu).c_str(),
      millions(busyOneByOne.perWall).c_str(),
      static_cast<unsigned long long>(ran),
      static_cast<unsigned long long>(busy.counters.loopInstructions),
      static_cast<unsigned long long>(busy.counters.loopSkips));
  loaded.uart0.print("UART0 interrupt (receive and transmit)");

  Probe traj;
  probe = &traj;
  // A start, the whole 50-line trajectory (10 s), then the stacks.
  const Run full = runImage(
      real, 11.5, [] { sendEvery(1e9, 1, ":010600000118\r\n"); }, 11.4);
  traj.pendSV.print("context switch (PendSV entry to return)");
  for (const auto& s : traj.stacks) std::printf("%s\n", s.c_str());
  (void)full;
  ::dup2(savedStderr, STDERR_FILENO);
  return 0;
}
