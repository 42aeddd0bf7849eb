// Faults on UART0's line with the PC link in real mode, in the running
// firmware: characters with line errors, an overrun of the receive FIFO,
// bursts beyond the driver's queue and ring, frames split by pauses,
// garbage between frames, short frames after long ones and frames beyond
// the receive buffer. Each run must reach its stop time with the LED
// still toggling, answer no damaged request, and answer the next good
// one.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "firmware_run.h"
#include "master_lib.h"
#include "sim/models/uart.h"
#include "tests/support/param_names.h"
#include "uart.h"
#include "wire_pc.h"

namespace {

using harness::Outcome;
using harness::Scenario;
using sim::Uart;

const char kStart[] = ":010600000118\r\n";
// Two requests with replies of their own: the line register (0 while no
// trajectory runs) and register 0A, which does not exist and reads FF.
const char kReadLine[] = ":010300030001B8\r\n";
const char kReadLineReply[] = ":010301007B\r\n";
const char kReadUnknown[] = ":0103000A0001AA\r\n";
const char kReadUnknownReply[] = ":010301FF4F\r\n";

// The error bits of a line status byte that the driver keeps.
constexpr std::uint32_t kLineErrors = LSR_OE | LSR_PE | LSR_FE | LSR_BI;

std::size_t countLines(const Outcome& o, const std::string& prefix) {
  return harness::linesStartingWith(o, prefix).size();
}

// Every frame the board sent is a well-formed reply: colon, hexadecimal
// fields, its own LRC, CR LF, address 01, and the shape of a read reply or
// of a write reply naming the register at its positions 7-8.
::testing::AssertionResult allWellFormed(const Outcome& o) {
  for (const auto& frame : wire::frameTexts(o)) {
    master::ReplyCheck check = master::CheckReadReply(frame);
    if (check.error != master::ReplyError::kNone &&
        frame.size() == master::kWriteReplyLength) {
      std::uint8_t high = 0;
      std::uint8_t low = 0;
      master::HexNibble(frame[7], &high);
      master::HexNibble(frame[8], &low);
      check = master::CheckWriteReply(
          frame, static_cast<std::uint8_t>((high << 4) | low));
    }
    if (check.error != master::ReplyError::kNone) {
      return ::testing::AssertionFailure() << check.message;
    }
  }
  return ::testing::AssertionSuccess();
}

// ---- One character with a line fault ------------------------------------

// A start request with one character damaged, then two good reads. The
// damaged request must not start the trajectory nor be answered.
struct CharFault {
  const char* name;
  std::size_t position;  // in ":010600000118\r\n"
  unsigned errors;       // Uart::LineError bits seen by the receiver
  int replacement;       // the byte the line delivers instead; -1: same
  std::uint32_t status;  // line status bits the driver keeps
  std::vector<std::string> replies;
};

void PrintTo(const CharFault& c, std::ostream* os) { *os << c.name; }

class DamagedCharacter : public ::testing::TestWithParam<CharFault> {};

TEST_P(DamagedCharacter, DropsTheRequestAndAnswersTheNextGoodOne) {
  const CharFault c = GetParam();
  Scenario s;
  s.stopAtSeconds = 1.2;
  s.setup = [c] {
    wire::listen();
    wire::watchLed();
    std::vector<wire::Char> damaged = wire::clean(kStart);
    damaged[c.position].errors = c.errors;
    if (c.replacement >= 0) {
      damaged[c.position].byte = static_cast<std::uint8_t>(c.replacement);
    }
    wire::sendAt(400, damaged);
    wire::sendAt(500, kReadLine);
    wire::sendAt(600, kReadUnknown);
    wire::noteUartStatusAt(1100);
  };
  const Outcome o = harness::run(s);
  EXPECT_TRUE(wire::ranToTheEnd(o, 1200));
  EXPECT_EQ(wire::frameTexts(o), c.replies);
  EXPECT_EQ(countLines(o, "Register"), 0u);
  EXPECT_EQ(countLines(o, "starting trajectory"), 0u);
  const auto status = wire::uartStatuses(o);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0] & kLineErrors, c.status);
}

// A character with a framing, parity or break condition never reaches the
// link (the driver drops it), so the request is one character short and
// fails its LRC. When the lost character is the CR or the LF the request
// stays open and swallows the next one. Noise that flips a bit is not seen
// by the line at all (8 data bits, no parity): the LRC catches it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedCharacter,
    ::testing::Values(CharFault{"framing_error_in_the_function_code",
                                4,
                                Uart::kFramingError,
                                -1,
                                LSR_FE,
                                {kReadLineReply, kReadUnknownReply}},
                      CharFault{"parity_error_in_the_value",
                                10,
                                Uart::kParityError,
                                -1,
                                LSR_PE,
                                {kReadLineReply, kReadUnknownReply}},
                      CharFault{"break_in_place_of_the_colon",
                                0,
                                Uart::kBreak | Uart::kFramingError,
                                -1,
                                LSR_BI | LSR_FE,
                                {kReadLineReply, kReadUnknownReply}},
                      CharFault{"break_in_place_of_the_lf",
                                14,
                                Uart::kBreak | Uart::kFramingError,
                                -1,
                                LSR_BI | LSR_FE,
                                {kReadUnknownReply}},
                      CharFault{"framing_error_on_the_cr",
                                13,
                                Uart::kFramingError,
                                -1,
                                LSR_FE,
                                {kReadUnknownReply}},
                      CharFault{"undetected_bit_flip_in_the_value",
                                10,
                                Uart::kNoError,
                                '0',
                                0,
                                {kReadLineReply, kReadUnknownReply}}),
    [](const ::testing::TestParamInfo<CharFault>& c) {
      return std::string(c.param.name);
    });

// ---- Overrun ----------------------------------------------------------------

// Each console write is a semihosting request, which halts the core until
// the debugger has taken the text. With a probe that needs 40 ms per
// request, no interrupt is taken for 40 ms at a time while UART0 receives
// about 38 characters: the 16-byte receive FIFO overruns. The link traces
// every poll, so it writes to the console all the time. Two requests sent
// back to back lose their characters beyond the FIFO's 16 and, through
// the overrun report, the first one too; neither is answered.
TEST(Overrun, SlowConsoleOverrunsTheFifoAndTheLinkRecoversAfterwards) {
  Scenario s;
  s.stopAtSeconds = 1.2;
  s.setup = [] {
    wire::listen();
    wire::watchLed();
    wire::slowConsoleBetween(390, 470, 40);
    wire::sendAt(400, std::string(kStart) + kReadLine);
    wire::noteUartStatusAt(500);
    wire::sendAt(600, kReadLine);
    wire::sendAt(700, kReadUnknown);
  };
  const Outcome o = harness::run(s);
  EXPECT_TRUE(wire::ranToTheEnd(o, 1200));
  const auto status = wire::uartStatuses(o);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0] & kLineErrors, static_cast<std::uint32_t>(LSR_OE));
  EXPECT_EQ(countLines(o, "Register"), 0u);
  EXPECT_EQ(wire::frameTexts(o),
            (std::vector<std::string>{kReadLineReply, kReadUnknownReply}));
}

// ---- Bursts ----------------------------------------------------------------

std::string repeated(const std::string& frame, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += frame;
  return out;
}

// 30 requests back to back: 510 characters, ten times the queue and eight
// times the ring. The link takes characters faster than the line brings
// them, so nothing is lost.
TEST(Burst, BackToBackRequestsAreAllAnswered) {
  Scenario s;
  s.stopAtSeconds = 1.5;
  s.setup = [] {
    wire::listen();
    wire::watchLed();
    wire::sendAt(400, repeated(kReadLine, 30));
    wire::noteQueuePeakBetween(400, 1400);
    wire::noteUartStatusAt(1400);
  };
  const Outcome o = harness::run(s);
  EXPECT_TRUE(wire::ranToTheEnd(o, 1500));
  EXPECT_EQ(wire::frameTexts(o), std::vector<std::string>(30, kReadLineReply));
  const auto peaks = wire::queuePeaks(o);
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_LT(peaks[0], 50u);
  EXPECT_EQ(wire::uartStatuses(o), std::vector<std::uint32_t>{0});
}

// A second start in the same 200 ms period waits in the register map until
// the controller has taken the first; meanwhile the link takes no
// character. Requests that keep coming fill the 50-byte queue; later
// bytes reach only the ring, which wraps, and are lost to the link.
TEST(Burst, RequestsWhileTheLinkWaitsOverflowTheQueueAndLaterOnesAreAnswered) {
  Scenario s;
  s.stopAtSeconds = 2.0;
  s.setup = [] {
    wire::listen();
    wire::watchLed();
    wire::sendAt(1010, std::string(kStart) + kStart + repeated(kReadLine, 20));
    wire::noteQueuePeakBetween(1010, 1500);
    wire::sendAt(1700, kReadUnknown);
  };
  const Outcome o = harness::run(s);
  EXPECT_TRUE(wire::ranToTheEnd(o, 2000));
  const auto peaks = wire::queuePeaks(o);
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_EQ(peaks[0], 50u);
  EXPECT_EQ(countLines(o, "Register 0 Value 1"), 2u);
  EXPECT_TRUE(allWellFormed(o));
  const auto frames = wire::frameTexts(o);
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[0], ":010601000117\r\n");
  EXPECT_EQ(frames[1], ":010601000117\r\n");
  EXPECT_LT(frames.size(), 2u + 20u + 1u);  // some reads were lost
  EXPECT_EQ(frames.back(), kReadUnknownReply);
}

// ---- Pauses inside a frame -------------------------------------------------

// The receiver has no time limit between characters: a request spread
// out over seconds is answered. With the receive trigger at one byte the
// driver takes every character at once, so the FIFO's character time-out
// never comes.
class SplitFrame : public ::testing::TestWithParam<double> {};

TEST_P(SplitFrame, IsAnsweredWhateverThePause) {
  const double gap = GetParam();
  Scenario s;
  s.stopAtSeconds = std::max(1.2, (400 + 17 * gap + 300) / 1000.0);
  s.setup = [gap] {
    wire::listen();
    wire::watchLed();
    wire::sendSpacedAt(400, kReadLine, gap);
    wire::noteUartStatusAt(400 + 17 * gap + 100);
  };
  const Outcome o = harness::run(s);
  EXPECT_TRUE(wire::ranToTheEnd(o, s.stopAtSeconds * 1000));
  EXPECT_EQ(wire::frameTexts(o), std::vector<std::string>{kReadLineReply});
  EXPECT_EQ(wire::uartStatuses(o), std::vector<std::uint32_t>{0});
}

// Five character times, then a tenth of a second and a third of a second.
INSTANTIATE_TEST_SUITE_P(
    Gaps, SplitFrame, ::testing::Values(5 * wire::kCharMs, 100.0, 333.0),
    [](const ::testing::TestParamInfo<double>& p) {
      return param_names::identifier(std::to_string(p.param)) + "_ms";
    });

// With interrupts held off for longer than four character times by a
// slow console, characters of a paused request wait in the FIFO until
// the time-out: the driver takes them through the time-out cause, keeps
// them, and notes the time-out in bit 8 of its status word.
TEST(SplitFrame, CharactersTakenOnTheTimeOutKeepTheirPlace) {
  Scenario s;
  s.stopAtSeconds = 2.0;
  s.setup = [] {
    wire::listen();
    wire::watchLed();
    wire::slowConsoleBetween(390, 900, 10);
    wire::sendSpacedAt(400, kReadLine, 25);
    wire::noteUartStatusAt(950);
  };
  const Outcome o = harness::run(s);
  EXPECT_TRUE(wire::ranToTheEnd(o, 2000));
  EXPECT_EQ(wire::frameTexts(o), std::vector<std::string>{kReadLineReply});
  const auto status = wire::uartStatuses(o);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0], 0x100u);
}

// ---- Garbage between frames ----------------------------------------------

struct GarbageCase {
  const char* name;
  std::string garbage;
  std::vector<std::string> replies;  // to the two reads that follow
};

void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }

class Garbage : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(Garbage, BetweenFramesCostsAtMostTheFrameItRunsInto) {
  const GarbageCase c = GetParam();
  Scenario s;
  s.stopAtSeconds = 1.2;
  const std::string garbage = c.garbage;
  s.setup = [garbage] {
    wire::listen();
    wire::watchLed();
    wire::sendAt(400, garbage);
    wire::sendAt(500, kReadLine);
    wire::sendAt(600, kReadUnknown);
  };
  const Outcome o = harness::run(s);
  EXPECT_TRUE(wire::ranToTheEnd(o, 1200));
  EXPECT_EQ(wire::frameTexts(o), c.replies);
  EXPECT_EQ(countLines(o, "Register"), 0u);
}

// Outside a frame everything but a colon is dropped. A colon opens a frame
// that lasts until CR LF, so a colon without an end takes in the next
// request, whose LRC then fails; a colon with its own CR LF is a frame
// too short to hold a request and is dropped unread.
INSTANTIATE_TEST_SUITE_P(
    Cases, Garbage,
    ::testing::Values(
        GarbageCase{"text_and_line_ends",
                    "\r\n\n\rhello 0106000000 \r\n\x7f\xff\xfe",
                    {kReadLineReply, kReadUnknownReply}},
        GarbageCase{"binary_noise",
                    std::string("\x01\x80\xff\r\n\x00", 6),
                    {kReadLineReply, kReadUnknownReply}},
        GarbageCase{"colon_without_an_end", "noise:0106", {kReadUnknownReply}},
        GarbageCase{"colon_with_an_end",
                    ":zz\r\n",
                    {kReadLineReply, kReadUnknownReply}}),
    [](const ::testing::TestParamInfo<GarbageCase>& c) {
      return std::string(c.param.name);
    });

// ---- Short frames after a long one -----------------------------------------

// A write of register 1 in the standard 16-bit shape leaves its fields in
// the receive buffer; a shorter frame that follows must not be answered
// from them.
struct ShortCase {
  const char* name;
  const char* frame;
  std::size_t lrcTraces;  // of the short frame: 0 when dropped unread
  bool answered;
};

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class ShortFrame : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortFrame, AfterALongOneIsNotAnsweredFromStaleFields) {
  const ShortCase c = GetParam();
  Scenario s;
  s.stopAtSeconds = 1.2;
  const std::string frame = c.frame;
  s.setup = [frame] {
    wire::listen();
    wire::watchLed();
    wire::sendAt(400, ":010600010000B8\r\n");
    wire::sendAt(500, frame);
    wire::sendAt(600, kReadUnknown);
  };
  const Outcome o = harness::run(s);
  EXPECT_TRUE(wire::ranToTheEnd(o, 1200));
  std::vector<std::string> expected{":010601010116\r\n"};
  if (c.answered) expected.push_back(kReadLineReply);
  expected.push_back(kReadUnknownReply);
  EXPECT_EQ(wire::frameTexts(o), expected);
  EXPECT_EQ(countLines(o, "LCR"), 2 + c.lrcTraces);
  EXPECT_EQ(countLines(o, "Register"), 1u);  // the long write's
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortFrame,
    ::testing::Values(
        ShortCase{"colon_cr_lf", ":\r\n", 0, false},
        ShortCase{"address_only", ":0100\r\n", 0, false},
        ShortCase{"read_without_register", ":01033C\r\n", 1, false},
        ShortCase{"write_without_register", ":010639\r\n", 1, false},
        ShortCase{"write_without_value", ":0106000178\r\n", 1, false},
        ShortCase{"read_without_quantity", ":0103000379\r\n", 1, true}),
    [](const ::testing::TestParamInfo<ShortCase>& c) {
      return std::string(c.param.name);
    });

// ---- Frames beyond the receive buffer -------------------------------------

// A read of the line register padded with `padding` zeros before its LRC,
// so that the frame holds 17 + padding characters.
std::string paddedRead(std::size_t padding) {
  std::string body = "010300030001" + std::string(padding, '0');
  const std::uint8_t lrc = master::CharacterLrc(body.data(), body.size());
  return ":" + body + master::HexHigh(lrc) + master::HexLow(lrc) + "\r\n";
}

struct LongCase {
  const char* name;
  std::string frame;
  bool answered;
  std::size_t lrcTraces;
};

void PrintTo(const LongCase& c, std::ostream* os) { *os << c.name; }

class LongFrame : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongFrame, IsAnsweredOnlyWhenItFitsTheBuffer) {
  const LongCase c = GetParam();
  Scenario s;
  s.stopAtSeconds = 2.6;
  s.setup = [c] {
    wire::listen();
    wire::watchLed();
    wire::sendAt(400, c.frame);
    wire::sendAt(2400, kReadUnknown);
  };
  const Outcome o = harness::run(s);
  EXPECT_TRUE(wire::ranToTheEnd(o, 2600));
  std::vector<std::string> expected;
  if (c.answered) expected.push_back(kReadLineReply);
  expected.push_back(kReadUnknownReply);
  EXPECT_EQ(wire::frameTexts(o), expected);
  EXPECT_EQ(countLines(o, "LCR"), c.lrcTraces + 1);
}

// 1000 characters fill the buffer up to its last slot; one more and the
// frame is dropped at its 1001st character, unread, and the rest of it is
// ignored up to the next colon, which starts a frame afresh.
INSTANTIATE_TEST_SUITE_P(
    Cases, LongFrame,
    ::testing::Values(
        LongCase{"exactly_1000_characters", paddedRead(983), true, 1},
        LongCase{"1001_characters", paddedRead(984), false, 0},
        LongCase{"1500_characters", paddedRead(1483), false, 0},
        LongCase{"run_on_then_a_request",
                 ":" + std::string(1100, '0') + kReadLine, true, 1},
        LongCase{"request_inside_an_open_frame",
                 ":" + std::string(500, '0') + kReadLine, false, 1}),
    [](const ::testing::TestParamInfo<LongCase>& c) {
      return std::string(c.param.name);
    });

}  // namespace
