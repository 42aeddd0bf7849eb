#include "firmware_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/board.h"
#include "sim/cm3/cm3.h"
#include "system_LPC17xx.h"

namespace harness {
namespace {

// The child's transcript, sent to the parent as records:
// kind (F firmware line, N note, R raw console), time, length, bytes.
std::string* transcript = nullptr;
std::string* partialLine = nullptr;
std::string* rawConsole = nullptr;

void addRecord(char kind, double ms, const std::string& text) {
  char head[64];
  const int n =
      std::snprintf(head, sizeof head, "%c %.6f %zu\n", kind, ms, text.size());
  transcript->append(head, static_cast<std::size_t>(n));
  transcript->append(text);
}

double nowMs() {
  return static_cast<double>(sim::now()) /
         static_cast<double>(sim::kPicosPerMilli);
}

void onConsole(const char* data, std::size_t n) {
  rawConsole->append(data, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i] == '\n') {
      std::string line = *partialLine;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      addRecord('F', nowMs(), line);
      partialLine->clear();
    } else {
      partialLine->push_back(data[i]);
    }
  }
}

bool writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Outcome parse(const std::string& data) {
  Outcome o;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t eol = data.find('\n', pos);
    if (eol == std::string::npos) break;
    char kind = 0;
    double ms = 0;
    std::size_t len = 0;
    if (std::sscanf(data.c_str() + pos, "%c %lf %zu", &kind, &ms, &len) != 3)
      break;
    pos = eol + 1;
    std::string text = data.substr(pos, len);
    pos += len;
    switch (kind) {
      case 'F':
        o.lines.push_back({ms, text, false});
        break;
      case 'N':
        o.lines.push_back({ms, text, true});
        break;
      case 'R':
        o.console = text;
        break;
      case 'E':
        o.end = text;
        break;
      case 'H':
        o.haltedIn = text;
        break;
      case 'D':
        o.childOk = true;
        break;
      default:
        break;
    }
  }
  return o;
}

}  // namespace

void note(const std::string& text) { addRecord('N', nowMs(), text); }

void at(double ms, const std::function<void()>& action) {
  const sim::Time when =
      static_cast<sim::Time>(ms * static_cast<double>(sim::kPicosPerMilli));
  sim::schedule(when, [action] { sim::runAsInterrupt(action); });
}

std::vector<Line> linesStartingWith(const Outcome& o,
                                    const std::string& prefix) {
  std::vector<Line> out;
  for (const auto& l : o.lines) {
    if (!l.note && l.text.compare(0, prefix.size(), prefix) == 0) {
      out.push_back(l);
    }
  }
  return out;
}

Outcome run(const Scenario& scenario) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (std::getenv("VELTOR_SIM_LOG") == nullptr) {
      // The simulator's own messages stay out of the test log unless asked.
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDERR_FILENO);
    }
    transcript = new std::string;
    partialLine = new std::string;
    rawConsole = new std::string;
    sim::installBoard();
    sim::attachFirmwareStdout();
    const int devNull = ::open("/dev/null", O_WRONLY);
    sim::setConsoleFd(devNull);
    sim::addConsoleObserver(onConsole);
    sim::RunOptions options;
    options.realTime = false;
    options.stopAtSeconds = scenario.stopAtSeconds;
    options.afterPowerOn = scenario.setup;
    if (scenario.boot) {
      // As the reset handler does before main: the clocks first.
      options.boot = [scenario] {
        SystemInit();
        SystemClockUpdate();
        scenario.boot();
      };
    }
    sim::RunResult result;
    if (scenario.image.empty()) {
      result = sim::runFirmware(options);
    } else {
      sim::cm3::ImageOptions image;
      image.path = scenario.image;
      image.semihosting = scenario.semihosting;
      std::string error;
      if (!sim::cm3::runImage(image, options, &result, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        _exit(1);
      }
    }
    std::fflush(stdout);
    addRecord('R', 0, *rawConsole);
    addRecord('E', 0,
              result.end == sim::RunEnd::Stopped  ? "stopped"
              : result.end == sim::RunEnd::Halted ? "halted"
                                                  : "interrupted");
    addRecord('H', 0, result.haltedIn);
    addRecord('D', 0, "");
    writeAll(fds[1], *transcript);
    ::close(fds[1]);
    _exit(0);
  }
  ::close(fds[1]);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome o = parse(data);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) o.childOk = false;
  return o;
}

}  // namespace harness
