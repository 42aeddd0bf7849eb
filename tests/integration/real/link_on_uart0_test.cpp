// The PC link in real mode in the running firmware: requests arrive on
// UART0's line, the LRC of each is checked, and replies go back out on
// UART0, all in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_run.h"
#include "master_lib.h"
#include "wire_pc.h"

namespace {

using harness::Outcome;
using harness::Scenario;

const char kStart[] = ":010600000118\r\n";
const char kReadLine[] = ":010300030001B8\r\n";

std::vector<std::string> traceLines(const Outcome& o,
                                    const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : harness::linesStartingWith(o, prefix)) {
    out.push_back(l.text);
  }
  return out;
}

const harness::Line* firstLine(const Outcome& o, const std::string& text) {
  for (const auto& l : o.lines) {
    if (!l.note && l.text == text) return &l;
  }
  return nullptr;
}

TEST(LinkOnUart0, StartWriteIsAnsweredOnTheWireAndStartsTheTrajectory) {
  ASSERT_EQ(master::BuildWriteRequest(master::kRegStart, 1), kStart);
  Scenario s;
  s.stopAtSeconds = 1.5;
  s.setup = [] {
    wire::listen();
    wire::sendAt(1000, kStart);
  };
  const Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  ASSERT_EQ(o.end, "stopped");

  // The reply, byte for byte, and nothing else: no extra CR in real mode.
  const auto frames = wire::framesSent(o);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].text, ":010601000117\r\n");
  // 15 characters in, 15 out, at about 1.04 ms each.
  EXPECT_GT(frames[0].ms, 1000 + 30 * wire::kCharMs);
  EXPECT_LT(frames[0].ms, 1000 + 30 * wire::kCharMs + 10);
  // The reply goes to the wire, not to the console.
  EXPECT_EQ(o.console.find(":0106"), std::string::npos);

  EXPECT_EQ(traceLines(o, "LCR"),
            std::vector<std::string>{"LCR rx=18 calc=18 "});
  const auto* write = firstLine(o, "Register 0 Value 1");
  const auto* started = firstLine(o, "starting trajectory");
  const auto* line0 = firstLine(o, "CurrLine 0");
  ASSERT_NE(write, nullptr);
  ASSERT_NE(started, nullptr);
  ASSERT_NE(line0, nullptr);
  EXPECT_NE(firstLine(o, "start program"), nullptr);
  // The command is taken at the next 200-tick period.
  EXPECT_GT(started->ms, write->ms);
  EXPECT_LT(started->ms, write->ms + 201);
  EXPECT_GE(line0->ms, started->ms);
}

TEST(LinkOnUart0, LineRegisterAdvancesFivePerSecondOfVirtualTime) {
  Scenario s;
  s.stopAtSeconds = 6.2;
  s.setup = [] {
    wire::listen();
    wire::sendAt(1000, master::BuildWriteRequest(master::kRegStart, 1));
    for (int second = 2; second <= 6; ++second) {
      wire::sendAt(1000.0 * second, master::BuildReadRequest(master::kRegLine));
    }
  };
  const Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  const auto frames = wire::frameTexts(o);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(master::CheckWriteReply(frames[0], master::kRegStart).error,
            master::ReplyError::kNone);
  std::vector<int> lines;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const master::ReplyCheck reply = master::CheckReadReply(frames[i]);
    ASSERT_EQ(reply.error, master::ReplyError::kNone) << reply.message;
    lines.push_back(reply.value);
  }
  // Each read samples the register at the same point of its second: one
  // line per 200 ms period, so exactly five apart.
  EXPECT_GE(lines[0], 4);
  EXPECT_LE(lines[0], 6);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i] - lines[i - 1], 5) << "read " << i;
  }
}

// A request with a given LRC, followed 200 ms later by a read of the line
// register that is always answered (the trajectory is not started: the
// line reads 0).
struct LrcCase {
  const char* name;
  const char* request;
  const char* lrcTrace;
  const char* reply;  // empty: no reply
};

void PrintTo(const LrcCase& c, std::ostream* os) { *os << c.name; }

class LrcOnUart0 : public ::testing::TestWithParam<LrcCase> {};

TEST_P(LrcOnUart0, DecidesWhetherTheRequestIsAnswered) {
  const LrcCase c = GetParam();
  Scenario s;
  s.stopAtSeconds = 0.8;
  const std::string request = c.request;
  s.setup = [request] {
    wire::listen();
    wire::sendAt(400, request);
    wire::sendAt(600, kReadLine);
  };
  const Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  const auto lrc = traceLines(o, "LCR");
  ASSERT_EQ(lrc.size(), 2u);
  EXPECT_EQ(lrc[0], c.lrcTrace);
  EXPECT_EQ(lrc[1], "LCR rx=b8 calc=b8 ");
  std::vector<std::string> expected;
  if (*c.reply != '\0') expected.push_back(c.reply);
  expected.push_back(":010301007B\r\n");
  EXPECT_EQ(wire::frameTexts(o), expected);
}

// Register 0A does not exist: it reads FF. Its request written with a
// lower-case "a" has a character sum 32 higher than with "A", and so
// another LRC: 8A instead of AA.
INSTANTIATE_TEST_SUITE_P(
    Cases, LrcOnUart0,
    ::testing::Values(LrcCase{"right", ":010300030001B8\r\n",
                              "LCR rx=b8 calc=b8 ", ":010301007B\r\n"},
                      LrcCase{"wrong_is_dropped", ":010300030001B9\r\n",
                              "LCR rx=b9 calc=b8 ", ""},
                      LrcCase{"lower_case_lrc", ":010300030001b8\r\n",
                              "LCR rx=b8 calc=b8 ", ":010301007B\r\n"},
                      LrcCase{"upper_case_fields", ":0103000A0001AA\r\n",
                              "LCR rx=aa calc=aa ", ":010301FF4F\r\n"},
                      LrcCase{"lower_case_fields_own_lrc",
                              ":0103000a00018A\r\n", "LCR rx=8a calc=8a ",
                              ":010301FF4F\r\n"},
                      LrcCase{"lower_case_fields_and_lrc",
                              ":0103000a00018a\r\n", "LCR rx=8a calc=8a ",
                              ":010301FF4F\r\n"},
                      LrcCase{"lower_case_fields_lrc_of_upper_case_form",
                              ":0103000a0001AA\r\n", "LCR rx=aa calc=8a ", ""}),
    [](const ::testing::TestParamInfo<LrcCase>& c) {
      return std::string(c.param.name);
    });

}  // namespace
