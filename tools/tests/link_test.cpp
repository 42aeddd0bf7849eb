// The master end to end: over a pseudo-terminal pair and over a TCP socket
// to a fake controller, run in-process and as the veltor-master program.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "fake_slave.h"
#include "master_lib.h"

extern char** environ;

namespace master {
namespace {

using testing::Answer;
using testing::Controller;
using testing::FakeSlave;
using testing::Handler;

enum class Transport { kPty, kTcp };

void PrintTo(Transport transport, std::ostream* os) {
  *os << (transport == Transport::kPty ? "pty" : "tcp");
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Answers the two exchanges of the link's reference exchange table and
// nothing else.
Answer WorkedExamples(const std::string& request) {
  Answer answer;
  if (request == ":010300030001B8\r\n") answer.bytes = ":0103010576\r\n";
  if (request == ":010600000118\r\n") answer.bytes = ":010601000117\r\n";
  return answer;
}

Answer Silent(const std::string&) { return Answer(); }

class MasterTest : public ::testing::TestWithParam<Transport> {
 protected:
  void StartSlave(Handler handler) {
    const bool ok = GetParam() == Transport::kPty
                        ? FakeSlave::OnPty(std::move(handler), &slave_)
                        : FakeSlave::OnTcp(std::move(handler), &slave_);
    ASSERT_TRUE(ok) << "cannot set up the fake controller";
  }

  std::vector<std::string> Line() const {
    if (GetParam() == Transport::kPty) return {"--port", slave_.path()};
    return {"--tcp", slave_.address()};
  }

  Outcome Master(std::vector<std::string> args) {
    std::vector<std::string> full = Line();
    full.insert(full.end(), args.begin(), args.end());
    std::ostringstream out;
    std::ostringstream err;
    Outcome run;
    run.status = RunMaster(full, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
  }

  FakeSlave slave_;
};

TEST_P(MasterTest, ReadsTheLineRegister) {
  StartSlave(WorkedExamples);
  const Outcome run = Master({"read", "line"});
  EXPECT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(run.out, "5\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(slave_.requests(), std::vector<std::string>{":010300030001B8\r\n"});
}

TEST_P(MasterTest, WritesTheStartRegister) {
  StartSlave(WorkedExamples);
  const Outcome run = Master({"start"});
  EXPECT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(run.out, "ok\n");
  EXPECT_EQ(slave_.requests(), std::vector<std::string>{":010600000118\r\n"});
}

TEST_P(MasterTest, StartCarriesTheGivenValue) {
  StartSlave(Controller([](unsigned) { return 0u; }));
  const Outcome run = Master({"start", "--value", "171"});
  EXPECT_EQ(run.status, kExitOk) << run.err;
  ASSERT_EQ(slave_.requests().size(), 1u);
  EXPECT_EQ(slave_.requests()[0].substr(0, 11), ":01060000AB");
}

TEST_P(MasterTest, NamedRegistersAndValuesAsUnsignedBytes) {
  // X, Y, Z and line answer 0xFE, 0x2C, 0x00 and 0xFF.
  StartSlave(Controller([](unsigned reg) {
    const unsigned values[] = {0xFE, 0x2C, 0x00, 0xFF};
    return reg < 4 ? values[reg] : 0x11u;
  }));
  const std::pair<const char*, const char*> cases[] = {{"x", "254\n"},
                                                       {"y", "44\n"},
                                                       {"z", "0\n"},
                                                       {"line", "255\n"},
                                                       {"4", "17\n"}};
  for (const auto& c : cases) {
    const Outcome run = Master({"read", c.first});
    EXPECT_EQ(run.status, kExitOk) << c.first << ": " << run.err;
    EXPECT_EQ(run.out, c.second) << c.first;
  }
  const std::vector<std::string> requests = slave_.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (unsigned reg = 0; reg < 5; ++reg) {
    EXPECT_EQ(requests[reg].substr(7, 2), "0" + std::to_string(reg));
  }
}

TEST_P(MasterTest, SkipsWhatComesBeforeTheReply) {
  StartSlave([](const std::string& request) {
    Answer answer = WorkedExamples(request);
    // Stray bytes, a line of text and a started but unfinished frame.
    answer.bytes = std::string("\0\xFFnoise 12\r\n:01\r", 16) + answer.bytes;
    return answer;
  });
  const Outcome run = Master({"read", "line"});
  EXPECT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(run.out, "5\n");
}

TEST_P(MasterTest, WatchPrintsTheLineAsItAdvances) {
  // The line advances every second read of it; X follows it, Y and Z stay.
  // State the slave thread uses is shared with it, so that it outlives the
  // test body whenever the thread ends.
  const auto line_reads = std::make_shared<std::atomic<unsigned>>(0);
  StartSlave(Controller([line_reads](unsigned reg) -> unsigned {
    if (reg == 3) return (*line_reads)++ / 2;
    if (reg == 0) return *line_reads == 0 ? 0 : (*line_reads - 1) / 2;
    return reg == 1 ? 7 : 9;
  }));
  const Outcome run = Master({"watch", "--interval", "0", "--count", "5"});
  EXPECT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(run.out,
            "line=0 x=0 y=7 z=9\n"
            "line=1 x=1 y=7 z=9\n"
            "line=2 x=2 y=7 z=9\n");
  EXPECT_EQ(line_reads->load(), 5u);
  EXPECT_EQ(slave_.requests().size(), 20u);
}

TEST_P(MasterTest, SilentControllerTimesOut) {
  StartSlave(Silent);
  const Outcome run = Master({"--timeout", "200", "read", "line"});
  EXPECT_EQ(run.status, kExitTimeout);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("no reply"), std::string::npos) << run.err;
}

TEST_P(MasterTest, WatchStopsAtTheFirstMissingReply) {
  const auto answered = std::make_shared<std::atomic<int>>(0);
  const Handler controller = Controller([](unsigned) { return 3u; });
  StartSlave([answered, controller](const std::string& request) {
    return (*answered)++ < 4 ? controller(request) : Answer();
  });
  const Outcome run =
      Master({"watch", "--interval", "0", "--timeout", "200", "--count", "3"});
  EXPECT_EQ(run.status, kExitTimeout);
  EXPECT_EQ(run.out, "line=3 x=3 y=3 z=3\n");
}

// A late controller: each reply starts 10 ms after its request, about a
// request's own time on a 9600 bit/s line.
Answer LateController(const std::string& request) {
  Answer answer =
      Controller([](unsigned reg) { return reg == 3 ? 7u : 255u; })(request);
  answer.delay_ms = 10;
  return answer;
}

TEST_P(MasterTest, AfterATimeOutTheNextReadIsNeverTheLateReply) {
  StartSlave(LateController);
  const Outcome late = Master({"--timeout", "2", "read", "200"});
  ASSERT_EQ(late.status, kExitTimeout) << late.err;
  // The reply to register 200 (255) is still to come; the next command must
  // print the line (7) or fail, never take that reply for its own.
  const Outcome next = Master({"--timeout", "1000", "read", "line"});
  EXPECT_NE(next.out, "255\n");
  if (next.status == kExitOk) {
    EXPECT_EQ(next.out, "7\n");
  } else {
    EXPECT_EQ(next.out, "");
  }
}

TEST_P(MasterTest, WatchCsvHasAHeaderAndOneStampedLinePerPoll) {
  const auto polls = std::make_shared<std::atomic<unsigned>>(0);
  const Handler controller = Controller([polls](unsigned reg) {
    if (reg == 3) return (*polls)++;  // the line moves on every poll
    return reg + 10;
  });
  StartSlave(controller);
  const Outcome run = Master({"watch", "--csv", "--interval=0", "--count=3"});
  ASSERT_EQ(run.status, kExitOk) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "t,line,x,y,z");
  double previous = -1;
  for (unsigned n = 0; n < 3; ++n) {
    ASSERT_TRUE(std::getline(lines, line)) << run.out;
    double t = -1;
    unsigned l = 0;
    unsigned x = 0;
    unsigned y = 0;
    unsigned z = 0;
    char tail = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%u,%u,%u,%u%c", &t, &l, &x, &y, &z,
                          &tail),
              5)
        << line;
    if (n == 0) {
      EXPECT_EQ(line.substr(0, 6), "0.000,") << line;  // the first poll's
    }
    EXPECT_GE(t, previous);
    EXPECT_EQ(l, n);
    EXPECT_EQ(x, 10u);
    EXPECT_EQ(y, 11u);
    EXPECT_EQ(z, 12u);
    previous = t;
  }
  EXPECT_FALSE(std::getline(lines, line)) << run.out;
}

struct BadReplyCase {
  const char* name;
  std::vector<std::string> command;
  std::string reply;
  const char* reason;  // appears in the error message
};

TEST_P(MasterTest, BadRepliesAreReportedWithTheirOwnStatus) {
  const BadReplyCase cases[] = {
      {"bad LRC", {"read", "line"}, ":0103010577\r\n", "LRC"},
      {"byte-wise LRC", {"read", "line"}, ":01030105F6\r\n", "LRC"},
      {"write reply to a read",
       {"read", "line"},
       BuildFrame("01060105"),
       "function"},
      {"long read reply",
       {"read", "line"},
       BuildFrame("0103010500"),
       "characters"},
      {"read reply to a write", {"start"}, ":0103010576\r\n", "function"},
      {"other register", {"start"}, BuildFrame("0106010101"), "register"},
      {"other address", {"start"}, BuildFrame("0206010001"), "address"},
      {"no CR LF", {"read", "line"}, ":" + std::string(600, '0'), "CR LF"},
  };
  // The fake answers every request with the reply of the current case.
  struct Current {
    std::mutex mutex;
    std::string reply;
  };
  const auto current = std::make_shared<Current>();
  StartSlave([current](const std::string&) {
    std::lock_guard<std::mutex> lock(current->mutex);
    Answer answer;
    answer.bytes = current->reply;
    return answer;
  });
  for (const BadReplyCase& c : cases) {
    {
      std::lock_guard<std::mutex> lock(current->mutex);
      current->reply = c.reply;
    }
    const Outcome run = Master(c.command);
    EXPECT_EQ(run.status, kExitBadReply) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_NE(run.err.find(c.reason), std::string::npos)
        << c.name << ": " << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Line, MasterTest,
                         ::testing::Values(Transport::kPty, Transport::kTcp),
                         [](const ::testing::TestParamInfo<Transport>& tpi) {
                           return tpi.param == Transport::kPty ? "Pty" : "Tcp";
                         });

TEST(MasterTcpTest, ConnectionClosedWithoutReplyIsALineError) {
  FakeSlave slave;
  ASSERT_TRUE(FakeSlave::OnTcp(
      [](const std::string&) {
        Answer answer;
        answer.hang_up = true;
        return answer;
      },
      &slave));
  std::ostringstream out;
  std::ostringstream err;
  const int status =
      RunMaster({"--tcp", slave.address(), "read", "x"}, out, err);
  EXPECT_EQ(status, kExitLineError) << err.str();
  EXPECT_NE(err.str().find("closed"), std::string::npos) << err.str();
}

// A slave that never stops sending: well-formed read replies back to back,
// from the moment the master connects until the test ends.
class Flooder {
 public:
  explicit Flooder(Transport transport) : transport_(transport) {
    if (transport == Transport::kPty) {
      fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      char name[128];
      if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0 ||
          ptsname_r(fd_, name, sizeof name) != 0) {
        return;
      }
      // Keeps the terminal up until the master opens it.
      keep_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      line_ = {"--port", name};
    } else {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (fd_ < 0 ||
          bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          listen(fd_, 4) != 0 ||
          getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;
      }
      line_ = {"--tcp", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Flooder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (keep_ >= 0) close(keep_);
    if (fd_ >= 0) close(fd_);
  }
  const std::vector<std::string>& line() const { return line_; }

 private:
  void Run() {
    int out = fd_;
    if (transport_ == Transport::kTcp) {
      pollfd p{fd_, POLLIN, 0};
      while (!stop_ && poll(&p, 1, 10) == 0) {
      }
      if (stop_) return;
      out = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (out < 0) return;
    } else {
      fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    const std::string frame = ":0103010576\r\n";
    while (!stop_) {
      pollfd p{out, POLLOUT, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const ssize_t n =
          transport_ == Transport::kTcp
              ? send(out, frame.data(), frame.size(), MSG_NOSIGNAL)
              : write(out, frame.data(), frame.size());
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      // Drain what the master sends so that it never blocks on writing.
      char sink[256];
      while (read(out, sink, sizeof sink) > 0) {
      }
    }
    if (out != fd_) close(out);
  }

  Transport transport_;
  int fd_ = -1;
  int keep_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<std::string> line_;
  std::thread thread_;
};

class MasterFloodTest : public ::testing::TestWithParam<Transport> {};

TEST_P(MasterFloodTest, ASlaveThatNeverStopsSendingEndsInATimeOut) {
  Flooder flooder(GetParam());
  ASSERT_FALSE(flooder.line().empty());
  std::vector<std::string> args = flooder.line();
  for (const char* a : {"--timeout", "300", "read", "line"}) args.push_back(a);
  std::ostringstream out;
  std::ostringstream err;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const int status = RunMaster(args, out, err);
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  EXPECT_EQ(status, kExitTimeout) << err.str();
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(err.str().find("quiet"), std::string::npos) << err.str();
  // The time-out bounds the whole run; the margin is for a loaded machine.
  EXPECT_LT(seconds, 0.3 + 2.0);
}

INSTANTIATE_TEST_SUITE_P(Line, MasterFloodTest,
                         ::testing::Values(Transport::kPty, Transport::kTcp),
                         [](const ::testing::TestParamInfo<Transport>& tpi) {
                           return tpi.param == Transport::kPty ? "Pty" : "Tcp";
                         });

TEST(MasterLineTest, NothingListeningIsALineError) {
  // Take a free port, then close it so that nothing listens there.
  std::string address;
  {
    FakeSlave slave;
    ASSERT_TRUE(FakeSlave::OnTcp(Silent, &slave));
    address = slave.address();
  }
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunMaster({"--tcp", address, "start"}, out, err), kExitLineError);
  EXPECT_NE(err.str().find("cannot connect"), std::string::npos) << err.str();
}

TEST(MasterLineTest, MissingDeviceIsALineError) {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunMaster({"--port", "/nonexistent/tty", "start"}, out, err),
            kExitLineError);
  EXPECT_NE(err.str().find("/nonexistent/tty"), std::string::npos);
}

TEST(MasterLineTest, DeviceThatIsNotATerminalIsALineError) {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunMaster({"--port", "/dev/null", "start"}, out, err),
            kExitLineError);
  EXPECT_NE(err.str().find("not a serial device"), std::string::npos);
}

TEST(MasterUsageTest, BadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"read", "line"},
      {"--port", "/dev/null", "--tcp", "5020", "read", "line"},
      {"--tcp", "5020"},
      {"--tcp", "5020", "read"},
      {"--tcp", "5020", "read", "w"},
      {"--tcp", "5020", "read", "256"},
      {"--tcp", "5020", "read", "x", "y"},
      {"--tcp", "5020", "stop"},
      {"--tcp", "5020", "start", "now"},
      {"--tcp", "5020", "start", "--value", "256"},
      {"--tcp", "5020", "read", "x", "--value", "1"},
      {"--tcp", "5020", "start", "--count", "2"},
      {"--tcp", "5020", "watch", "--interval", "-1"},
      {"--tcp", "5020", "watch", "--count", "0"},
      {"--tcp", "5020", "--timeout", "0", "start"},
      {"--tcp", "5020", "--timeout"},
      {"--tcp", "host:", "start"},
      {"--tcp", "host:70000", "start"},
      {"--speed", "9600", "--tcp", "5020", "start"},
  };
  for (const auto& args : cases) {
    std::ostringstream out;
    std::ostringstream err;
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(RunMaster(args, out, err), kExitUsage) << line;
    EXPECT_EQ(out.str(), "") << line;
    EXPECT_NE(err.str().find("--help"), std::string::npos) << line;
  }
}

// Every refusal reads "veltor-master: reason" in one style, words quoted
// with single quotes, and a mistyped command, register or option names the
// one most likely meant.
TEST(MasterUsageTest, MistypedWordsNameTheOneMeant) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--tcp", "5020", "raed", "line"},
       "unknown command 'raed'; did you mean 'read'?"},
      {{"--tcp", "5020", "strat"},
       "unknown command 'strat'; did you mean 'start'?"},
      {{"--tcp", "5020", "stop"}, "unknown command 'stop'\n"},
      {{"--tcp", "5020", "read", "lien"},
       "unknown register 'lien' (x, y, z, line or 0-255); did you mean "
       "'line'?"},
      {{"--tcp", "5020", "--timout", "5", "start"},
       "unknown option '--timout'; did you mean '--timeout'?"},
      {{"--tcp", "5020", "start", "now"}, "start takes no argument 'now'"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunMaster(c.args, out, err), kExitUsage) << c.says;
    EXPECT_EQ(err.str().rfind("veltor-master: ", 0), 0u) << err.str();
    EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find('"'), std::string::npos) << err.str();
  }
}

// Runs the veltor-master program itself.
Outcome Program(const std::vector<std::string>& args) {
  Outcome run;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> all = {VELTOR_MASTER_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, VELTOR_MASTER_PATH, &actions, nullptr,
                                  argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_pipes = 2;
  while (spawned == 0 && open_pipes > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[512];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wstatus = 0;
  if (spawned == 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
    run.status = WEXITSTATUS(wstatus);
  }
  return run;
}

TEST(MasterProgramTest, HelpShowsAnExampleRun) {
  const Outcome run = Program({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, UsageText());
  EXPECT_NE(run.out.find("veltor --uart0 pty"), std::string::npos);
  EXPECT_NE(run.out.find("--port /dev/pts/5 watch"), std::string::npos);
  EXPECT_NE(run.out.find("--tcp 127.0.0.1:5020 read line"), std::string::npos);
  EXPECT_NE(run.out.find("low\n8 bits"), std::string::npos);
}

TEST(MasterProgramTest, VersionGoesToStandardOutput) {
  const Outcome run = Program({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("veltor-master ", 0), 0u) << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(MasterProgramTest, OptionValuesMayFollowAnEqualsSign) {
  FakeSlave slave;
  ASSERT_TRUE(FakeSlave::OnPty(WorkedExamples, &slave));
  const Outcome run =
      Program({"--port=" + slave.path(), "--timeout=500", "read", "line"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "5\n");
}

TEST(MasterProgramTest, ReadsOverAPseudoTerminal) {
  FakeSlave slave;
  ASSERT_TRUE(FakeSlave::OnPty(WorkedExamples, &slave));
  const Outcome run = Program({"--port", slave.path(), "read", "line"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "5\n");
}

TEST(MasterProgramTest, SilentControllerEndsWithTheTimeoutStatus) {
  FakeSlave slave;
  ASSERT_TRUE(FakeSlave::OnTcp(Silent, &slave));
  const Outcome run =
      Program({"--tcp", slave.address(), "--timeout", "200", "start"});
  EXPECT_EQ(run.status, kExitTimeout);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("no reply"), std::string::npos) << run.err;
}

TEST(MasterProgramTest, BadCommandLineEndsWithTheUsageStatus) {
  const Outcome run = Program({"read", "line"});
  EXPECT_EQ(run.status, kExitUsage);
  EXPECT_NE(run.err.find("exactly one of --port and --tcp"), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace master
