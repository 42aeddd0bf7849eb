// The trajectory controller in the running firmware: commands on
// qControlCommands, one setpoint per 200-tick period, in virtual time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "controlador_trajetoria.h"
#include "firmware_run.h"
#include "interpretador_comando.h"
#include "main.h"
#include "modbus.h"
#include "quillet.h"
#include "tessary.h"

extern "C" ptj_Data ptj_program[];

namespace {

using harness::Line;
using harness::Outcome;
using harness::Scenario;

// Places a command on qControlCommands at `ms`, as a producer outside the
// NCProcessing task would.
void commandAt(double ms, int command) {
  harness::at(ms, [command] {
    trj_Data data;
    data.command = command;
    signed portBASE_TYPE woken = pdFALSE;
    xQueueSendFromISR(qControlCommands, &data, &woken);
  });
}

void probeLineAt(double ms) {
  harness::at(ms, [] {
    harness::note("line register " + std::to_string(stt_getCurrentLine()));
  });
}

// The trajectory's own lines, without the start-up lines.
std::vector<Line> trajectoryLines(const Outcome& o) {
  std::vector<Line> out;
  for (const auto& l : o.lines) {
    if (l.note || l.text.rfind("CurrLine", 0) == 0 ||
        l.text.rfind("X=", 0) == 0 || l.text == "starting trajectory") {
      out.push_back(l);
    }
  }
  return out;
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

TEST(Trajectory, StartSendsLineZeroInItsPeriodThenOneLinePerPeriod) {
  Scenario s;
  s.stopAtSeconds = 2.1;
  s.setup = [] { commandAt(1050, CMD_START); };
  const Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  const auto lines = trajectoryLines(o);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(texts(lines),
            (std::vector<std::string>{
                "starting trajectory", "CurrLine 0", "X=0 Y=0 Z=0",
                "CurrLine 1", "X=0 Y=0 Z=0", "CurrLine 2", "X=0 Y=0 Z=0",
                "CurrLine 3", "X=0 Y=0 Z=0", "CurrLine 4", "X=0 Y=0 Z=0"}));
  // The start and line 0 come in the first period after the command, the
  // setpoint with it; each further line 200 ms later (the first one comes
  // a console write later in its period, after "starting trajectory").
  const double first = lines[0].ms;
  EXPECT_GT(first, 1050.0);
  EXPECT_LE(first, 1251.0);
  EXPECT_LT(lines[2].ms - first, 100.0);  // well inside the same period
  const auto curr = harness::linesStartingWith(o, "CurrLine");
  for (std::size_t i = 1; i < curr.size(); ++i) {
    // Within the same tick of the 200-tick grid (console writes take time).
    EXPECT_NEAR(curr[i].ms - curr[i - 1].ms, 200.0, 0.5) << i;
  }
}

TEST(Trajectory, NoCommandNoSetpoint) {
  Scenario s;
  s.stopAtSeconds = 3;
  s.setup = [] {
    commandAt(1050, NO_CMD);
    probeLineAt(2000);
  };
  const Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(texts(trajectoryLines(o)),
            (std::vector<std::string>{"line register 0"}));
}

TEST(Trajectory, SuspendResumeStopRestartAndUnknownCodes) {
  Scenario s;
  s.stopAtSeconds = 4.3;
  s.setup = [] {
    commandAt(1050, CMD_START);    // lines 0..4 at 1200..2000
    commandAt(2050, CMD_SUSPEND);  // 2200: no setpoint
    probeLineAt(2300);
    commandAt(2450, 5);           // ignored
    commandAt(2500, -1);          // ignored (taken in the 2600 period)
    commandAt(2650, CMD_RESUME);  // 2800: lines 5, 6
    commandAt(3050, CMD_STOP);    // 3200: halt at 7
    commandAt(3250, CMD_STOP);    // a stop while halted changes nothing
    probeLineAt(3500);
    commandAt(3450, CMD_RESUME);  // 3600: line 7
    commandAt(3650, CMD_RESUME);  // 3800: a resume while running: line 8
    commandAt(3850, CMD_START);   // 4000: back to line 0
  };
  const Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  const std::string sp = "X=0 Y=0 Z=0";
  EXPECT_EQ(texts(trajectoryLines(o)),
            (std::vector<std::string>{"starting trajectory",
                                      "CurrLine 0",
                                      sp,
                                      "CurrLine 1",
                                      sp,
                                      "CurrLine 2",
                                      sp,
                                      "CurrLine 3",
                                      sp,
                                      "CurrLine 4",
                                      sp,
                                      "line register 5",
                                      "starting trajectory",
                                      "CurrLine 5",
                                      sp,
                                      "CurrLine 6",
                                      sp,
                                      "line register 7",
                                      "starting trajectory",
                                      "CurrLine 7",
                                      sp,
                                      "starting trajectory",
                                      "CurrLine 8",
                                      sp,
                                      "starting trajectory",
                                      "CurrLine 0",
                                      sp,
                                      "CurrLine 1",
                                      sp}));
}

TEST(Trajectory, EndOfProgramHaltsAtLineFiftyAndAStartBeginsAgain) {
  Scenario s;
  s.stopAtSeconds = 10.5;
  s.setup = [] {
    commandAt(50, CMD_START);
    probeLineAt(10300);
    commandAt(10350, CMD_START);
  };
  const Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  const auto curr = harness::linesStartingWith(o, "CurrLine");
  ASSERT_EQ(curr.size(), 51u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(curr[i].text, "CurrLine " + std::to_string(i));
  }
  EXPECT_EQ(curr[50].text, "CurrLine 0");
  EXPECT_EQ(harness::linesStartingWith(o, "X=").size(), 51u);
  bool probed = false;
  for (const auto& l : o.lines) {
    if (l.note) {
      EXPECT_EQ(l.text, "line register 50");
      probed = true;
    }
  }
  EXPECT_TRUE(probed);
}

// A program of distinct values on the three axes (fractions on both sides
// of zero, values beyond the integer range, NaN) loaded once start-up has
// cleared the store: every setpoint printed is its line's X, Y and Z,
// each converted toward zero and saturated.
struct ProgramLine {
  float x, y, z;
  const char* printed;
};
const ProgramLine kProgram[] = {
    {2.9f, -2.9f, 0.5f, "X=2 Y=-2 Z=0"},
    {-0.9f, 7.99f, -123.5f, "X=0 Y=7 Z=-123"},
    {3e9f, -3e9f, 2147483648.0f, "X=2147483647 Y=-2147483648 Z=2147483647"},
    {-1e20f, 1e20f, 42.0f, "X=-2147483648 Y=2147483647 Z=42"},
    {11.0f, 22.0f, 33.0f, "X=11 Y=22 Z=33"},
    {-44.25f, NAN, 66.75f, "X=-44 Y=0 Z=66"},
};
constexpr int kLoadedLines = sizeof kProgram / sizeof kProgram[0];

TEST(Trajectory, EverySetpointPrintedIsItsLinesXYAndZ) {
  Scenario s;
  s.stopAtSeconds = 10.3;
  s.setup = [] {
    harness::at(20, [] {
      // After ptj_init: the first lines from the table, the last line
      // distinct too, the lines between their own numbers.
      for (int line = 0; line < ptj_lineCount; ++line) {
        ptj_program[line] =
            ptj_Data{static_cast<float>(line), static_cast<float>(-line) - 0.5f,
                     static_cast<float>(1000 + line)};
      }
      for (int line = 0; line < kLoadedLines; ++line) {
        ptj_program[line] =
            ptj_Data{kProgram[line].x, kProgram[line].y, kProgram[line].z};
      }
      ptj_program[49] = ptj_Data{-49.9f, 49.9f, -3e10f};
    });
    commandAt(50, CMD_START);
  };
  const Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  const auto printed = harness::linesStartingWith(o, "X=");
  ASSERT_EQ(printed.size(), 50u);
  for (int line = 0; line < 50; ++line) {
    std::string want;
    if (line < kLoadedLines) {
      want = kProgram[line].printed;
    } else if (line == 49) {
      want = "X=-49 Y=49 Z=-2147483648";
    } else {
      want = "X=" + std::to_string(line) + " Y=" + std::to_string(-line) +
             " Z=" + std::to_string(1000 + line);
    }
    EXPECT_EQ(printed[line].text, want) << "line " << line;
  }
}

// main's own start-up (init operations, queues, and the NCProcessing and
// CommPIC tasks as main creates them; the LED and the PC link stay out so
// that their turns do not move the periods), except that CommPIC starts
// taking setpoints only at 1100 ms.
int onlyTrajectoryTasksWithLateCommPIC(main_TaskEntry* task) {
  if (task->entry == taskCommPIC) {
    task->entry = [](void* p) {
      vTaskDelay(1100);
      taskCommPIC(p);
    };
    return 1;
  }
  return task->entry == taskNCProcessing ? 1 : 0;
}

void bootWithLateCommPIC() { main_startUp(onlyTrajectoryTasksWithLateCommPIC); }

TEST(Trajectory, FullSetpointQueueBlocksTheThirdPeriodThenPeriodsCatchUp) {
  Scenario s;
  s.stopAtSeconds = 1.3;
  s.boot = bootWithLateCommPIC;
  s.setup = [] {
    commandAt(50, CMD_START);
    probeLineAt(700);
    probeLineAt(1000);
  };
  const Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  std::vector<std::string> events;
  for (const auto& l : trajectoryLines(o)) {
    if (l.text.rfind("X=", 0) != 0) events.push_back(l.text);
  }
  // Lines 0 and 1 fill the queue; line 2 is announced and waits in the send,
  // so the line register stays at 2 until CommPIC takes a setpoint.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "starting trajectory", "CurrLine 0", "CurrLine 1",
                        "CurrLine 2", "line register 2", "line register 2",
                        "CurrLine 3", "CurrLine 4", "CurrLine 5"}));
  // Every line announced was handed on, in order, once CommPIC took them.
  const auto setpoints = harness::linesStartingWith(o, "X=");
  EXPECT_EQ(setpoints.size(), 6u);
  EXPECT_GE(setpoints.front().ms, 1100.0);
  const auto curr = harness::linesStartingWith(o, "CurrLine");
  ASSERT_EQ(curr.size(), 6u);
  const double grid = curr[0].ms;
  EXPECT_NEAR(curr[1].ms - grid, 200, 0.5);
  EXPECT_NEAR(curr[2].ms - grid, 400, 0.5);
  // The late periods run at once, one after the other, at 1100 ms...
  EXPECT_NEAR(curr[3].ms, 1100, 2);
  EXPECT_NEAR(curr[4].ms, 1100, 2);
  // ...and the grid is met again, not shifted.
  EXPECT_NEAR(curr[5].ms - grid, 1000, 0.5);
}

}  // namespace
