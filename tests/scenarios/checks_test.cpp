// The pieces behind the console checks and scenario files: texts found in
// a stream however it is cut, and scenario files refused, with the line of
// the fault, before anything runs.
#include "sim/run/checks.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sim/run/scenario.h"

namespace {

// Every way of cutting a stream in two finds the text once, and says how
// much of the second piece came after it.
TEST(TextFinder, FindsTheTextWhereverTheStreamIsCut) {
  const std::string stream = "CurrLine 2\nX=100 Y=100 Z=10\nCurrLine 3\n";
  const std::string text = "X=100 Y=100 Z=10";
  const std::size_t end = stream.find(text) + text.size();
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    sim::TextFinder finder(text);
    const std::size_t first = finder.feed(stream.data(), cut);
    if (cut >= end) {
      EXPECT_EQ(first, cut - end) << "cut at " << cut;
      continue;
    }
    EXPECT_EQ(first, std::string::npos) << "cut at " << cut;
    const std::size_t rest =
        finder.feed(stream.data() + cut, stream.size() - cut);
    EXPECT_EQ(rest, stream.size() - end) << "cut at " << cut;
  }
}

TEST(TextFinder, ACharacterAtATimeAndNearMisses) {
  sim::TextFinder finder("abab");
  const std::string stream = "abaXababab";
  std::vector<std::size_t> foundAt;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    if (finder.feed(&stream[i], 1) != std::string::npos) foundAt.push_back(i);
  }
  // After a find it starts afresh: "abab" at 4..7, then "ab" alone is left.
  EXPECT_EQ(foundAt, std::vector<std::size_t>{7});
}

TEST(LastLine, TheLineBeingWrittenOrTheLastComplete) {
  sim::LastLine last;
  last.feed("one\r\ntw", 7);
  EXPECT_EQ(last.line(), "tw");
  last.feed("o\n", 2);
  EXPECT_EQ(last.line(), "two");
  const std::string longLine(5000, 'x');
  last.feed(longLine.data(), longLine.size());
  EXPECT_EQ(last.line().size(), sim::kMaxCheckText);
}

struct Refused {
  const char* name;
  const char* text;
  const char* where;  // "s.yaml:LINE"
  const char* says;
};

void PrintTo(const Refused& refused, std::ostream* os) { *os << refused.name; }

class ScenarioRefusal : public testing::TestWithParam<Refused> {};

TEST_P(ScenarioRefusal, NamesTheFileAndLine) {
  sim::Scenario scenario;
  std::string error;
  ASSERT_FALSE(
      sim::parseScenario(GetParam().text, "s.yaml", &scenario, &error));
  EXPECT_EQ(error.rfind(std::string(GetParam().where) + ": ", 0), 0u) << error;
  EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ScenarioRefusal,
    testing::Values(
        Refused{"UnknownStep", "steps:\n  - delay: 1s\n  - blink: P0.22\n",
                "s.yaml:3", "unknown step \"blink\""},
        Refused{"NumberWithoutUnit", "steps:\n  - delay: 200\n", "s.yaml:2",
                "needs a unit"},
        Refused{"UnknownUnit", "steps:\n  - delay: 2 min\n", "s.yaml:2",
                "needs a unit"},
        Refused{"TwoDots", "steps:\n  - delay: 1.2.3s\n", "s.yaml:2",
                "not a duration"},
        Refused{"UnknownKey",
                "steps:\n  - wait-console: {text: a, timout: 1s}\n", "s.yaml:2",
                "unknown key \"timout\""},
        Refused{"BadYaml", "steps:\n  - wait-console: [a\n", "s.yaml:3", ""},
        Refused{"UnknownTopKey", "name: x\nstep:\n  - delay: 1s\n", "s.yaml:2",
                "unknown key \"step\""},
        Refused{"NoSteps", "name: x\n", "s.yaml:1", "no \"steps\""},
        Refused{"PinOfNoModel",
                "steps:\n  - expect-pin: {pin: P1.3, value: 1}\n", "s.yaml:2",
                "P1.3"},
        Refused{"PinLevelTwo", "steps:\n  - wait-pin: {pin: P2.0, value: 2}\n",
                "s.yaml:2", "from 0 to 1"},
        Refused{"ReadWithoutExpect", "steps:\n  - modbus-read: {register: 3}\n",
                "s.yaml:2", "needs \"expect\""},
        Refused{"RegisterPast255",
                "steps:\n  - modbus-write: {register: 256, value: 1}\n",
                "s.yaml:2", "from 0 to 255"},
        Refused{"ByteOver255", "steps:\n  - write-serial: [0x3a, 300]\n",
                "s.yaml:2", "from 0 to 255"},
        Refused{"BadRegex", "steps:\n  - wait-console: {match: \"(\"}\n",
                "s.yaml:2", "match"},
        Refused{"ProgramAfterSteps",
                "steps:\n  - delay: 1s\n  - load-program: p.csv\n", "s.yaml:3",
                "before every other step"},
        Refused{"MissingProgram",
                "steps:\n  - load-program: no-such-program.csv\n", "s.yaml:2",
                "no-such-program.csv"},
        Refused{"UnknownLinkMode", "link: fast\nsteps:\n  - delay: 1s\n",
                "s.yaml:1", "development or real"},
        Refused{"TwoStepsInOne", "steps:\n  - {delay: 1s, write-serial: a}\n",
                "s.yaml:2", "one name and its value"}),
    [](const testing::TestParamInfo<Refused>& param) {
      return std::string(param.param.name);
    });

TEST(Scenario, LoadsEveryKindOfStep) {
  sim::Scenario scenario;
  std::string error;
  ASSERT_TRUE(sim::parseScenario(
      "name: all\nlink: real\nsteps:\n"
      "  - delay: 1.5ms\n"
      "  - write-serial: [0x3a, 10]\n"
      "  - wait-serial: {text: \":01\", timeout: 20us}\n"
      "  - wait-console: {match: \"^X=[0-9]+\"}\n"
      "  - expect-pin: {pin: P2.5, value: 0}\n"
      "  - modbus-read: {register: 3, expect: none, lrc: 0xB9}\n"
      "  - modbus-write: {register: 0, value: 1, expect: 1}\n"
      "  - expect-setpoint: {x: 2.5, y: -1, z: 1e3}\n",
      "s.yaml", &scenario, &error))
      << error;
  ASSERT_EQ(scenario.steps.size(), 8u);
  EXPECT_EQ(scenario.name, "all");
  EXPECT_EQ(scenario.linkMode, 1);
  EXPECT_EQ(scenario.steps[0].duration, 1'500'000'000u);
  EXPECT_EQ(scenario.steps[0].where, "s.yaml:4");
  EXPECT_EQ(scenario.steps[1].text, std::string(":\n"));
  EXPECT_EQ(scenario.steps[2].duration, 20'000'000u);
  EXPECT_TRUE(scenario.steps[3].match != nullptr);
  EXPECT_EQ(scenario.steps[3].duration, sim::kDefaultWaitTimeout);
  EXPECT_EQ(scenario.steps[4].pin, 32u + 5u);
  EXPECT_FALSE(scenario.steps[5].expectReply);
  EXPECT_EQ(scenario.steps[5].lrc, 0xB9);
  EXPECT_EQ(scenario.steps[6].expected, 1u);
  EXPECT_EQ(scenario.steps[6].value, 1u);
  EXPECT_EQ(scenario.steps[7].setpoint[0], 2.5f);
  EXPECT_EQ(scenario.steps[7].setpoint[1], -1.0f);
  EXPECT_EQ(scenario.steps[7].setpoint[2], 1000.0f);
}

}  // namespace
