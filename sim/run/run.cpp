#include "sim/run/run.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "sim/core/scheduler.h"
#include "sim/core/single.h"

namespace sim {
namespace run {

volatile std::sig_atomic_t stopSignal = 0;
// The exit status requestStop() asked for; -1 after a signal.
volatile std::sig_atomic_t requestedStatus = -1;

namespace {

struct Pacing {
  Time stopAt = kNever;
  std::function<void()> afterPowerCycle;
  bool realTime = false;
  std::int64_t heldAt = 0;
  std::int64_t lastUnpacedPoll = 0;
  bool running = false;
  std::int64_t wallStart = 0;
  Time virtualStart = 0;
  std::vector<InputSource> inputs;
  std::vector<std::int64_t> lastPolled;  // wall time, per input
  std::vector<pollfd> fds;
};

Pacing& state() { return Single<Pacing>::get(); }

std::int64_t wallNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The virtual time the wall clock has reached in paced mode.
Time wallVirtualNow() {
  const Pacing& p = state();
  const std::int64_t elapsed = wallNanos() - p.wallStart;
  return p.virtualStart +
         static_cast<Time>(std::max<std::int64_t>(0, elapsed)) * 1000;
}

void onSignal(int) {
  requestedStatus = -1;
  stopSignal = 1;
}

// Polls the outside inputs, waiting at most `timeoutMs`; true when one of
// them was readable.
bool pollInputs(int timeoutMs) {
  Pacing& p = state();
  if (p.inputs.empty()) {
    if (timeoutMs > 0) {
      struct timespec ts = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
      nanosleep(&ts, nullptr);
    }
    return false;
  }
  // Outside a paced wait a source that asks for it is looked at only after
  // its gap of wall time.
  std::int64_t wall = 0;
  p.fds.clear();
  p.lastPolled.resize(p.inputs.size(), 0);
  for (std::size_t i = 0; i < p.inputs.size(); ++i) {
    const InputSource& in = p.inputs[i];
    short events = POLLIN;
    if (timeoutMs == 0 && in.minWallGapNanos > 0) {
      if (wall == 0) wall = wallNanos();
      if (wall - p.lastPolled[i] < in.minWallGapNanos) {
        events = 0;
      } else {
        p.lastPolled[i] = wall;
      }
    }
    p.fds.push_back({events == 0 ? -1 : in.fd, events, 0});
  }
  const int n = ::poll(p.fds.data(), p.fds.size(), timeoutMs);
  if (n <= 0) return false;
  std::vector<InputSource> keep;
  std::vector<std::int64_t> keepPolled;
  const std::vector<pollfd> fds = p.fds;
  const std::vector<InputSource> inputs = p.inputs;
  const std::vector<std::int64_t> polled = p.lastPolled;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if ((fds[i].revents & POLLNVAL) != 0) {
      // Not an open file (a closed standard input): polling it again would
      // only spin.
      logf("input %d is not open; no longer polled", fds[i].fd);
      continue;
    }
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
        !inputs[i].onReadable()) {
      continue;
    }
    keep.push_back(inputs[i]);
    keepPolled.push_back(polled[i]);
  }
  // Sources added by a callback stay.
  for (std::size_t i = inputs.size(); i < p.inputs.size(); ++i) {
    keep.push_back(p.inputs[i]);
    keepPolled.push_back(0);
  }
  p.inputs.swap(keep);
  p.lastPolled.swap(keepPolled);
  return true;
}

// An unpaced run, or a paced one behind the wall clock, looks at its
// outside inputs at most this often in wall time: what arrives from outside has
// no place in virtual time anyway, and a look costs a system call, while a
// millisecond of firmware time may take less than a microsecond to run. Bytes
// already held (a bridge's, the input's) reach the line at its own rate without
// being looked for.
constexpr std::int64_t kUnpacedPollGapNanos = 100'000;

void pollUnpaced() {
  Pacing& p = state();
  if (p.inputs.empty()) return;
  const std::int64_t now = wallNanos();
  if (now - p.lastUnpacedPoll < kUnpacedPollGapNanos) return;
  p.lastUnpacedPoll = now;
  pollInputs(0);
}

}  // namespace

void start(bool realTime, Time virtualStart) {
  Pacing& p = state();
  p.realTime = realTime;
  p.running = true;
  p.virtualStart = virtualStart;
  p.wallStart = wallNanos();
}

void begin(const RunOptions& options) {
  stopSignal = 0;
  requestedStatus = -1;
  state().stopAt =
      options.stopAtSeconds < 0
          ? kNever
          : static_cast<Time>(options.stopAtSeconds *
                              static_cast<double>(kPicosPerSecond));
  state().afterPowerCycle = options.afterPowerCycle;
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void powerCycled() {
  if (state().afterPowerCycle) state().afterPowerCycle();
}

Time stopTime() { return state().stopAt; }

bool mustEnd(Time cpuNow, RunEnd* end) {
  if (stopSignal) {
    *end = RunEnd::Interrupted;
    return true;
  }
  if (cpuNow >= state().stopAt) {
    *end = RunEnd::Stopped;
    return true;
  }
  return false;
}

void holdWallClock() { state().heldAt = wallNanos(); }

void resumeWallClock() {
  Pacing& p = state();
  p.wallStart += wallNanos() - p.heldAt;
}

bool realTime() { return state().realTime; }

void finish() { state().running = false; }

bool mayHoldOutput() {
  const Pacing& p = state();
  return p.running && !p.realTime && p.inputs.empty();
}

Time waitUntil(Time target, Time floor) {
  Pacing& p = state();
  if (!p.realTime) {
    pollUnpaced();
    return target;
  }
  for (;;) {
    if (stopSignal) return floor;
    const Time wallVirtual = wallVirtualNow();
    if (wallVirtual >= target) return target;
    const Time remaining = target - wallVirtual;
    const int timeoutMs =
        static_cast<int>(std::min<Time>(remaining / kPicosPerMilli + 1, 50));
    if (pollInputs(timeoutMs)) {
      return std::max(floor, std::min(target, wallVirtual));
    }
  }
}

void atTick(Time cpuNow) {
  if (state().realTime) {
    // Outside input ends a wait early; the tick is taken only once the wall
    // clock has reached it, however busy the input is.
    bool waited = false;
    while (!stopSignal && wallVirtualNow() < cpuNow) {
      waitUntil(cpuNow, cpuNow);
      waited = true;
    }
    // Behind the wall clock (a loaded machine, a slow CPU): the inputs are
    // looked at all the same.
    if (!waited) pollUnpaced();
  } else {
    pollUnpaced();
  }
}

}  // namespace run

void addInputSource(const InputSource& source) {
  run::state().inputs.push_back(source);
}

void removeInputSource(int fd) {
  run::Pacing& p = run::state();
  for (std::size_t i = 0; i < p.inputs.size(); ++i) {
    if (p.inputs[i].fd == fd) {
      p.inputs.erase(p.inputs.begin() + static_cast<std::ptrdiff_t>(i));
      if (i < p.lastPolled.size()) {
        p.lastPolled.erase(p.lastPolled.begin() +
                           static_cast<std::ptrdiff_t>(i));
      }
      return;
    }
  }
}

void requestStop(int exitStatus) {
  // A signal that came first keeps its meaning.
  if (run::stopSignal == 0) run::requestedStatus = exitStatus;
  run::stopSignal = 1;
}

bool run::stopRequested(int* exitStatus) {
  if (stopSignal == 0 || requestedStatus < 0) return false;
  *exitStatus = requestedStatus;
  return true;
}

}  // namespace sim
