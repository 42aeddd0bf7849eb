// The waveform dump of a whole-firmware run: a 3-second run with a start
// request, read back with a small VCD reader. The run happens in a child
// process (the simulator runs the firmware once per process); the child
// writes the dump and the console to files.
#include "sim/out/vcd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_run.h"
#include "sim/core/board.h"
#include "sim/core/sim.h"
#include "sim/host/cpu.h"
#include "sim/models/uart.h"
#include "sim/out/timeline.h"
#include "sim/run/dev_input.h"
#include "sim/run/firmware_view.h"
#include "sim/run/program_file.h"

namespace {

constexpr bool kRealMode = COM_LINK_MODE == 1;
constexpr std::uint64_t kNsPerMs = 1'000'000;
constexpr std::uint64_t kNsPerS = 1'000'000'000;

const char kStart[] = ":010600000118\r\n";
const char kStartReply[] = ":010601000117\r\n";

// ---- A small VCD reader -----------------------------------------------------

struct Change {
  std::uint64_t ns;
  std::uint32_t value;
};

struct RealChange {
  std::uint64_t ns;
  double value;
};

struct Wave {
  std::string error;  // empty when the file reads as a VCD
  std::string timescale;
  std::map<std::string, int> widths;             // name -> bits
  std::map<std::string, std::uint32_t> initial;  // $dumpvars
  // Changes after the initial values, in time order.
  std::map<std::string, std::vector<Change>> changes;
  // The same for real-valued signals.
  std::map<std::string, double> initialReal;
  std::map<std::string, std::vector<RealChange>> realChanges;
  std::uint64_t lastStamp = 0;

  // The level of `name` at `ns`.
  std::uint32_t at(const std::string& name, std::uint64_t ns) const {
    std::uint32_t v = initial.at(name);
    auto it = changes.find(name);
    if (it == changes.end()) return v;
    for (const Change& c : it->second) {
      if (c.ns > ns) break;
      v = c.value;
    }
    return v;
  }
  std::vector<Change> of(const std::string& name) const {
    auto it = changes.find(name);
    return it == changes.end() ? std::vector<Change>{} : it->second;
  }
  std::vector<RealChange> ofReal(const std::string& name) const {
    auto it = realChanges.find(name);
    return it == realChanges.end() ? std::vector<RealChange>{} : it->second;
  }
};

Wave readVcd(const std::string& text) {
  Wave w;
  std::istringstream in(text);
  std::map<std::string, std::string> names;  // id -> name
  std::string tok;
  bool definitions = true;
  bool dumpvars = false;
  bool stamped = false;
  std::uint64_t now = 0;
  auto fail = [&w](const std::string& why) {
    if (w.error.empty()) w.error = why;
  };
  auto skipToEnd = [&in]() {
    std::string t;
    while (in >> t && t != "$end") {
    }
  };
  auto record = [&](const std::string& id, std::uint32_t value) {
    auto n = names.find(id);
    if (n == names.end()) return fail("value for unknown id " + id);
    if (!stamped) return fail("value before the first time stamp");
    if (dumpvars) {
      w.initial[n->second] = value;
    } else if (w.initial.count(n->second) == 0) {
      fail("no initial value for " + n->second);
    } else {
      w.changes[n->second].push_back({now, value});
    }
  };
  auto recordReal = [&](const std::string& id, double value) {
    auto n = names.find(id);
    if (n == names.end()) return fail("value for unknown id " + id);
    if (!stamped) return fail("value before the first time stamp");
    if (dumpvars) {
      w.initialReal[n->second] = value;
    } else if (w.initialReal.count(n->second) == 0) {
      fail("no initial value for " + n->second);
    } else {
      w.realChanges[n->second].push_back({now, value});
    }
  };
  while (in >> tok) {
    if (definitions) {
      if (tok == "$var") {
        std::string type;
        std::string width;
        std::string id;
        std::string name;
        in >> type >> width >> id >> name;
        names[id] = name;
        w.widths[name] = std::stoi(width);
        skipToEnd();
      } else if (tok == "$timescale") {
        std::string t;
        while (in >> t && t != "$end") {
          w.timescale += (w.timescale.empty() ? "" : " ") + t;
        }
      } else if (tok == "$enddefinitions") {
        skipToEnd();
        definitions = false;
      } else if (tok[0] == '$' && tok != "$end") {
        skipToEnd();
      }
      continue;
    }
    if (tok[0] == '#') {
      const std::uint64_t t = std::stoull(tok.substr(1));
      if (stamped && t <= now) fail("time stamp " + tok + " not increasing");
      now = t;
      stamped = true;
      w.lastStamp = t;
    } else if (tok == "$dumpvars") {
      dumpvars = true;
    } else if (tok == "$end") {
      dumpvars = false;
    } else if (tok[0] == 'b') {
      std::string id;
      in >> id;
      record(id, static_cast<std::uint32_t>(std::stoul(tok.substr(1), 0, 2)));
    } else if (tok[0] == 'r') {
      std::string id;
      in >> id;
      recordReal(id, std::stod(tok.substr(1)));
    } else if (tok[0] == '0' || tok[0] == '1') {
      record(tok.substr(1), tok[0] == '1' ? 1u : 0u);
    } else {
      fail("unexpected token " + tok);
    }
  }
  if (definitions) fail("no $enddefinitions");
  if (w.initial.size() + w.initialReal.size() != names.size()) {
    fail("$dumpvars misses signals");
  }
  return w;
}

// The characters on a serial line of the wave: 8 data bits, no parity,
// 1 stop bit, `bitNs` a bit, sampled in the middle of each bit.
std::string decodeSerial(const Wave& w, const std::string& line,
                         std::uint64_t bitNs) {
  std::string out;
  std::uint64_t from = 0;
  for (const Change& c : w.of(line)) {
    if (c.ns < from || c.value != 0) continue;  // a start bit's falling edge
    auto sample = [&](int bit) {
      return w.at(line,
                  c.ns + bitNs / 2 + static_cast<std::uint64_t>(bit) * bitNs);
    };
    if (sample(0) != 0 || sample(9) != 1) {
      out += "<framing>";
    } else {
      unsigned byte = 0;
      for (int b = 0; b < 8; ++b) byte |= sample(1 + b) << b;
      out.push_back(static_cast<char>(byte));
    }
    from = c.ns + 9 * bitNs + bitNs / 2;
  }
  return out;
}

// ---- A run in a child process --------------------------------------------

struct Outcome {
  std::string vcd;
  std::string console;
  std::string tasks;  // the translate file of the task numbers
  int end = -1;       // 0 stopped, 1 halted, 2 interrupted
};

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string tempPath(const char* what) {
  return testing::TempDir() + "vcd_test_" + std::to_string(getpid()) + "_" +
         what;
}

Outcome runOnce(double stopAtSeconds, bool withVcd,
                const std::function<void()>& setup) {
  const std::string vcdPath = tempPath("run.vcd");
  const std::string consolePath = tempPath("console.txt");
  child_run::Hooks hooks;
  hooks.stopAtSeconds = stopAtSeconds;
  hooks.prepare = [&](sim::RunOptions& options) {
    sim::setConsoleFd(
        ::open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (withVcd && !sim::openVcd(vcdPath, nullptr)) return false;
    options.afterPowerOn = [withVcd, setup] {
      if (withVcd) sim::startVcd();
      if (withVcd) {
        sim::timeline::begin(sim::timeline::hostTarget(), sim::now());
      }
      setup();
    };
    return true;
  };
  hooks.report = [withVcd](const sim::RunResult& result) {
    sim::flushConsole();
    sim::timeline::end(result.at);
    if (withVcd) sim::finishVcd(result.at);
    return std::string();
  };
  const child_run::Outcome child = child_run::run(hooks);
  Outcome run;
  if (child.ok) {
    run.end = child.result.end == sim::RunEnd::Stopped  ? 0
              : child.result.end == sim::RunEnd::Halted ? 1
                                                        : 2;
  }
  run.vcd = readFile(vcdPath);
  run.tasks = readFile(vcdPath + ".tasks");
  std::remove((vcdPath + ".tasks").c_str());
  std::remove((vcdPath + ".exceptions").c_str());
  run.console = readFile(consolePath);
  std::remove(vcdPath.c_str());
  std::remove(consolePath.c_str());
  return run;
}

sim::Time ms(double v) {
  return static_cast<sim::Time>(v * static_cast<double>(sim::kPicosPerMilli));
}

// The start request reaches the link at 100 ms: through qCommDev in the
// development-mode build, on UART0's receive line in the real-mode build.
void startRequestAt100ms() {
  sim::schedule(ms(100), [] {
    if (kRealMode) {
      for (const char* p = kStart; *p != '\0'; ++p) {
        sim::uart0().injectRx(static_cast<std::uint8_t>(*p));
      }
    } else {
      sim::queueDevInput(kStart);
    }
  });
}

// ---- Tests ---------------------------------------------------------------

class VcdRunTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    run_ = new Outcome(runOnce(3.0, true, startRequestAt100ms));
    wave_ = new Wave(readVcd(run_->vcd));
  }
  static void TearDownTestSuite() {
    delete wave_;
    delete run_;
  }
  static Outcome* run_;
  static Wave* wave_;
};
Outcome* VcdRunTest::run_ = nullptr;
Wave* VcdRunTest::wave_ = nullptr;

TEST_F(VcdRunTest, ReadsAsADumpOfEverySignalFromTimeZero) {
  const Wave& w = *wave_;
  ASSERT_EQ(run_->end, 0);
  ASSERT_EQ(w.error, "");
  EXPECT_EQ(w.timescale, "1 ns");
  const std::map<std::string, int> widths = {
      {"P0_22", 1},       {"PWM1_1", 1},
      {"PWM1_2", 1},      {"PWM1_3", 1},
      {"PWM1_4", 1},      {"PWM1_5", 1},
      {"PWM1_6", 1},      {"UART0_TXD", 1},
      {"UART0_RXD", 1},   {"current_line", 32},
      {"setpoint_x", 64}, {"setpoint_y", 64},
      {"setpoint_z", 64}, {"task", 32},
      {"exception", 32},  {"qControlCommands", 32},
      {"qCommPIC", 32},   {"qCommDev", 32},
      {"UART0Queue", 32}, {"UART1Queue", 32}};
  EXPECT_EQ(w.widths, widths);
  // At reset: the pins pulled up, PWM1 stopped, both lines idle, line 0.
  const std::map<std::string, std::uint32_t> initial = {{"P0_22", 1},
                                                        {"PWM1_1", 0},
                                                        {"PWM1_2", 0},
                                                        {"PWM1_3", 0},
                                                        {"PWM1_4", 0},
                                                        {"PWM1_5", 0},
                                                        {"PWM1_6", 0},
                                                        {"UART0_TXD", 1},
                                                        {"UART0_RXD", 1},
                                                        {"current_line", 0},
                                                        {"task", 0},
                                                        {"exception", 0},
                                                        {"qControlCommands", 0},
                                                        {"qCommPIC", 0},
                                                        {"qCommDev", 0},
                                                        {"UART0Queue", 0},
                                                        {"UART1Queue", 0}};
  EXPECT_EQ(w.initial, initial);
  // No setpoint handed on yet.
  const std::map<std::string, double> initialReal = {
      {"setpoint_x", 0.0}, {"setpoint_y", 0.0}, {"setpoint_z", 0.0}};
  EXPECT_EQ(w.initialReal, initialReal);
  // The dump runs to the end of the run: the stop at 3 s takes effect at
  // the firmware's next instruction boundary the simulator sees.
  EXPECT_GE(w.lastStamp, 3 * kNsPerS);
  EXPECT_LT(w.lastStamp, 3 * kNsPerS + kNsPerMs);
  // PWM1 is not started by the firmware.
  for (int n = 1; n <= 6; ++n) {
    EXPECT_TRUE(w.of("PWM1_" + std::to_string(n)).empty()) << n;
  }
}

// The host CPU's timeline: every task of the firmware runs, named in the
// translate file beside the dump, and the setpoints pass through qCommPIC.
TEST_F(VcdRunTest, TaskSignalNamesEveryTaskAndQueuesFillAndEmpty) {
  std::map<std::uint32_t, std::string> names;
  std::istringstream in(run_->tasks);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    names[static_cast<std::uint32_t>(std::stoul(line.substr(0, space)))] =
        line.substr(space + 1);
  }
  std::set<std::string> seen;
  for (const Change& c : wave_->of("task")) seen.insert(names[c.value]);
  const std::set<std::string> tasks = {"IDLE", "BlinkLed", "Controller",
                                       "NCProcessin", "CommPIC"};
  EXPECT_EQ(seen, tasks);
  EXPECT_EQ(names[0], "(start-up)");
  // PendSV (14) makes the switches; SysTick (15) comes when the kernel has
  // work at a tick.
  std::set<std::uint32_t> exceptions;
  for (const Change& c : wave_->of("exception")) exceptions.insert(c.value);
  EXPECT_TRUE(exceptions.count(14) == 1 && exceptions.count(15) == 1);
  // A setpoint every 200 ms once started: qCommPIC takes each and CommPIC
  // empties it.
  const std::vector<Change> pic = wave_->of("qCommPIC");
  ASSERT_GE(pic.size(), 10u);
  EXPECT_EQ(pic.back().value, 0u);
  EXPECT_GT(pic.front().ns, 100 * kNsPerMs);
}

TEST_F(VcdRunTest, LedTogglesEverySecond) {
  const std::vector<Change> led = wave_->of("P0_22");
  // Set up as an output (low), switched on, then a toggle a second.
  ASSERT_EQ(led.size(), 4u);
  EXPECT_EQ(led[0].value, 0u);
  EXPECT_LT(led[0].ns, 2 * kNsPerMs);
  EXPECT_LT(led[1].ns, 2 * kNsPerMs);
  for (std::size_t i = 1; i < led.size(); ++i) {
    EXPECT_EQ(led[i].value, i % 2) << i;
    if (i >= 2) {
      EXPECT_NEAR(static_cast<double>(led[i].ns - led[i - 1].ns),
                  static_cast<double>(kNsPerS), 1e6)
          << i;
    }
  }
}

TEST_F(VcdRunTest, CurrentLineCountsOncePerPeriodAfterTheStart) {
  const std::vector<Change> line = wave_->of("current_line");
  // The start is taken in the period after 100 ms; then line + 1 each 200
  // ms: 14 periods up to 3 s.
  ASSERT_EQ(line.size(), 14u);
  for (std::size_t i = 0; i < line.size(); ++i) {
    EXPECT_EQ(line[i].value, i + 1) << i;
    if (i > 0) {
      // Sampled each millisecond: one period apart, to the millisecond.
      EXPECT_NEAR(static_cast<double>(line[i].ns - line[i - 1].ns),
                  static_cast<double>(200 * kNsPerMs), 1e6)
          << i;
    }
  }
  EXPECT_GT(line[0].ns, 100 * kNsPerMs);
  EXPECT_LT(line[0].ns, 310 * kNsPerMs);
}

TEST_F(VcdRunTest, SerialLinesCarryTheLinkOfThisBuild) {
  const Wave& w = *wave_;
  if (!kRealMode) {
    // The link reads qCommDev and replies on the console: UART0 is idle.
    EXPECT_TRUE(w.of("UART0_RXD").empty());
    EXPECT_TRUE(w.of("UART0_TXD").empty());
    return;
  }
  // 9600 bit/s as the driver sets UART0 up: divisor 117 at 18 MHz, 104 us
  // a bit.
  constexpr std::uint64_t kBitNs = 104'000;
  EXPECT_EQ(decodeSerial(w, "UART0_RXD", kBitNs), kStart);
  EXPECT_EQ(decodeSerial(w, "UART0_TXD", kBitNs), kStartReply);
  const std::vector<Change> rxd = w.of("UART0_RXD");
  const std::vector<Change> txd = w.of("UART0_TXD");
  ASSERT_FALSE(rxd.empty());
  ASSERT_FALSE(txd.empty());
  // The request from 100 ms, the reply after it, each back to idle.
  EXPECT_EQ(rxd.front().ns, 100 * kNsPerMs);
  EXPECT_GT(txd.front().ns, rxd.back().ns);
  EXPECT_EQ(rxd.back().value, 1u);
  EXPECT_EQ(txd.back().value, 1u);
}

TEST(VcdTest, ConsoleIsTheSameWithAndWithoutTheDump) {
  const Outcome with = runOnce(3.0, true, startRequestAt100ms);
  const Outcome without = runOnce(3.0, false, startRequestAt100ms);
  ASSERT_EQ(with.end, 0);
  ASSERT_EQ(without.end, 0);
  EXPECT_NE(with.console.find("CurrLine 13\n"), std::string::npos);
  EXPECT_EQ(with.console, without.console);
}

// However the run ends, the dump is complete up to that moment.
struct EndCase {
  const char* name;
  int end;
  std::function<void()> action;  // at 1.5 s
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class VcdEndTest : public testing::TestWithParam<EndCase> {};

TEST_P(VcdEndTest, DumpIsWrittenUpToTheEnd) {
  const EndCase& c = GetParam();
  const Outcome run = runOnce(3.0, true, [&c] {
    startRequestAt100ms();
    sim::schedule(ms(1500), [&c] { sim::runAsInterrupt(c.action); });
  });
  ASSERT_EQ(run.end, c.end);
  const Wave w = readVcd(run.vcd);
  ASSERT_EQ(w.error, "");
  EXPECT_GE(w.lastStamp, 1500 * kNsPerMs);
  EXPECT_LT(w.lastStamp, 1510 * kNsPerMs);
  // The LED's toggle at 1 s and lines 0 to 6 are in.
  EXPECT_EQ(w.of("P0_22").size(), 3u);
  EXPECT_EQ(w.at("current_line", w.lastStamp), 7u);
}

// The value of a real-valued signal at `ns`.
double realAt(const Wave& w, const std::string& name, std::uint64_t ns) {
  double v = w.initialReal.at(name);
  for (const RealChange& c : w.ofReal(name)) {
    if (c.ns > ns) break;
    v = c.value;
  }
  return v;
}

TEST(VcdSetpointTest, SetpointsAreTheProgramLinesHandedOnInTurn) {
  // Fractions, a value past the integer range and a tiny one: the dump
  // carries the floats themselves, not the console's whole numbers.
  static sim::Program program;
  program.count = 4;
  program.points[0] = {1.5f, -2.25f, 0.001f};
  program.points[1] = {3e9f, -3e9f, 0.1f};
  program.points[2] = {-7.0f, 123456.789f, 1e-30f};
  program.points[3] = {0.0f, 0.0f, 42.0f};
  const Outcome run = runOnce(2.0, true, [] {
    sim::onSchedulerStart(
        [] { ASSERT_TRUE(sim::loadProgram(sim::firmwareView(), program)); });
    startRequestAt100ms();
  });
  ASSERT_EQ(run.end, 0);
  const Wave w = readVcd(run.vcd);
  ASSERT_EQ(w.error, "");
  const std::vector<Change> lines = w.of("current_line");
  ASSERT_GE(lines.size(), 6u);
  for (const Change& c : lines) {
    const std::size_t handed = c.value - 1;
    const sim::ProgramPoint p = handed < program.count
                                    ? program.points[handed]
                                    : sim::ProgramPoint{0.0f, 0.0f, 0.0f};
    // Changed together with the line, to the float's exact value.
    EXPECT_EQ(static_cast<float>(realAt(w, "setpoint_x", c.ns)), p.x)
        << c.value;
    EXPECT_EQ(static_cast<float>(realAt(w, "setpoint_y", c.ns)), p.y)
        << c.value;
    EXPECT_EQ(static_cast<float>(realAt(w, "setpoint_z", c.ns)), p.z)
        << c.value;
    EXPECT_EQ(realAt(w, "setpoint_x", c.ns - 1),
              c.value == 1
                  ? 0.0
                  : static_cast<double>(handed - 1 < program.count
                                            ? program.points[handed - 1].x
                                            : 0.0f))
        << c.value;
  }
  // The console prints the same setpoints as whole numbers.
  EXPECT_NE(run.console.find("X=1 Y=-2 Z=0\n"), std::string::npos);
  EXPECT_NE(run.console.find("X=2147483647 Y=-2147483648 Z=0\n"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, VcdEndTest,
    testing::Values(EndCase{"halted", 1,
                            [] { sim_firmware_halted("HardFault_Handler"); }},
                    EndCase{"interrupted", 2, [] { sim::requestStop(); }}),
    [](const testing::TestParamInfo<EndCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
