// The PC link in the running firmware (development mode): requests typed
// into the simulator's input, answered on the console.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_run.h"
#include "quillet.h"
#include "sim/run/dev_input.h"

namespace {

using harness::Outcome;
using harness::Scenario;

const char kStart[] = ":010600000118\r\n";

void typeAt(double ms, const std::string& text) {
  sim::schedule(static_cast<sim::Time>(ms * sim::kPicosPerMilli),
                [text] { sim::queueDevInput(text); });
}

// Console lines after the start-up lines, without the per-character trace.
std::vector<std::string> withoutCharTrace(const Outcome& o) {
  std::vector<std::string> out;
  for (std::size_t i = 2; i < o.lines.size(); ++i) {
    if (o.lines[i].text.rfind("got ", 0) != 0) out.push_back(o.lines[i].text);
  }
  return out;
}

const harness::Line* find(const Outcome& o, const std::string& text,
                          std::size_t nth = 0) {
  for (const auto& l : o.lines) {
    if (l.text == text && nth-- == 0) return &l;
  }
  return nullptr;
}

TEST(PcLink, StartRequestIsTracedAnsweredAndStartsTheTrajectory) {
  Scenario s;
  s.stopAtSeconds = 1.25;
  s.setup = [] { typeAt(1000, kStart); };
  const Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  // One trace line per character, in order.
  std::vector<std::string> traced;
  for (const auto& l : o.lines) {
    if (l.text.rfind("got ", 0) == 0) traced.push_back(l.text.substr(4));
  }
  EXPECT_EQ(traced, (std::vector<std::string>{"3a", "30", "31", "30", "36",
                                              "30", "30", "30", "30", "30",
                                              "31", "31", "38", "d", "a"}));
  EXPECT_EQ(withoutCharTrace(o),
            (std::vector<std::string>{"Register 0 Value 1", "start program",
                                      ":010601000117", "\rstarting trajectory",
                                      "CurrLine 0", "X=0 Y=0 Z=0"}));
  // The reply carries its own CR LF, then one more CR.
  EXPECT_NE(o.console.find("start program\n:010601000117\r\n\rstarting"),
            std::string::npos);
  // The trajectory starts at the next 200-tick period after the write.
  const auto* start = find(o, "\rstarting trajectory");
  ASSERT_NE(start, nullptr);
  EXPECT_GT(start->ms, 1000.0);
  EXPECT_LT(start->ms, 1203.0);  // the grid starts with the scheduler, ~1 ms in
}

struct ReadCase {
  const char* name;
  const char* request;
  const char* reply;
};

class ReadRegister : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadRegister, AnswersTheLowEightBitsOfTheValue) {
  Scenario s;
  s.stopAtSeconds = 0.5;
  const std::string request = GetParam().request;
  s.setup = [request] {
    sim::schedule(100 * sim::kPicosPerMilli, [] {
      stt_setCurrentLine(5);
      stt_setX(300.7f);
      stt_setY(-2.5f);
    });
    typeAt(200, request);
  };
  const Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  const auto lines = withoutCharTrace(o);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), GetParam().reply);
  EXPECT_NE(o.console.find(std::string(GetParam().reply) + "\r\n\r"),
            std::string::npos);
}

// Request LRCs are not checked in development mode; the ones given here
// are right all the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRegister,
    ::testing::Values(
        ReadCase{"line_5", ":010300030001B8\r\n", ":0103010576"},
        ReadCase{"x_300_as_2C", ":010300000001BB\r\n", ":0103012C66"},
        ReadCase{"y_minus_2_as_FE", ":010300010001BA\r\n", ":010301FE50"},
        ReadCase{"z_zero", ":010300020001B9\r\n", ":010301007B"},
        ReadCase{"unknown_4", ":010300040001B7\r\n", ":010301FF4F"},
        ReadCase{"unknown_255", ":010300FF00018F\r\n", ":010301FF4F"}),
    [](const ::testing::TestParamInfo<ReadCase>& c) {
      return std::string(c.param.name);
    });

TEST(PcLink, SecondStartInOnePeriodWaitsForTheSlotAndIsAnsweredAfterIt) {
  Scenario s;
  s.stopAtSeconds = 1.7;
  s.setup = [] { typeAt(1010, std::string(kStart) + kStart); };
  const Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  const auto* firstReply = find(o, ":010601000117", 0);
  const auto* secondTrace = find(o, "Register 0 Value 1", 1);
  const auto* secondReply = find(o, ":010601000117", 1);
  ASSERT_NE(firstReply, nullptr);
  ASSERT_NE(secondTrace, nullptr);
  ASSERT_NE(secondReply, nullptr);
  // The second write's trace lines come at once, well inside the period...
  EXPECT_LT(secondTrace->ms - firstReply->ms, 20.0);
  // ...its reply only when the next period has taken the first command.
  const auto* firstStart = find(o, "starting trajectory", 0);
  ASSERT_NE(firstStart, nullptr);
  EXPECT_GE(secondReply->ms, firstStart->ms);
  EXPECT_GT(secondReply->ms, 1199.0);
  // The second command is taken one period later: a second start.
  const auto starts = harness::linesStartingWith(o, "starting trajectory");
  const auto restarts = harness::linesStartingWith(o, "\rstarting trajectory");
  EXPECT_EQ(starts.size() + restarts.size(), 2u);
  const auto curr = harness::linesStartingWith(o, "CurrLine");
  ASSERT_GE(curr.size(), 3u);
  EXPECT_EQ(curr[0].text, "CurrLine 0");
  EXPECT_EQ(curr[1].text, "CurrLine 0");
  EXPECT_EQ(curr[2].text, "CurrLine 1");
}

}  // namespace
