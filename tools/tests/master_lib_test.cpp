#include "master_lib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace master {
namespace {

// Sum of the character codes between the colon and the LRC plus the LRC
// byte: zero (mod 256) for a frame whose LRC is taken over its characters.
unsigned CharacterSumWithLrc(const std::string& frame) {
  const std::size_t lrc_at = frame.size() - 4;
  unsigned sum = std::stoul(frame.substr(lrc_at, 2), nullptr, 16);
  for (std::size_t i = 1; i < lrc_at; ++i) {
    sum += static_cast<unsigned char>(frame[i]);
  }
  return sum & 0xFFu;
}

TEST(CharacterLrcTest, IsTakenOverTheCharactersNotTheBytes) {
  // The bytes 01 03 would give 0xFC; the characters "0103" give 0x3C.
  EXPECT_EQ(CharacterLrc("0103", 4), 0x3C);
  EXPECT_EQ(CharacterLrc("010300030001", 12), 0xB8);
  EXPECT_EQ(CharacterLrc("", 0), 0x00);
}

TEST(RequestTest, ReadOfTheLineRegister) {
  EXPECT_EQ(BuildReadRequest(kRegLine), ":010300030001B8\r\n");
}

TEST(RequestTest, WriteOfTheStartRegister) {
  EXPECT_EQ(BuildWriteRequest(kRegStart, 1), ":010600000118\r\n");
}

TEST(RequestTest, EveryRegisterAndValueIsUpperCaseWithACharacterLrc) {
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    const std::string read = BuildReadRequest(byte);
    const std::string write = BuildWriteRequest(kRegStart, byte);
    ASSERT_EQ(read.size(), 17u);
    ASSERT_EQ(write.size(), 15u);
    EXPECT_EQ(CharacterSumWithLrc(read), 0u) << read;
    EXPECT_EQ(CharacterSumWithLrc(write), 0u) << write;
    const std::string hex = "0123456789ABCDEF";
    EXPECT_EQ(read.substr(7, 2), std::string({hex[b >> 4], hex[b & 15]}));
    EXPECT_EQ(write.substr(9, 2), std::string({hex[b >> 4], hex[b & 15]}));
  }
}

struct ReadReplyCase {
  const char* name;
  const char* frame;
  ReplyError error;
  unsigned value;
};

class ReadReplyTest : public ::testing::TestWithParam<ReadReplyCase> {};

TEST_P(ReadReplyTest, GivesTheValueOrNamesTheFault) {
  const ReadReplyCase& c = GetParam();
  const ReplyCheck check = CheckReadReply(c.frame);
  EXPECT_EQ(check.error, c.error) << check.message;
  if (c.error == ReplyError::kNone) {
    EXPECT_EQ(check.value, c.value);
    EXPECT_TRUE(check.message.empty());
  } else {
    EXPECT_FALSE(check.message.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReadReplyTest,
    ::testing::Values(
        ReadReplyCase{"good", ":0103010576\r\n", ReplyError::kNone, 5},
        ReadReplyCase{"upper_case_value", ":010301FF4F\r\n", ReplyError::kNone,
                      255},
        ReadReplyCase{"lower_case_lrc", ":010301FF4f\r\n", ReplyError::kNone,
                      255},
        // Lower-case letters in the data change the character sum.
        ReadReplyCase{"lower_case_value", ":010301ff0F\r\n", ReplyError::kNone,
                      255},
        ReadReplyCase{"bad_lrc", ":0103010577\r\n", ReplyError::kLrc, 0},
        ReadReplyCase{"byte_wise_lrc", ":01030105F6\r\n", ReplyError::kLrc, 0},
        ReadReplyCase{"too_long", ":010301050016\r\n", ReplyError::kLength, 0},
        ReadReplyCase{"too_short", ":01033C\r\n", ReplyError::kLength, 0},
        ReadReplyCase{"odd_characters", ":01030105076\r\n", ReplyError::kLength,
                      0},
        ReadReplyCase{"only_the_lrc", ":00\r\n", ReplyError::kLength, 0},
        ReadReplyCase{"write_function", ":0106010573\r\n",
                      ReplyError::kFunction, 0},
        ReadReplyCase{"exception_function", ":018601056B\r\n",
                      ReplyError::kFunction, 0},
        ReadReplyCase{"other_address", ":0203010575\r\n", ReplyError::kAddress,
                      0},
        ReadReplyCase{"two_data_bytes_announced", ":0103020575\r\n",
                      ReplyError::kByteCount, 0},
        ReadReplyCase{"not_hex", ":01030105G6\r\n", ReplyError::kNotHex, 0},
        ReadReplyCase{"no_colon", "0103010576\r\n", ReplyError::kFraming, 0},
        ReadReplyCase{"lf_without_cr", ":0103010576\n", ReplyError::kFraming,
                      0},
        ReadReplyCase{"empty", "", ReplyError::kFraming, 0}),
    [](const ::testing::TestParamInfo<ReadReplyCase>& tpi) {
      return std::string(tpi.param.name);
    });

struct WriteReplyCase {
  const char* name;
  const char* frame;
  std::uint8_t reg;
  ReplyError error;
  unsigned result;
};

class WriteReplyTest : public ::testing::TestWithParam<WriteReplyCase> {};

TEST_P(WriteReplyTest, Check) {
  const WriteReplyCase& c = GetParam();
  const ReplyCheck check = CheckWriteReply(c.frame, c.reg);
  EXPECT_EQ(check.error, c.error) << check.message;
  if (c.error == ReplyError::kNone) {
    EXPECT_EQ(check.value, c.result);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, WriteReplyTest,
    ::testing::Values(
        WriteReplyCase{"good", ":010601000117\r\n", 0, ReplyError::kNone, 1},
        WriteReplyCase{"other_register", ":010601010116\r\n", 0,
                       ReplyError::kRegister, 0},
        WriteReplyCase{"read_function", ":01030100011A\r\n", 0,
                       ReplyError::kFunction, 0},
        WriteReplyCase{"read_reply_length", ":0106010078\r\n", 0,
                       ReplyError::kLength, 0},
        WriteReplyCase{"bad_lrc", ":010601000118\r\n", 0, ReplyError::kLrc, 0}),
    [](const ::testing::TestParamInfo<WriteReplyCase>& tpi) {
      return std::string(tpi.param.name);
    });

TEST(PrintableTest, ShowsControlCharacters) {
  EXPECT_EQ(Printable(":01\r\n\x01"), ":01\\r\\n\\x01");
}

// Feeds `input` and returns the frames completed, "OVERFLOW" for an overrun.
std::vector<std::string> Collect(const std::string& input) {
  FrameCollector collector;
  std::vector<std::string> frames;
  for (char c : input) {
    switch (collector.Feed(c)) {
      case FrameCollector::Status::kIncomplete:
        break;
      case FrameCollector::Status::kComplete:
        frames.push_back(collector.frame());
        break;
      case FrameCollector::Status::kOverflow:
        frames.push_back("OVERFLOW");
        break;
    }
  }
  return frames;
}

struct CollectCase {
  const char* name;
  std::string input;
  std::vector<std::string> frames;
};

class FrameCollectorTest : public ::testing::TestWithParam<CollectCase> {};

TEST_P(FrameCollectorTest, CutsTheStreamIntoWholeFrames) {
  EXPECT_EQ(Collect(GetParam().input), GetParam().frames);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FrameCollectorTest,
    ::testing::Values(
        CollectCase{"one", ":0103010576\r\n", {":0103010576\r\n"}},
        CollectCase{"garbage_before_colon",
                    std::string("\r\n\0\xFF", 4) + "starting trajectory\r\n" +
                        ":0103010576\r\n",
                    {":0103010576\r\n"}},
        CollectCase{"colon_in_garbage",
                    "uart0: ready :01\r:0103010576\r\n",
                    {":0103010576\r\n"}},
        CollectCase{"lf_alone_and_cr_alone_do_not_end",
                    ":01\n03\r01\r\r\n",
                    {":01\n03\r01\r\r\n"}},
        CollectCase{"two_in_a_row_with_text_between",
                    ":0103010576\r\nxx\r\n:010601000117\r\n",
                    {":0103010576\r\n", ":010601000117\r\n"}},
        CollectCase{"unfinished", ":0103010576\r", {}},
        CollectCase{
            "overflow", ":" + std::string(kMaxFrameLength, '0'), {"OVERFLOW"}}),
    [](const ::testing::TestParamInfo<CollectCase>& tpi) {
      return std::string(tpi.param.name);
    });

TEST(FrameCollectorTest, HuntsAgainAfterAnOverflow) {
  const std::string input =
      ":" + std::string(kMaxFrameLength, '0') + "\r\n:0103010576\r\n";
  EXPECT_EQ(Collect(input),
            (std::vector<std::string>{"OVERFLOW", ":0103010576\r\n"}));
}

struct RegisterCase {
  const char* text;
  bool ok;
  unsigned reg;
};

TEST(ParseReadRegisterTest, NamesAndNumbers) {
  const RegisterCase cases[] = {
      {"x", true, 0},     {"y", true, 1},
      {"z", true, 2},     {"line", true, 3},
      {"0", true, 0},     {"255", true, 255},
      {"256", false, 0},  {"-1", false, 0},
      {"", false, 0},     {"X", false, 0},
      {"3a", false, 0},   {"start", false, 0},
      {"0x03", false, 0}, {"99999999999", false, 0},
  };
  for (const RegisterCase& c : cases) {
    std::uint8_t reg = 77;
    EXPECT_EQ(ParseReadRegister(c.text, &reg), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(reg, c.reg) << c.text;
    }
  }
}

}  // namespace
}  // namespace master
