// The link's hexadecimal codec and its LRC over characters.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "modbus.h"

namespace {

struct DecodeCase {
  char high;
  char low;
  uint8_t byte;
};

TEST(CodecTest, DecodeFollowsTheNibbleRule) {
  const DecodeCase cases[] = {
      {'3', 'C', 0x3C},
      {'3', 'c', 0x3C},
      {'f', 'f', 0xFF},
      {'F', 'F', 0xFF},
      {'0', '0', 0x00},
      {'A', '5', 0xA5},
      {'9', 'a', 0x9A},
      // Not hex digits: the same rule, nothing rejected.
      {'0', ':', 0x0A},  // code 0x3A, not above 0x40
      {'3', '<', 0x3C},  // code 0x3C
      {'1', 'G', 0x10},  // G gives 16: OR sets bit 4, no carry to 0x20
      {'G', '0', 0x00},  // 16 << 4 leaves the byte
      {'z', 'z', 0x33},  // 19: (19 << 4 | 19) & 0xFF
      {'@', '@', 0x00},  // 0x40 is still a digit-side code
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(std::string(1, c.high) + c.low);
    EXPECT_EQ(decode(static_cast<uint8_t>(c.high), static_cast<uint8_t>(c.low)),
              c.byte);
  }
}

TEST(CodecTest, EveryByteEncodesInUpperCaseAndDecodesBack) {
  const char* digits = "0123456789ABCDEF";
  for (int b = 0; b <= 0xFF; b++) {
    SCOPED_TRACE(b);
    uint8_t value = static_cast<uint8_t>(b);
    uint8_t high = encodeHigh(value);
    uint8_t low = encodeLow(value);
    EXPECT_EQ(high, digits[b >> 4]);
    EXPECT_EQ(low, digits[b & 0x0F]);
    EXPECT_EQ(decode(high, low), value);
  }
}

struct LrcCase {
  const char* name;
  std::string frame;
  int start;
  int end;
  uint8_t lrc;
};

TEST(CodecTest, LrcIsTakenOverTheCharacters) {
  const LrcCase cases[] = {
      // 0x30 + 0x31 + 0x30 + 0x33 = 0xC4; the byte-wise LRC would be 0xFC.
      {"0103", "0103", 0, 4, 0x3C},
      {"end is exclusive", ":0103XY\r\n", 1, 5, 0x3C},
      {"request of the read example", ":010300030001B8\r\n", 1, 13, 0xB8},
      {"reply of the write example", ":010601000117\r\n", 1, 11, 0x17},
      {"empty range", "0103", 2, 2, 0x00},
      {"end below start", "0103", 3, 1, 0x00},
      {"negative end", "0103", 0, -5, 0x00},
      {"sum of 256", "\x80\x80", 0, 2, 0x00},
      {"carries dropped", "\xFF\xFF\x03", 0, 3, 0xFF},  // 0x201 -> 0x01
  };
  for (const LrcCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string frame = c.frame;
    EXPECT_EQ(
        calculateLRC(reinterpret_cast<uint8_t*>(frame.data()), c.start, c.end),
        c.lrc);
  }
}

TEST(CodecTest, LrcCompletesTheCharacterSumToZero) {
  uint8_t chars[] = {'0', '1', '0', '3'};
  uint8_t sum = 0;
  for (uint8_t c : chars) {
    sum = static_cast<uint8_t>(sum + c);
  }
  EXPECT_EQ(static_cast<uint8_t>(sum + calculateLRC(chars, 0, 4)), 0);
}

}  // namespace
