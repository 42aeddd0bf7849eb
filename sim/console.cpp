// The console and the observers: what the firmware writes through
// semihosting, the simulator's own log, and signal changes for waveforms.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "cpu.h"
#include "pacing.h"
#include "scheduler.h"

namespace sim {
namespace {

struct Console {
  int fd = 1;
  std::string buffer;
  std::vector<ConsoleObserver> observers;
  std::vector<SignalObserver> signalObservers;
};

Console& console() {
  static Console* instance = new Console;
  return *instance;
}

}  // namespace

void setConsoleFd(int fd) { console().fd = fd; }

void addConsoleObserver(ConsoleObserver observer) {
  console().observers.push_back(std::move(observer));
}

void flushConsole() {
  Console& c = console();
  std::size_t done = 0;
  while (done < c.buffer.size()) {
    const ssize_t n =
        ::write(c.fd, c.buffer.data() + done, c.buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  c.buffer.clear();
}

void consoleWrite(const char* data, std::size_t n) {
  Console& c = console();
  scheduler().charge(costs().semihostingRequest);
  for (auto& o : c.observers) o(data, n);
  c.buffer.append(data, n);
  if (pacing::realTime() || c.buffer.size() > 64 * 1024) flushConsole();
}

void logf(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  const double t = static_cast<double>(now()) / kPicosPerSecond;
  std::fprintf(stderr, "[sim %10.6f] %s\n", t, buf);
}

void addSignalObserver(SignalObserver observer) {
  console().signalObservers.push_back(std::move(observer));
}

void signalChanged(const std::string& name, std::uint32_t value) {
  for (auto& o : console().signalObservers) o(now(), name, value);
}

bool hasSignalObservers() { return !console().signalObservers.empty(); }

}  // namespace sim
