// The same scenarios on both CPUs of the simulated board: the firmware
// built into the test (host-port CPU) and the chip image of the same link
// mode on the emulated Cortex-M3. One table, so the two cannot drift apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firmware_run.h"
#if COM_LINK_MODE == 1
#include "real/wire_pc.h"
#endif
#include "sim/cm3/cm3.h"
#include "sim/core/sim.h"
#include "sim/models/uart.h"
#include "sim/run/dev_input.h"

namespace {

constexpr bool kRealMode = COM_LINK_MODE == 1;
const char kStartRequest[] = ":010600000118\r\n";

enum class Cpu { Host, Image };

struct Row {
  const char* name;
  double stopAtSeconds;
  // Bytes for the PC link from t = 0 (the link's own input path).
  std::string input;
  std::function<void()> setup;
  std::function<void(const harness::Outcome&)> check;
};

std::vector<harness::Line> notes(const harness::Outcome& o) {
  std::vector<harness::Line> out;
  for (const auto& l : o.lines) {
    if (l.note) out.push_back(l);
  }
  return out;
}

void checkBootLines(const harness::Outcome& o) {
  EXPECT_EQ(o.end, "stopped");
  EXPECT_EQ(
      o.console.rfind("nao apague esta linha\nHardware setup completed.\n", 0),
      0u)
      << o.console.substr(0, 80);
}

void watchLed() {
  sim::addSignalObserver(
      [](sim::Time, const std::string& name, std::uint32_t value) {
        if (name == "P0.22") harness::note("led=" + std::to_string(value));
      });
}

void checkLed(const harness::Outcome& o) {
  const auto changes = notes(o);
  // Made an output (low), on at the scheduler start, then one toggle a
  // second.
  ASSERT_EQ(changes.size(), 6u);
  EXPECT_EQ(changes[0].text, "led=0");
  EXPECT_LT(changes[1].ms, 10.0);
  for (std::size_t i = 1; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].text, i % 2 == 1 ? "led=1" : "led=0") << i;
    if (i >= 2) {
      EXPECT_NEAR(changes[i].ms - changes[i - 1].ms, 1000.0, 0.1) << i;
    }
  }
}

void checkStart(const harness::Outcome& o) {
  // In development mode the reply ends with a lone CR, so the line after
  // it starts with one.
  std::vector<harness::Line> started;
  for (const auto& l : o.lines) {
    if (!l.note && l.text.find("starting trajectory") != std::string::npos) {
      started.push_back(l);
    }
  }
  ASSERT_EQ(started.size(), 1u);
  // Taken at the controller's first 200 ms period after the request.
  EXPECT_LT(started[0].ms, 250.0);
  const auto lines = harness::linesStartingWith(o, "CurrLine ");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text, "CurrLine 0");
  EXPECT_GE(lines[0].ms, started[0].ms);
}

void checkPace(const harness::Outcome& o) {
  const auto lines = harness::linesStartingWith(o, "CurrLine ");
  ASSERT_GE(lines.size(), 10u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text, "CurrLine " + std::to_string(i));
    EXPECT_NEAR(lines[i].ms - lines[i - 1].ms, 200.0, 1.0) << i;
  }
}

void checkEnd(const harness::Outcome& o) {
  const auto lines = harness::linesStartingWith(o, "CurrLine ");
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines.back().text, "CurrLine 49");
  // Nothing more after the last line's setpoint.
  EXPECT_LT(lines.back().ms, 11000.0);
}

void raiseUnhandledInterrupt() {
  // At 500 ms something enables TIMER1's interrupt, which has no handler
  // of its own, and raises it.
  harness::at(500, [] {
    harness::note("raise");
    const std::uint32_t timer1 = 1u << 2;
    if (sim::cm3::Cpu* cpu = sim::cm3::activeCpu()) {
      // As a debugger writes it, through the CPU's view of memory.
      cpu->writeMemory(0xE000E100,
                       reinterpret_cast<const std::uint8_t*>(&timer1), 4);
    } else {
      sim::busWrite(0xE000E100, timer1, 4);  // ISER0
    }
    sim::pulseIrq(2);
  });
}

void checkFault(const harness::Outcome& o) {
  EXPECT_EQ(o.end, "halted");
  EXPECT_EQ(o.haltedIn, "IntDefaultHandler");
  for (const auto& l : o.lines) {
    EXPECT_LT(l.ms, 501.0) << l.text;  // nothing runs after the fault
  }
}

#if COM_LINK_MODE == 1
// The PC's worked examples on UART0's wire: the start write acknowledged,
// and a read of the line register a second later finding line 5.
void workedExamples() {
  wire::listen();
  wire::sendAt(10, kStartRequest);
  wire::sendAt(1040, ":010300030001B8\r\n");
}

void checkWorkedExamples(const harness::Outcome& o) {
  const auto frames = wire::frameTexts(o);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], ":010601000117\r\n");
  EXPECT_EQ(frames[1], ":0103010576\r\n");
}
#endif

const Row kRows[] = {
    {"BootLines", 0.5, "", nullptr, checkBootLines},
    {"LedPeriod", 4.5, "", watchLed, checkLed},
    {"Start", 1.0, kStartRequest, nullptr, checkStart},
    {"LinePace", 3.0, kStartRequest, nullptr, checkPace},
    {"EndOfProgram", 12.0, kStartRequest, nullptr, checkEnd},
    {"FaultStopsTheRun", 2.0, "", raiseUnhandledInterrupt, checkFault},
#if COM_LINK_MODE == 1
    {"WorkedExamplesOnTheWire", 1.2, "", workedExamples, checkWorkedExamples},
#endif
};

std::string imagePath() { return kRealMode ? VELTOR_IMAGE_REAL : VELTOR_IMAGE; }

class BothCpus : public testing::TestWithParam<std::tuple<std::size_t, Cpu>> {};

TEST_P(BothCpus, Scenario) {
  const Row& row = kRows[std::get<0>(GetParam())];
  const Cpu cpu = std::get<1>(GetParam());
  harness::Scenario s;
  s.stopAtSeconds = row.stopAtSeconds;
  if (cpu == Cpu::Image) s.image = imagePath();
  const std::string input = row.input;
  const auto setup = row.setup;
  s.setup = [input, setup] {
    if (!input.empty() && kRealMode) {
      // Onto UART0's wire once the link has set the port up.
      harness::at(10, [input] {
        for (char c : input) {
          sim::uart0().injectRx(static_cast<std::uint8_t>(c));
        }
      });
    } else if (!input.empty()) {
      sim::schedule(10 * sim::kPicosPerMilli,
                    [input] { sim::queueDevInput(input); });
    }
    if (setup) setup();
  };
  const harness::Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  row.check(o);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BothCpus,
    testing::Combine(testing::Range<std::size_t>(0, std::size(kRows)),
                     testing::Values(Cpu::Host, Cpu::Image)),
    [](const testing::TestParamInfo<BothCpus::ParamType>& p) {
      return std::string(kRows[std::get<0>(p.param)].name) +
             (std::get<1>(p.param) == Cpu::Host ? "_HostCpu" : "_EmulatedCm3");
    });

}  // namespace
