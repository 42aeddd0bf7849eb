#include "child_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sim/core/board.h"

namespace child_run {
namespace {

bool writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string readAll(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// The child's message: a head line (end, time, the lengths of the halt's
// place and of the report), then those two texts.
std::string encode(const sim::RunResult& result, const std::string& report) {
  char head[96];
  const int n = std::snprintf(head, sizeof head, "%d %llu %zu %zu\n",
                              static_cast<int>(result.end),
                              static_cast<unsigned long long>(result.at),
                              result.haltedIn.size(), report.size());
  return std::string(head, static_cast<std::size_t>(n)) + result.haltedIn +
         report;
}

bool decode(const std::string& data, Outcome* o) {
  const std::size_t eol = data.find('\n');
  if (eol == std::string::npos) return false;
  int end = 0;
  unsigned long long at = 0;
  std::size_t haltedLength = 0;
  std::size_t reportLength = 0;
  if (std::sscanf(data.c_str(), "%d %llu %zu %zu", &end, &at, &haltedLength,
                  &reportLength) != 4) {
    return false;
  }
  if (data.size() - eol - 1 != haltedLength + reportLength) return false;
  o->result.end = static_cast<sim::RunEnd>(end);
  o->result.at = static_cast<sim::Time>(at);
  o->result.haltedIn = data.substr(eol + 1, haltedLength);
  o->report = data.substr(eol + 1 + haltedLength);
  return true;
}

[[noreturn]] void child(const Hooks& hooks, int out) {
  if (hooks.quiet) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDERR_FILENO);
  }
  sim::installBoard();
  sim::attachFirmwareStdout();
  sim::setConsoleFd(::open("/dev/null", O_WRONLY));
  sim::RunOptions options;
  options.realTime = false;
  options.stopAtSeconds = hooks.stopAtSeconds;
  if (hooks.prepare && !hooks.prepare(options)) _exit(1);
  sim::RunResult result;
  if (hooks.run) {
    if (!hooks.run(options, &result)) _exit(1);
  } else {
    result = sim::runFirmware(options);
  }
  const std::string report = hooks.report ? hooks.report(result) : "";
  if (!writeAll(out, encode(result, report))) _exit(1);
  ::close(out);
  _exit(0);
}

}  // namespace

Outcome run(const Hooks& hooks) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    child(hooks, fds[1]);
  }
  ::close(fds[1]);
  const std::string data = readAll(fds[0]);
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome o;
  o.ok = decode(data, &o) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return o;
}

}  // namespace child_run
