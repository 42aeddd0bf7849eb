// The soak's shared state: its bounds, the seeded random numbers, the
// figures it prints and what it knows of the frame out and of the trace.
#ifndef VELTOR_BENCH_SOAK_STATE_H
#define VELTOR_BENCH_SOAK_STATE_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "expected_replies.h"
#include "sim/host/cpu.h"

namespace soak {

constexpr bool kRealMode = COM_LINK_MODE == 1;

// The firmware's program has 50 lines; the line register runs 0..50.
constexpr int kProgramLines = 50;

// Traffic starts once the kernel heap has settled after start-up.
constexpr double kHeapBaselineMs = 2000;
constexpr double kTrafficStartMs = 2500;

// Bounds of the checks.
constexpr double kReplySlackMs = 600;  // after the frame's last character
constexpr double kPeriodMs = 200;      // NCProcessing's period
constexpr double kPeriodToleranceMs = 5;
constexpr double kLedPeriodMs = 1000;
constexpr double kLedToleranceMs = 5;
constexpr double kSetpointBoundMs = 50;  // CurrLine -> its setpoint line
constexpr double kStartBoundMs = 450;    // "start program" -> started

sim::Time atMs(double ms);
double nowMs();

// ---- Deterministic random numbers (splitmix64) -----------------------------

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint32_t n) {
    return static_cast<std::uint32_t>(next() % n);
  }
  double between(double lo, double hi) {
    return lo +
           (hi - lo) * static_cast<double>(next() >> 11) / 9007199254740992.0;
  }
  bool percent(unsigned p) { return below(100) < p; }

 private:
  std::uint64_t state_;
};

// ---- Figures and state ------------------------------------------------------

struct Figures {
  std::uint64_t frames = 0;         // frames sent (colon to CR LF)
  std::uint64_t validRequests = 0;  // of which well-formed reads and writes
  std::uint64_t replies = 0;
  std::uint64_t rejected = 0;  // frames without a reply
  std::uint64_t noiseBytes = 0;
  std::uint64_t setpoints = 0;
  std::uint64_t starts = 0;  // "starting trajectory"
  std::uint64_t programsCompleted = 0;
  std::uint64_t ledToggles = 0;
  std::uint64_t lcrMismatches = 0;
  std::uint64_t violations = 0;
  double slowestReplyMs = 0;
  int lineRegisterMax = 0;
  std::size_t heapBaseline = 0;
  std::size_t heapLowest = 0;
  std::uint64_t consoleDigest = 0xcbf29ce484222325ULL;  // FNV-1a
};

struct Soak {
  Random random{1};
  Figures f;
  FILE* out = stdout;       // violations and figures
  FILE* progress = stderr;  // a line per virtual hour
  double hours = 0;
  double wallStart = 0;

  // The frame out on the link.
  bool windowOpen = false;
  std::uint64_t frameSeq = 0;
  double sentAtMs = 0;
  std::string sentFrame;
  Expectation expected;
  // Characters that must reach the link (a "got" line each) and those that
  // did. In real mode 0xFF is left out on both sides: an empty poll prints
  // the same line.
  std::uint64_t charsToTake = 0;
  std::uint64_t charsTaken = 0;
  std::uint64_t emptyPolls = 0;
  // Starts: write replies naming register 0, "start program" lines, and
  // the times of those not yet followed by "starting trajectory".
  std::uint64_t startReplies = 0;
  std::uint64_t startPrograms = 0;
  std::deque<double> startsWaiting;

  // The trajectory as the trace shows it.
  bool running = false;
  bool justStarted = false;
  double startedAtMs = 0;
  int lastLine = -1;
  double lastLineMs = 0;
  bool setpointDue = false;
  double ledLastMs = -1;
  bool bannerSeen = false;
  bool setupSeen = false;
  // In development mode each reply is followed by one more CR, written
  // separately: another task's line may come between.
  bool crOwed = false;

  // Console and UART0 assembly.
  std::string partialLine;
  std::string txFrame;
};

extern Soak* state;

// Counts a broken invariant and prints it (the first 50).
void violation(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// `s` with control characters and bytes past ASCII written as escapes.
std::string printable(const std::string& s);

}  // namespace soak

#endif
