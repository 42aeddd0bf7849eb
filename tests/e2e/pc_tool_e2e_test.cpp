// The simulator and veltor-master as two programs, as a user runs them:
// the simulator paced to the wall clock with UART0 on a pseudo-terminal or
// a TCP port, veltor-master starting the trajectory and reading the line
// register over it. Every wait is bounded; the simulator is stopped at
// the end of each test (and stops by itself soon after in any case).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `argv` with standard input from /dev/null, standard output to
// `outFd` (or /dev/null) and standard error to `errFd` (or /dev/null).
pid_t spawn(const std::vector<std::string>& argv, int outFd, int errFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(outFd >= 0 ? outFd : devNull, STDOUT_FILENO);
    ::dup2(errFd >= 0 ? errFd : devNull, STDERR_FILENO);
    ::execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Waits for `pid` up to `seconds`; kills it when it overstays. Returns its
// exit status, or -1 when it had to be killed or did not exit normally.
int waitFor(pid_t pid, double seconds) {
  const auto start = Clock::now();
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (secondsSince(start) > seconds) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct MasterResult {
  int status = -1;
  std::string out;
  double at = 0;  // seconds since the simulator started, mid-exchange
};

// The simulator as a child process, UART0 attached as `uart0Spec` says.
class Simulator {
 public:
  Simulator() : started_(Clock::now()) {}
  ~Simulator() { stop(); }

  // Starts it and waits for the line that tells where UART0 is.
  ::testing::AssertionResult start(const std::string& uart0Spec) {
    char path[] = "/tmp/veltor-e2e-XXXXXX";
    const int errFd = ::mkstemp(path);
    if (errFd < 0) return ::testing::AssertionFailure() << "no temporary file";
    errPath_ = path;
    // --stop-at bounds the run should the test never get to stop it.
    pid_ = spawn(
        {VELTOR_SIM_PATH, "--rt", "--uart0", uart0Spec, "--stop-at", "25"}, -1,
        errFd);
    ::close(errFd);
    started_ = Clock::now();
    while (secondsSince(started_) < 5) {
      std::istringstream lines(readFile(errPath_));
      std::string line;
      while (std::getline(lines, line)) {
        // "uart0: pty PATH" or "uart0: tcp 127.0.0.1:PORT"
        if (line.rfind("uart0: pty ", 0) == 0 ||
            line.rfind("uart0: tcp ", 0) == 0) {
          address_ = line.substr(11);
          return ::testing::AssertionSuccess();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ::testing::AssertionFailure()
           << "no UART0 address from the simulator; it wrote: "
           << readFile(errPath_);
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      waitFor(pid_, 5);
      pid_ = -1;
    }
    if (!errPath_.empty()) {
      ::unlink(errPath_.c_str());
      errPath_.clear();
    }
  }

  const std::string& address() const { return address_; }

  // Runs veltor-master with `connection` and `command`; every reply is
  // awaited at most a second, the whole program at most five.
  MasterResult master(const std::vector<std::string>& connection,
                      const std::vector<std::string>& command) const {
    std::vector<std::string> argv{VELTOR_MASTER_PATH};
    argv.insert(argv.end(), connection.begin(), connection.end());
    argv.push_back("--timeout");
    argv.push_back("1000");
    argv.insert(argv.end(), command.begin(), command.end());
    char path[] = "/tmp/veltor-e2e-out-XXXXXX";
    const int outFd = ::mkstemp(path);
    MasterResult r;
    if (outFd < 0) return r;
    const double before = secondsSince(started_);
    r.status = waitFor(spawn(argv, outFd, -1), 5);
    r.at = (before + secondsSince(started_)) / 2;
    ::close(outFd);
    r.out = readFile(path);
    ::unlink(path);
    return r;
  }

 private:
  pid_t pid_ = -1;
  std::string errPath_;
  std::string address_;
  Clock::time_point started_;
};

// The line register as veltor-master reads it; -1 when the read failed.
int readLine(const Simulator& sim, const std::vector<std::string>& connection,
             double* at) {
  const MasterResult r = sim.master(connection, {"read", "line"});
  *at = r.at;
  if (r.status != 0) return -1;
  return std::atoi(r.out.c_str());
}

// Start, then two reads of the line register two and a half seconds apart:
// the line counts one per 200 ms period of the paced simulator.
void startAndWatchTheLine(const Simulator& sim,
                          const std::vector<std::string>& connection) {
  // The first request may come before the firmware has set UART0 up: the
  // link is ready once it answers.
  double at = 0;
  int before = -1;
  for (int attempt = 0; attempt < 3 && before < 0; ++attempt) {
    before = readLine(sim, connection, &at);
  }
  ASSERT_EQ(before, 0) << "the link never answered";

  const MasterResult started = sim.master(connection, {"start"});
  ASSERT_EQ(started.status, 0);
  EXPECT_EQ(started.out, "ok\n");

  double t1 = 0;
  double t2 = 0;
  const int l1 = readLine(sim, connection, &t1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const int l2 = readLine(sim, connection, &t2);
  ASSERT_GE(l1, 0);
  ASSERT_GE(l2, 0);
  EXPECT_GT(l2, l1);
  EXPECT_LE(l2, 50);
  const double perSecond = (l2 - l1) / (t2 - t1);
  std::printf("line %d at %.2f s, %d at %.2f s: %.2f lines per second\n", l1,
              t1, l2, t2, perSecond);
  // Five per second of virtual time; the wall clock paces it loosely.
  EXPECT_GE(perSecond, 2.0);
  EXPECT_LE(perSecond, 8.0);
}

TEST(PcToolEndToEnd, StartAndLineOverAPseudoTerminal) {
  Simulator sim;
  ASSERT_TRUE(sim.start("pty"));
  ASSERT_EQ(sim.address().rfind("/dev/", 0), 0u) << sim.address();
  startAndWatchTheLine(sim, {"--port", sim.address()});
}

TEST(PcToolEndToEnd, StartAndLineOverTcp) {
  Simulator sim;
  ASSERT_TRUE(sim.start("tcp:0"));  // any free port, printed once bound
  ASSERT_EQ(sim.address().rfind("127.0.0.1:", 0), 0u) << sim.address();
  startAndWatchTheLine(sim, {"--tcp", sim.address()});
}

}  // namespace
