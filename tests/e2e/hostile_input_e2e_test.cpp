// The programs against clumsy and hostile outside input, run as a user runs
// them: floods into the bridges and the input, clients that overlap or
// half-close, signals during a run, outputs that cannot be written, and
// command lines that must be refused. Every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child.h"

namespace {

using e2e::TempFile;

const std::string kReadLine = ":010300030001B8\r\n";
const std::string kStart = ":010600000118\r\n";
[[maybe_unused]] constexpr long kRssLimitKb = 64L * 1024;  // real mode

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The simulator as a child process; stopped (SIGTERM) at the end.
class Simulator {
 public:
  ~Simulator() { stop(); }

  // Starts it with `args` and, when `uart0` is given, waits for the line
  // that tells where UART0 is ("uart0: pty PATH", "uart0: tcp ADDRESS").
  ::testing::AssertionResult start(std::vector<std::string> args,
                                   const std::string& uart0Kind = "") {
    args.insert(args.begin(), VELTOR_SIM_PATH);
    e2e::Streams streams;
    streams.err = err_.fd();
    pid_ = e2e::start(args, streams);
    if (uart0Kind.empty()) return ::testing::AssertionSuccess();
    address_ = e2e::awaitLine(err_, "uart0: " + uart0Kind + " ", 10);
    if (address_.empty()) {
      return ::testing::AssertionFailure()
             << "no UART0 address; the simulator wrote: " << err_.read();
    }
    return ::testing::AssertionSuccess();
  }

  e2e::Exit stop(int signal = SIGTERM) {
    e2e::Exit e;
    if (pid_ > 0) {
      ::kill(pid_, signal);
      e = e2e::await(pid_, 10);
      pid_ = -1;
    }
    return e;
  }

  pid_t pid() const { return pid_; }
  const std::string& address() const { return address_; }
  const TempFile& err() const { return err_; }

 private:
  pid_t pid_ = -1;
  TempFile err_;
  std::string address_;
};

#if COM_LINK_MODE == 1

double monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int connectTo(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port =
      htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all of `data` within `limit` seconds.
bool writeAll(int fd, const std::string& data, double limit) {
  const double end = monotonic() + limit;
  std::size_t done = 0;
  while (done < data.size() && monotonic() < end) {
    const ssize_t n =
        ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    const ssize_t m = n < 0 && errno == ENOTSOCK
                          ? ::write(fd, data.data() + done, data.size() - done)
                          : n;
    if (m > 0) {
      done += static_cast<std::size_t>(m);
    } else {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
  }
  return done == data.size();
}

// Reads until a frame starting with `prefix` and ending in CR LF has come,
// or `limit` seconds have passed; returns that frame or what was read.
std::string awaitReply(int fd, const std::string& prefix, double limit) {
  const double end = monotonic() + limit;
  std::string got;
  while (monotonic() < end) {
    const std::size_t at = got.find(prefix);
    if (at != std::string::npos) {
      const std::size_t crlf = got.find("\r\n", at);
      if (crlf != std::string::npos) return got.substr(at, crlf + 2 - at);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    if (got.size() > 65536) got.erase(0, got.size() - 1024);
  }
  return got;
}

// Offers `total` bytes of noise to `fd` (non-blocking) for at most
// `limit` seconds, watching the simulator's resident memory. Returns the
// bytes the kernel took; *peakKb is the largest resident size seen.
std::size_t flood(int fd, pid_t sim, std::size_t total, double limit,
                  long* peakKb) {
  const std::string block(64 * 1024, 'x');
  const double end = monotonic() + limit;
  std::size_t taken = 0;
  *peakKb = 0;
  while (taken < total && monotonic() < end) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
    } else {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
    *peakKb = std::max(*peakKb, e2e::residentKb(sim));
  }
  return taken;
}

constexpr std::size_t kFloodBytes = 50u * 1024 * 1024;

// Floods `fd` for 3 s, then, the flood over, sends a good frame on the same
// line: the simulator's memory stays under the limit throughout, and the
// frame is answered. Closes `fd`.
void floodThenAskForTheLine(Simulator& sim, int fd, const char* line) {
  long peakKb = 0;
  const std::size_t taken = flood(fd, sim.pid(), kFloodBytes, 3, &peakKb);
  std::printf("flood over %s: %zu of %zu bytes taken in 3 s, peak RSS %ld KB\n",
              line, taken, kFloodBytes, peakKb);
  EXPECT_GT(peakKb, 0);
  EXPECT_LT(peakKb, kRssLimitKb);
  if (!writeAll(fd, "\r\n" + kReadLine, 60)) {
    ADD_FAILURE() << "the good frame could not be sent over " << line;
  } else {
    EXPECT_EQ(awaitReply(fd, ":010301", 60).substr(0, 7), ":010301");
  }
  EXPECT_LT(e2e::residentKb(sim.pid()), kRssLimitKb);
  ::close(fd);
}

TEST(BridgeFlood, TcpClientFloodKeepsMemoryFlatAndAGoodFrameIsAnswered) {
  Simulator sim;
  ASSERT_TRUE(sim.start({"--no-rt", "--uart0", "tcp:0", "--stop-at", "1000000",
                         "--console", "/dev/null"},
                        "tcp"));
  const int client = connectTo(sim.address());
  ASSERT_GE(client, 0);
  // A small send buffer: what the kernel queued before the push-back
  // reaches the line in a short while. The bridge does the same with any.
  const int sendBuffer = 4096;
  setsockopt(client, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
  floodThenAskForTheLine(sim, client, "TCP");
  EXPECT_EQ(sim.stop().status, 0);
}

TEST(BridgeFlood, PtyFloodKeepsMemoryFlatAndAGoodFrameIsAnswered) {
  Simulator sim;
  ASSERT_TRUE(sim.start({"--no-rt", "--uart0", "pty", "--stop-at", "1000000",
                         "--console", "/dev/null"},
                        "pty"));
  const int host =
      ::open(sim.address().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(host, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(host, &t), 0);
  cfmakeraw(&t);
  tcsetattr(host, TCSANOW, &t);
  floodThenAskForTheLine(sim, host, "the pty");
  EXPECT_EQ(sim.stop().status, 0);
}

TEST(BridgeClients, ASecondClientIsClosedAndItsBytesNeverReachTheFirmware) {
  Simulator sim;
  ASSERT_TRUE(sim.start({"--no-rt", "--uart0", "tcp:0", "--stop-at", "1000000",
                         "--console", "/dev/null"},
                        "tcp"));
  const int first = connectTo(sim.address());
  ASSERT_GE(first, 0);
  // Wait until the first is attached, then let a second one try a start.
  bool attached = false;
  for (int i = 0; i < 500 && !attached; ++i) {
    attached = contains(sim.err().read(), "connected");
    if (!attached) usleep(10000);
  }
  ASSERT_TRUE(attached) << sim.err().read();
  const int second = connectTo(sim.address());
  ASSERT_GE(second, 0);
  writeAll(second, kStart, 5);
  char c = 0;
  pollfd p{second, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_LE(::recv(second, &c, 1, 0), 0);  // closed at once
  ::close(second);
  bool logged = false;
  for (int i = 0; i < 500 && !logged; ++i) {
    logged = contains(sim.err().read(), "refused");
    if (!logged) usleep(10000);
  }
  EXPECT_TRUE(logged) << sim.err().read();
  // Long after: the trajectory never started, the line is still 0.
  ASSERT_TRUE(writeAll(first, kReadLine, 5));
  const std::string reply = awaitReply(first, ":010301", 30);
  EXPECT_EQ(reply.substr(0, 9), ":01030100") << reply;
  ::close(first);
}

TEST(BridgeClients, AHalfClosedClientReceivesItsReply) {
  Simulator sim;
  ASSERT_TRUE(sim.start({"--no-rt", "--uart0", "tcp:0", "--stop-at", "1000000",
                         "--console", "/dev/null"},
                        "tcp"));
  const int client = connectTo(sim.address());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(writeAll(client, kReadLine, 5));
  ASSERT_EQ(::shutdown(client, SHUT_WR), 0);  // as nc -N does
  EXPECT_EQ(awaitReply(client, ":010301", 30).substr(0, 7), ":010301");
  ::close(client);
}

TEST(BridgeClients, PtyLinkIsStableAndRemovedAtExit) {
  char dir[] = "/tmp/veltor-link-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string link = std::string(dir) + "/uart0";
  {
    Simulator sim;
    ASSERT_TRUE(sim.start({"--rt", "--uart0", "pty:" + link, "--stop-at", "60",
                           "--console", "/dev/null"},
                          "pty"));
    EXPECT_EQ(sim.address(), link);
    char target[256] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
    const e2e::Run master = e2e::run({VELTOR_MASTER_PATH, "--port", link,
                                      "--timeout", "3000", "read", "line"},
                                     20);
    EXPECT_EQ(master.exit.status, 0) << master.err;
    EXPECT_EQ(master.out, "0\n");
    EXPECT_EQ(sim.stop().status, 0);
  }
  struct stat st {};
  EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link outlived the run";
  ::rmdir(dir);
}

TEST(Input, EndlessInputEndsAtTheStopTimeWithFlatMemory) {
  TempFile vcd;
  const e2e::Run r =
      e2e::run({VELTOR_SIM_PATH, "--input", "/dev/zero", "--no-rt", "--stop-at",
                "1", "--vcd", vcd.path(), "--console", "/dev/null"},
               60);
  EXPECT_EQ(r.exit.status, 0) << r.err;
  EXPECT_LT(r.exit.maxRssKb, kRssLimitKb);
  const std::string dump = vcd.read();
  // The dump's last time stamp is the end of the run: 1 s (the run stops
  // at the first point past it).
  const std::size_t hash = dump.rfind("\n#");
  ASSERT_NE(hash, std::string::npos);
  const double endNs = std::atof(dump.c_str() + hash + 2);
  EXPECT_GE(endNs, 1e9);
  EXPECT_LT(endNs, 1.001e9);
}

#endif  // COM_LINK_MODE == 1

class Interrupt : public ::testing::TestWithParam<int> {};

TEST_P(Interrupt, ALongInputRunEndsPromptlyWithStatusZero) {
  Simulator sim;
  ASSERT_TRUE(
      sim.start({"--input", "/dev/zero", "--no-rt", "--console", "/dev/null"}));
  ASSERT_NE(e2e::awaitLine(sim.err(), "[sim", 10), "")
      << "never started: " << sim.err().read();
  const e2e::Exit e = sim.stop(GetParam());
  EXPECT_EQ(e.status, 0);
  EXPECT_LT(e.seconds, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::string(p.param == SIGINT ? "SIGINT"
                                                                : "SIGTERM");
                         });

TEST(Input, ClosedStandardInputDoesNotSpin) {
  e2e::Streams streams;
  streams.in = -2;
  const e2e::Exit e = e2e::await(
      e2e::start(
          {VELTOR_SIM_PATH, "--rt", "--stop-at", "1", "--console", "/dev/null"},
          streams),
      30);
  EXPECT_EQ(e.status, 0);
  // A second of paced running: mostly asleep, never a busy poll loop.
  EXPECT_LT(e.cpuSeconds, 0.5);
}

TEST(Input, FloodedStandardInputDoesNotRunAheadOfTheWallClock) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string block(4096, 'y');
    while (!stop) {
      if (::write(fds[1], block.data(), block.size()) < 0) {
        pollfd p{fds[1], POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }
  });
  e2e::Streams streams;
  streams.in = fds[0];
  const e2e::Exit e =
      e2e::await(e2e::start({VELTOR_SIM_PATH, "--rt", "--stop-at", "1.5",
                             "--console", "/dev/null"},
                            streams),
                 30);
  stop = true;
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(e.status, 0);
  // Paced: 1.5 s of virtual time take 1.5 s of wall time, flood or not.
  EXPECT_GE(e.seconds, 1.4);
}

TEST(Output, AnUnwritableOutputFileIsAnError) {
  const std::vector<std::vector<std::string>> outputs = {
      {"--vcd", "/dev/full", "--console", "/dev/null"},
      {"--console", "/dev/full"}};
  for (const auto& output : outputs) {
    std::vector<std::string> args = {VELTOR_SIM_PATH, "--no-rt", "--stop-at",
                                     "1"};
    args.insert(args.end(), output.begin(), output.end());
    const e2e::Run r = e2e::run(args, 30);
    EXPECT_EQ(r.exit.status, 1) << output[0];
    EXPECT_TRUE(contains(r.err, "/dev/full")) << r.err;
  }
}

struct Refusal {
  std::vector<std::string> args;
  const char* says;
};

TEST(CommandLine, SimulatorRefusesWhatItCannotUse) {
  TempFile input;
  TempFile plain;
  char dir[] = "/tmp/veltor-dir-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::vector<Refusal> cases = {
    {{"--input", dir}, "directory"},
    {{"--input", std::string(dir) + "/missing"}, "cannot open"},
    {{"--input", input.path(), "--vcd", input.path()}, "also the input"},
    {{"--input", input.path(), "--console", input.path()}, "also the input"},
    {{"--stop-at", "-1"}, "--stop-at"},
    {{"--stop-at", "1e3"}, "--stop-at"},
    {{"--stop-at=abc"}, "--stop-at"},
    {{"--stop-at"}, "needs a value"},
    {{"--rt=1"}, "takes no value"},
    {{"--bogus"}, "unknown option"},
    {{"extra"}, "unexpected"},
#if COM_LINK_MODE == 1
    {{"--uart0", "serial"}, "unknown attachment"},
    {{"--uart0", "tcp:65536"}, "tcp:PORT"},
    {{"--uart0", "tcp:-1"}, "tcp:PORT"},
    {{"--uart0", "pty:" + plain.path()}, "not a symbolic link"},
#else
    {{"--uart0", "pty"}, "development mode"},
#endif
  };
  for (const Refusal& c : cases) {
    std::vector<std::string> argv{VELTOR_SIM_PATH, "--no-rt", "--stop-at=0.1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const e2e::Run r = e2e::run(argv, 30);
    EXPECT_EQ(r.exit.status, 2) << c.args[0] << " " << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << c.says << ": " << r.err;
  }
  struct stat st {};
  ASSERT_EQ(::stat(plain.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "a refused link replaced a file";
  EXPECT_EQ(input.read(), "");
  ::rmdir(dir);
}

// Inputs that are not regular files: an image or a program is refused
// with the reason before a byte is read, and nothing waits for a FIFO's
// writer (the link's input reads a FIFO as a stream: without a writer, it
// has ended).
TEST(CommandLine, InputsThatAreNotFilesAreRefusedWithoutWaiting) {
  char dir[] = "/tmp/veltor-dir-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Refusal> cases = {
      {{"--image", "/dev/zero"}, "/dev/zero: a character device"},
      {{"--image", fifo}, "a FIFO, not a regular file"},
      {{"--image", dir}, "a directory, not a regular file"},
      {{"--program", "/dev/zero"}, "/dev/zero: a character device"},
      {{"--program", fifo}, "a FIFO, not a regular file"},
      {{"--program", dir}, "a directory, not a regular file"},
  };
  for (const Refusal& c : cases) {
    std::vector<std::string> argv{VELTOR_SIM_PATH, "--no-rt", "--stop-at=0.1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const e2e::Run r = e2e::run(argv, 30);
    EXPECT_EQ(r.exit.status, 2)
        << c.args[0] << " " << c.args[1] << " " << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << c.says << ": " << r.err;
    // Nothing of /dev/zero was read into memory.
    EXPECT_LT(r.exit.maxRssKb, 48L * 1024) << c.args[0] << " " << c.args[1];
  }
  const e2e::Run input = e2e::run(
      {VELTOR_SIM_PATH, "--no-rt", "--stop-at=0.1", "--input", fifo}, 30);
  EXPECT_EQ(input.exit.status, 0) << input.err;
  ::unlink(fifo.c_str());
  ::rmdir(dir);
}

struct Program {
  const char* path;
  const char* name;
  std::vector<std::string> bad;  // a value the program must refuse
};

TEST(CommandLine, EveryProgramHasOneStyle) {
  const Program programs[] = {
      {VELTOR_SIM_PATH, "veltor", {"--stop-at", "x"}},
      {VELTOR_MASTER_PATH, "veltor-master", {"--timeout", "0"}},
      {VELTOR_BENCH_PATH, "veltor-bench", {"--only", "no-such-scenario"}},
      {VELTOR_SOAK_PATH, "veltor-soak", {"--hours", "1", "--seed", "-1"}},
      {VELTOR_SOAK_PATH,
       "veltor-soak",
       {"--hours", "1", "--seed", "18446744073709551616"}},
  };
  for (const Program& p : programs) {
    const e2e::Run help = e2e::run({p.path, "--help"}, 30);
    EXPECT_EQ(help.exit.status, 0) << p.name;
    EXPECT_TRUE(contains(help.out, "exit status") ||
                contains(help.out, "Exit status"))
        << p.name << ": " << help.out;
    EXPECT_EQ(help.err, "") << p.name;

    const e2e::Run version = e2e::run({p.path, "--version"}, 30);
    EXPECT_EQ(version.exit.status, 0) << p.name;
    EXPECT_EQ(version.out.rfind(std::string(p.name) + " ", 0), 0u)
        << version.out;

    const e2e::Run unknown = e2e::run({p.path, "--no-such-option"}, 30);
    EXPECT_EQ(unknown.exit.status, 2) << p.name;
    EXPECT_TRUE(contains(unknown.err, "unknown option")) << unknown.err;

    std::vector<std::string> argv{p.path};
    argv.insert(argv.end(), p.bad.begin(), p.bad.end());
    const e2e::Run bad = e2e::run(argv, 30);
    EXPECT_EQ(bad.exit.status, 2) << p.name << " " << p.bad.back();
    EXPECT_TRUE(contains(bad.err, p.name)) << bad.err;
  }
}

}  // namespace
