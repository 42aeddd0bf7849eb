// The program store and the state store, called directly: every line of
// the program, its first and last line, the entry that loads nothing, and
// the state's getters and setters.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "quillet.h"
#include "tessary.h"

extern "C" ptj_Data ptj_program[];

namespace {

// The same float, bit for bit (0.0 and -0.0 differ).
bool sameBits(float a, float b) {
  static_assert(sizeof(float) == sizeof(std::uint32_t), "float size");
  std::uint32_t bitsA = 0;
  std::uint32_t bitsB = 0;
  std::memcpy(&bitsA, &a, sizeof a);
  std::memcpy(&bitsB, &b, sizeof b);
  return bitsA == bitsB;
}

// Leaves the stores as start-up leaves them, whatever a test wrote (the
// firmware runs of the same program start from this process's state).
class Stores : public ::testing::Test {
 protected:
  void TearDown() override {
    ptj_init();
    stt_setCurrentLine(0);
    stt_setX(0.0f);
    stt_setY(0.0f);
    stt_setZ(0.0f);
  }
};

ptj_Data lineValue(int line) {
  return ptj_Data{static_cast<float>(line) + 0.25f,
                  -static_cast<float>(line) - 0.5f,
                  static_cast<float>(line * 1000 + 7)};
}

TEST_F(Stores, InitClearsEveryLineAndGetLineReturnsEachLine) {
  for (int line = 0; line < ptj_lineCount; ++line) {
    ptj_program[line] = lineValue(line);
  }
  for (int line = 0; line < ptj_lineCount; ++line) {
    const ptj_Data got = ptj_getLine(line);
    const ptj_Data want = lineValue(line);
    EXPECT_EQ(got.x, want.x) << line;
    EXPECT_EQ(got.y, want.y) << line;
    EXPECT_EQ(got.z, want.z) << line;
  }
  ptj_init();
  for (int line = 0; line < ptj_lineCount; ++line) {
    const ptj_Data got = ptj_getLine(line);
    EXPECT_EQ(got.x, 0.0f) << line;
    EXPECT_EQ(got.y, 0.0f) << line;
    EXPECT_EQ(got.z, 0.0f) << line;
  }
}

TEST_F(Stores, FirstAndLastLineAreTheTablesEnds) {
  ASSERT_EQ(ptj_lineCount, 50);
  ptj_init();
  ptj_program[0] = ptj_Data{1.5f, -2.5f, 3.5f};
  ptj_program[49] = ptj_Data{-49.5f, 49.25f, 1e9f};
  const ptj_Data first = ptj_getLine(0);
  const ptj_Data last = ptj_getLine(49);
  EXPECT_EQ(first.x, 1.5f);
  EXPECT_EQ(first.y, -2.5f);
  EXPECT_EQ(first.z, 3.5f);
  EXPECT_EQ(last.x, -49.5f);
  EXPECT_EQ(last.y, 49.25f);
  EXPECT_EQ(last.z, 1e9f);
  // Their neighbours are untouched.
  EXPECT_EQ(ptj_getLine(1).x, 0.0f);
  EXPECT_EQ(ptj_getLine(48).z, 0.0f);
}

TEST_F(Stores, StoringAProgramTextChangesNoLine) {
  for (int line = 0; line < ptj_lineCount; ++line) {
    ptj_program[line] = lineValue(line);
  }
  char text[] = "G1 X10 Y20 Z30\nG1 X-1 Y-2 Z-3\n";
  ptj_storeProgram(text);
  for (int line = 0; line < ptj_lineCount; ++line) {
    const ptj_Data want = lineValue(line);
    EXPECT_TRUE(sameBits(ptj_program[line].x, want.x)) << line;
    EXPECT_TRUE(sameBits(ptj_program[line].y, want.y)) << line;
    EXPECT_TRUE(sameBits(ptj_program[line].z, want.z)) << line;
  }
  EXPECT_STREQ(text, "G1 X10 Y20 Z30\nG1 X-1 Y-2 Z-3\n");
}

TEST_F(Stores, StateKeepsWhatIsStoredWithoutBounds) {
  for (int line : {0, 1, 49, 50, 51, -1, -2147483647 - 1, 2147483647}) {
    stt_setCurrentLine(line);
    EXPECT_EQ(stt_getCurrentLine(), line);
    EXPECT_EQ(stt_line, line);
  }
  struct Position {
    float x, y, z;
  };
  for (const Position& p :
       {Position{2.9f, -2.9f, 0.0f}, Position{-1e20f, 3e9f, -0.5f}}) {
    stt_setX(p.x);
    stt_setY(p.y);
    stt_setZ(p.z);
    EXPECT_EQ(stt_getX(), p.x);
    EXPECT_EQ(stt_getY(), p.y);
    EXPECT_EQ(stt_getZ(), p.z);
    EXPECT_EQ(stt_x, p.x);
    EXPECT_EQ(stt_y, p.y);
    EXPECT_EQ(stt_z, p.z);
  }
  // The state store's init leaves the values alone.
  stt_setCurrentLine(7);
  stt_init();
  EXPECT_EQ(stt_getCurrentLine(), 7);
}

}  // namespace
