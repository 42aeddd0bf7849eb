// Trajectory program files: the parser, the host view of the firmware's
// globals, and a program loaded into the running firmware at the scheduler
// start.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "controlador_trajetoria.h"
#include "firmware_run.h"
#include "main.h"
#include "queue.h"
#include "sim/run/firmware_view.h"
#include "sim/run/program_file.h"
#include "tessary.h"
#include "tests/support/param_names.h"

namespace {

using sim::LineKind;
using sim::ProgramPoint;

// ---- One line ---------------------------------------------------------------

struct LineCase {
  const char* text;
  LineKind kind;
  ProgramPoint point;  // for Point
  const char* reason;  // for Error
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class ProgramLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(ProgramLineTest, ReadsOrRefuses) {
  const LineCase& c = GetParam();
  ProgramPoint p{-1.0f, -1.0f, -1.0f};
  std::string reason;
  const LineKind kind = sim::parseProgramLine(c.text, &p, &reason);
  ASSERT_EQ(kind, c.kind) << reason;
  if (kind == LineKind::Point) {
    EXPECT_EQ(p.x, c.point.x);
    EXPECT_EQ(p.y, c.point.y);
    EXPECT_EQ(p.z, c.point.z);
  } else if (kind == LineKind::Error) {
    EXPECT_EQ(reason, c.reason);
  }
}

constexpr ProgramPoint kNone{0.0f, 0.0f, 0.0f};
constexpr float kFloatMax = std::numeric_limits<float>::max();

INSTANTIATE_TEST_SUITE_P(
    Lines, ProgramLineTest,
    testing::Values(
        LineCase{"", LineKind::Empty, kNone, ""},
        LineCase{"   \t", LineKind::Empty, kNone, ""},
        LineCase{"# a comment, with commas", LineKind::Empty, kNone, ""},
        LineCase{"\r", LineKind::Empty, kNone, ""},
        LineCase{"1,2,3", LineKind::Point, {1.0f, 2.0f, 3.0f}, ""},
        LineCase{" -1.5 ,\t+2.25, .5 # end",
                 LineKind::Point,
                 {-1.5f, 2.25f, 0.5f},
                 ""},
        LineCase{
            "1e3,-2E-2,7.\r", LineKind::Point, {1000.0f, -0.02f, 7.0f}, ""},
        // Rounded to the nearest float; past the integer range is fine.
        LineCase{"0.1,3e9,-1e38", LineKind::Point, {0.1f, 3e9f, -1e38f}, ""},
        LineCase{"3.4028235e38,1e-50,0",
                 LineKind::Point,
                 {kFloatMax, 0.0f, 0.0f},
                 ""},
        LineCase{"1,2", LineKind::Error, kNone, "expected x,y,z"},
        LineCase{"1,2,3,4", LineKind::Error, kNone, "expected x,y,z"},
        LineCase{"1,,3", LineKind::Error, kNone, "expected x,y,z"},
        LineCase{"1 2 3", LineKind::Error, kNone, "expected x,y,z"},
        LineCase{"1;2;3", LineKind::Error, kNone, "expected x,y,z"},
        LineCase{"x,y,z", LineKind::Error, kNone, "expected x,y,z"},
        LineCase{"1,2,3x", LineKind::Error, kNone, "expected x,y,z"},
        LineCase{"1,2,3 4", LineKind::Error, kNone, "expected x,y,z"},
        LineCase{"0x10,2,3", LineKind::Error, kNone, "expected x,y,z"},
        LineCase{"inf,2,3", LineKind::Error, kNone, "expected x,y,z"},
        LineCase{"nan,2,3", LineKind::Error, kNone, "expected x,y,z"},
        LineCase{"1e,2,3", LineKind::Error, kNone, "expected x,y,z"},
        LineCase{"-,2,3", LineKind::Error, kNone, "expected x,y,z"},
        LineCase{"1.2.3,2,3", LineKind::Error, kNone, "expected x,y,z"},
        LineCase{"1,2,3.5e38", LineKind::Error, kNone,
                 "3.5e38 is outside the float range"},
        LineCase{"1e999,2,3", LineKind::Error, kNone,
                 "1e999 is outside the float range"}),
    param_names::Indexed());

// ---- A whole file -----------------------------------------------------------

struct FileCase {
  const char* name;
  std::string text;
  std::size_t count;  // points read; 0 with an error
  std::string error;  // "t.csv:LINE: reason"
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

std::string points(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::to_string(i) + ",0,0\n";
  return out;
}

class ProgramFileTest : public testing::TestWithParam<FileCase> {};

TEST_P(ProgramFileTest, ReadsAllOrNothing) {
  const FileCase& c = GetParam();
  std::string text = c.text;
  std::FILE* in = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(in, nullptr);
  // A program already read stays untouched only in the caller's copy:
  // on error the output is empty.
  sim::Program program;
  program.count = 3;
  program.points[0] = {9.0f, 9.0f, 9.0f};
  std::string error;
  const bool ok = sim::readProgram(in, "t.csv", &program, &error);
  std::fclose(in);
  EXPECT_EQ(ok, c.error.empty());
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(program.count, c.count);
  if (!ok) {
    EXPECT_EQ(program.points[0].x, 0.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ProgramFileTest,
    testing::Values(
        FileCase{"three", "# x,y,z\n\n1,2,3\n4,5,6\r\n7,8,9", 3, ""},
        FileCase{"fifty", points(50), 50, ""},
        FileCase{"fiftyAndComments", "# head\n" + points(50) + "# tail\n\n", 50,
                 ""},
        FileCase{"fiftyOne", points(50) + "# more\n1,1,1\n", 0,
                 "t.csv:52: more than 50 points (the program store has 50 "
                 "lines)"},
        FileCase{"badSeventh", "# x,y,z\n1,2,3\n\n4,5,6\n# c\n7,8,9\n7,8\n", 0,
                 "t.csv:7: expected x,y,z"},
        FileCase{"badLastNoNewline", "1,2,3\n1,2,3,4", 0,
                 "t.csv:2: expected x,y,z"},
        FileCase{"range", "1,2,3\n\n1,2,1e39\n", 0,
                 "t.csv:3: 1e39 is outside the float range"},
        FileCase{"nul", std::string("1,2,3\n1,2\0,3\n", 13), 0,
                 "t.csv:2: expected x,y,z"},
        FileCase{"longLine", "1,2,3\n" + std::string(300, ' ') + "1,2,3\n", 0,
                 "t.csv:2: line longer than 255 characters"},
        FileCase{"empty", "", 0, "t.csv: no points (each line x,y,z)"},
        FileCase{"onlyComments", "# nothing\n\n", 0,
                 "t.csv: no points (each line x,y,z)"}),
    [](const testing::TestParamInfo<FileCase>& param) {
      return std::string(param.param.name);
    });

TEST(ProgramFile, MissingFileIsReportedWithItsPath) {
  sim::Program program;
  std::string error;
  EXPECT_FALSE(sim::readProgramFile("/nonexistent/p.csv", &program, &error));
  EXPECT_EQ(error, "/nonexistent/p.csv: No such file or directory");
}

// ---- The host view ----------------------------------------------------------

struct AccessCase {
  const char* symbol;
  std::size_t offset;
  std::size_t n;
  bool ok;
};

void PrintTo(const AccessCase& c, std::ostream* os) {
  *os << (c.symbol ? c.symbol : "null") << "+" << c.offset << "/" << c.n;
}

class HostViewTest : public testing::TestWithParam<AccessCase> {};

TEST_P(HostViewTest, StaysInsideTheGlobal) {
  const AccessCase& c = GetParam();
  sim::FirmwareView& view = sim::hostFirmwareView();
  unsigned char bytes[700];
  std::memset(bytes, 0x5a, sizeof bytes);
  ASSERT_LE(c.n, sizeof bytes);
  EXPECT_EQ(view.read(c.symbol, c.offset, bytes, c.n), c.ok);
  EXPECT_EQ(view.write(c.symbol, c.offset, bytes, c.n), c.ok);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, HostViewTest,
    testing::Values(
        AccessCase{"ptj_program", 0, 600, true},
        AccessCase{"ptj_program", 588, 12, true},
        AccessCase{"ptj_program", 600, 0, true},
        AccessCase{"ptj_program", 589, 12, false},
        AccessCase{"ptj_program", 0, 601, false},
        AccessCase{"ptj_program", 601, 0, false},
        AccessCase{"ptj_program", ~std::size_t{0}, 2, false},
        AccessCase{"stt_line", 0, 4, true}, AccessCase{"stt_line", 2, 4, false},
        AccessCase{"stt_x", 0, 4, true}, AccessCase{"trj_status", 0, 4, true},
        AccessCase{"ptj_programme", 0, 1, false},
        AccessCase{"main", 0, 1, false}, AccessCase{nullptr, 0, 1, false}),
    param_names::Printed());

TEST(HostView, ReachesTheFirmwaresOwnGlobals) {
  sim::FirmwareView& view = sim::hostFirmwareView();
  ptj_init();
  const float y = 12.5f;
  ASSERT_TRUE(view.write("ptj_program", 7 * 12 + 4, &y, sizeof y));
  const ptj_Data line = ptj_getLine(7);
  EXPECT_EQ(line.x, 0.0f);
  EXPECT_EQ(line.y, 12.5f);
  EXPECT_EQ(line.z, 0.0f);
  EXPECT_EQ(ptj_getLine(6).z, 0.0f);
  EXPECT_EQ(ptj_getLine(8).x, 0.0f);
  float back = 0;
  ASSERT_TRUE(view.read("ptj_program", 7 * 12 + 4, &back, sizeof back));
  EXPECT_EQ(back, 12.5f);
  ptj_init();
}

// A view with a smaller program table: nothing is written when the
// program does not fit.
class SmallView : public sim::FirmwareView {
 public:
  explicit SmallView(std::size_t size) : bytes_(size, 0x5a) {}
  bool read(const char* symbol, std::size_t offset, void* out,
            std::size_t n) override {
    if (std::strcmp(symbol, "ptj_program") != 0 || offset > bytes_.size() ||
        n > bytes_.size() - offset) {
      return false;
    }
    std::memcpy(out, bytes_.data() + offset, n);
    return true;
  }
  bool write(const char* symbol, std::size_t offset, const void* in,
             std::size_t n) override {
    if (std::strcmp(symbol, "ptj_program") != 0 || offset > bytes_.size() ||
        n > bytes_.size() - offset) {
      return false;
    }
    ++writes;
    std::memcpy(bytes_.data() + offset, in, n);
    return true;
  }
  bool isSet(const char*) override { return false; }
  bool post(const char*, const char*, std::size_t,
            std::function<void(std::size_t)>) override {
    return false;
  }
  std::vector<unsigned char> bytes_;
  int writes = 0;
};

TEST(LoadProgram, WritesThePointsInOrderOrNothing) {
  sim::Program program;
  program.count = 3;
  program.points[0] = {1.0f, 2.0f, 3.0f};
  program.points[1] = {4.0f, 5.0f, 6.0f};
  program.points[2] = {7.0f, 8.0f, 9.0f};
  SmallView fits(36);
  ASSERT_TRUE(sim::loadProgram(fits, program));
  float floats[9];
  std::memcpy(floats, fits.bytes_.data(), sizeof floats);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(floats[i], static_cast<float>(i + 1));
  SmallView tooSmall(35);
  EXPECT_FALSE(sim::loadProgram(tooSmall, program));
  EXPECT_EQ(tooSmall.writes, 0);
}

// ---- Loaded into the running firmware ---------------------------------------

TEST(ProgramInFirmware, LoadedAfterStartUpBeforeTheFirstPeriod) {
  harness::Scenario s;
  s.stopAtSeconds = 1.5;
  s.setup = [] {
    sim::onSchedulerStart([] {
      sim::Program program;
      program.count = 3;
      program.points[0] = {2.9f, -2.9f, 0.5f};
      program.points[1] = {3e9f, -3e9f, 1e30f};
      program.points[2] = {-100.0f, 2147483520.0f, -0.99f};
      harness::note(sim::loadProgram(sim::firmwareView(), program)
                        ? "loaded"
                        : "load failed");
    });
    harness::at(50, [] {
      trj_Data command;
      command.command = CMD_START;
      portBASE_TYPE woken = pdFALSE;
      xQueueSendFromISR(qControlCommands, &command, &woken);
    });
  };
  const harness::Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  // After start-up's last line (ptj_init has run: a load before it would
  // be cleared), before the first tick.
  ASSERT_GE(o.lines.size(), 3u);
  EXPECT_EQ(o.lines[1].text, "Hardware setup completed.");
  EXPECT_EQ(o.lines[2].text, "loaded");
  EXPECT_TRUE(o.lines[2].note);
  EXPECT_LT(o.lines[2].ms, 1.0);
  std::vector<std::string> setpoints;
  for (const auto& l : harness::linesStartingWith(o, "X=")) {
    setpoints.push_back(l.text);
  }
  ASSERT_GE(setpoints.size(), 4u);
  EXPECT_EQ(setpoints[0], "X=2 Y=-2 Z=0");
  EXPECT_EQ(setpoints[1], "X=2147483647 Y=-2147483648 Z=2147483647");
  EXPECT_EQ(setpoints[2], "X=-100 Y=2147483520 Z=0");
  // Past the program's points the store keeps its zeros.
  EXPECT_EQ(setpoints[3], "X=0 Y=0 Z=0");
}

}  // namespace
