// gdb-multiarch in batch mode against the server and the fake board.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_board.h"

namespace gdbtest {
namespace {

struct GdbRun {
  int status = -1;
  std::string output;
};

// Runs gdb with these commands and collects what it prints.
GdbRun runGdb(const std::vector<std::string>& commands) {
  std::vector<std::string> args = {VELTOR_GDB_MULTIARCH, "-nx", "-batch"};
  for (const std::string& c : commands) {
    args.push_back("-ex");
    args.push_back(c);
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  GdbRun run;
  if (pipe(out) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(GdbSession, RegistersMemoryBreakpointAndDetach) {
  FakeCpu cpu;
  GdbRun run = runGdb({
      "target remote 127.0.0.1:" + std::to_string(cpu.port()),
      "info registers",
      "print/x $msp",
      "x/4xw 0x20000000",
      "set *(int*)0x20000004 = 0x12345678",
      "x/2xw 0x20000000",
      "break *0x140",
      "continue",
      "print/x $pc",
      "detach",
  });
  const std::string& out = run.output;
  EXPECT_EQ(run.status, 0) << out;
  const char* expected[] = {
      "r0             0x12345678",
      "pc             0x100",
      "$1 = 0x20000100",
      "0x20000000:\t0x03020100\t0x07060504\t0x0b0a0908\t0x0f0e0d0c",
      "0x20000000:\t0x03020100\t0x12345678",
      "Breakpoint 1 at 0x140",
      "Breakpoint 1, 0x00000140 in ?? ()",
      "$2 = 0x140",
      "detached",
  };
  for (const char* line : expected) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(cpu.detaches(), 1);
  // gdb took its breakpoint out when the CPU stopped there.
  auto seen = cpu.observed();
  ASSERT_GE(seen.size(), 2u) << out;
  EXPECT_EQ(seen.front(), std::make_pair(std::uint32_t{0x140}, true));
  EXPECT_EQ(seen.back(), std::make_pair(std::uint32_t{0x140}, false));
}

}  // namespace
}  // namespace gdbtest
