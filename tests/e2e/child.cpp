#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace e2e {
namespace {

double monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

pid_t start(const std::vector<std::string>& argv, const Streams& streams) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(streams.out >= 0 ? streams.out : devNull, STDOUT_FILENO);
    ::dup2(streams.err >= 0 ? streams.err : devNull, STDERR_FILENO);
    if (streams.in == -2) {
      ::close(STDIN_FILENO);
    } else {
      ::dup2(streams.in >= 0 ? streams.in : devNull, STDIN_FILENO);
    }
    if (devNull > STDERR_FILENO) ::close(devNull);
    ::execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

Exit await(pid_t pid, double limit) {
  Exit e;
  const double begin = monotonic();
  for (;;) {
    int status = 0;
    rusage usage{};
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    e.seconds = monotonic() - begin;
    if (done == pid) {
      e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      e.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
      e.maxRssKb = usage.ru_maxrss;
      return e;
    }
    if (done < 0) return e;
    if (e.seconds > limit) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      e.status = -1;
      return e;
    }
    // Polls the child's state; the result never depends on this pause.
    usleep(2000);
  }
}

long residentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

TempFile::TempFile() {
  char path[] = "/tmp/veltor-e2e-XXXXXX";
  fd_ = ::mkstemp(path);
  path_ = path;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

std::string TempFile::read() const {
  std::ifstream in(path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Run run(const std::vector<std::string>& argv, double limit, int in) {
  TempFile out;
  TempFile err;
  Streams streams;
  streams.in = in;
  streams.out = out.fd();
  streams.err = err.fd();
  Run r;
  r.exit = await(start(argv, streams), limit);
  r.out = out.read();
  r.err = err.read();
  return r;
}

std::string awaitLine(const TempFile& file, const std::string& prefix,
                      double limit) {
  const double begin = monotonic();
  while (monotonic() - begin < limit) {
    std::istringstream lines(file.read());
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    usleep(5000);
  }
  return "";
}

}  // namespace e2e
