// The console and the observers: what the firmware writes through
// semihosting, the simulator's own log, and signal changes for waveforms.
#include "sim/out/console.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/core/scheduler.h"
#include "sim/core/single.h"
#include "sim/host/cpu.h"
#include "sim/run/run.h"

namespace sim {
namespace {

struct Console {
  int fd = 1;
  std::string buffer;
  std::string log;    // the simulator's log, for standard error
  std::string error;  // the first failed console write
  // Wall clock (ms) when the oldest held console text and log line came.
  std::int64_t consoleHeldSince = -1;
  std::int64_t logHeldSince = -1;
  std::vector<ConsoleObserver> observers;
  std::vector<SignalObserver> signalObservers;
};

Console& console() { return Single<Console>::get(); }

// Writes all of `text`; false (with errno set) when the descriptor takes
// no more.
bool writeAll(int fd, std::string& text) {
  std::size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  text.clear();
  return ok;
}

std::int64_t wallMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Output held back in an unpaced run still reaches whoever watches within
// this much wall time (checked whenever more output comes).
constexpr std::int64_t kMaxHoldMillis = 100;
constexpr std::size_t kMaxHoldBytes = std::size_t{64} * 1024;

// Whether output held back has waited long enough or grown large enough.
bool heldTooLong(std::int64_t& heldSince, std::size_t held) {
  if (held > kMaxHoldBytes) return true;
  const std::int64_t t = wallMillis();
  if (heldSince < 0) {
    heldSince = t;
    return false;
  }
  return t - heldSince >= kMaxHoldMillis;
}

void flushAtExit() {
  flushConsole();
  flushLog();
}

// "[sim %10.6f] " of the time in seconds, without floating point.
std::size_t formatStamp(char* out, std::size_t size, Time t) {
  const Time frac = t % kPicosPerMicro;
  if (frac == kPicosPerMicro / 2) {
    // A tie: rounded as the double would be.
    const double s = static_cast<double>(t) / kPicosPerSecond;
    return static_cast<std::size_t>(
        std::snprintf(out, size, "[sim %10.6f] ", s));
  }
  const Time us = t / kPicosPerMicro + (frac > kPicosPerMicro / 2 ? 1 : 0);
  char digits[24];
  int n = 0;
  Time v = us;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 || n < 7);
  std::size_t len = 0;
  auto put = [&](char c) {
    if (len + 1 < size) out[len++] = c;
  };
  for (const char c : {'[', 's', 'i', 'm', ' '}) put(c);
  for (int pad = n + 1; pad < 10; ++pad) put(' ');
  for (int i = n - 1; i >= 0; --i) {
    put(digits[i]);
    if (i == 6) put('.');
  }
  put(']');
  put(' ');
  out[len] = '\0';
  return len;
}

}  // namespace

void setConsoleFd(int fd) { console().fd = fd; }

void addConsoleObserver(ConsoleObserver observer) {
  console().observers.push_back(std::move(observer));
}

void flushConsole() {
  Console& c = console();
  c.consoleHeldSince = -1;
  if (c.buffer.empty()) return;
  if (!c.error.empty()) {
    c.buffer.clear();
    return;
  }
  if (!writeAll(c.fd, c.buffer)) {
    // The console's file is full or gone: the run ends rather than go on
    // with its trace lost, and the runner reports it.
    c.error = std::strerror(errno);
    requestStop(1);
  }
}

std::string consoleError() { return console().error; }

void flushLog() {
  std::fflush(stderr);
  console().logHeldSince = -1;
  writeAll(STDERR_FILENO, console().log);
}

void consoleWrite(const char* data, std::size_t n) {
  Console& c = console();
  scheduler().charge(costs().semihostingRequest);
  for (auto& o : c.observers) o(data, n);
  c.buffer.append(data, n);
  if (run::realTime() || heldTooLong(c.consoleHeldSince, c.buffer.size()))
    flushConsole();
}

void logf(const char* fmt, ...) {
  static const bool registered = (std::atexit(flushAtExit), true);
  (void)registered;
  char stamp[48];
  const std::size_t n = formatStamp(stamp, sizeof stamp, now());
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  Console& c = console();
  c.log.append(stamp, n);
  c.log.append(buf);
  c.log.push_back('\n');
  // Someone may be watching the log as it happens (outside a run, paced
  // runs, a client on a bridge): every line goes out at once. Otherwise it
  // goes in blocks, or after a short wall-clock wait.
  if (!run::mayHoldOutput() || heldTooLong(c.logHeldSince, c.log.size())) {
    flushConsole();
    flushLog();
  }
}

void addSignalObserver(SignalObserver observer) {
  console().signalObservers.push_back(std::move(observer));
}

void signalChanged(const std::string& name, std::uint32_t value) {
  for (auto& o : console().signalObservers) o(now(), name, value);
}

bool hasSignalObservers() { return !console().signalObservers.empty(); }

}  // namespace sim
