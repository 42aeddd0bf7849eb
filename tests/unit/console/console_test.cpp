// Console output and the standard library's allocation entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "basic_io.h"
#include "consoleprint.h"
#include "portable.h"
#include "sim/host/cpu.h"

struct _reent;
extern "C" {
void* _malloc_r(struct _reent*, size_t);
void _free_r(struct _reent*, void*);
void* _calloc_r(struct _reent*, size_t, size_t);
void* _realloc_r(struct _reent*, void*, size_t);
}

namespace {

// Every console write the firmware makes, one entry per write.
std::vector<std::string>& writes() {
  static std::vector<std::string> w;
  return w;
}

class Console : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim::setConsoleFd(-1);
    sim::addConsoleObserver(
        [](const char* d, std::size_t n) { writes().emplace_back(d, n); });
  }
  void SetUp() override { writes().clear(); }
};

TEST_F(Console, EmptyTextIsAWriteOfNothingThatSucceeds) {
  char empty[] = "";
  EXPECT_EQ(consoleprint(empty), 0);
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_EQ(writes()[0], "");
}

TEST_F(Console, ConsoleprintWritesTheTextAsItIs) {
  char text[] = "abc\r\n";
  EXPECT_EQ(consoleprint(text), 0);
  EXPECT_EQ(writes(), std::vector<std::string>{"abc\r\n"});
}

TEST_F(Console, PrintStringWritesUpToFortyNineCharactersAtOnce) {
  const std::string text(49, 'x');
  vPrintString(text.c_str());
  EXPECT_EQ(writes(), std::vector<std::string>{text});
}

TEST_F(Console, LongerTextGoesOutWholeInPiecesThatFitTheBuffer) {
  std::string text;
  for (int i = 0; i < 120; ++i) text.push_back(static_cast<char>('a' + i % 26));
  vPrintString(text.c_str());
  std::string joined;
  for (const auto& w : writes()) {
    EXPECT_LE(w.size(), 49u);
    joined += w;
  }
  EXPECT_EQ(joined, text);
}

TEST_F(Console, PrintStringAndNumberPrintsTheNumberUnsigned) {
  struct Case {
    const char* text;
    unsigned long value;
    const char* expected;
  };
  const Case cases[] = {
      {"hello", 4294967295UL, "hello 4294967295\n"},
      {"zero", 0, "zero 0\n"},
      {"", 7, " 7\n"},
  };
  for (const Case& c : cases) {
    writes().clear();
    vPrintStringAndNumber(c.text, c.value);
    std::string joined;
    for (const auto& w : writes()) joined += w;
    EXPECT_EQ(joined, c.expected);
  }
}

// The firmware's printf on the simulator's console stream: each line is
// one console write, as the line-buffered stream makes it, whether the
// simulator formats it itself or leaves it to the C library.
TEST_F(Console, EachPrintedLineIsOneConsoleWrite) {
  FILE* const saved = stdout;
  sim::attachFirmwareStdout();
  printf("got %x\n", 0xffu);
  printf("X=%d Y=%d Z=%d\n", -290, 0, 290);
  printf("held ");  // no newline yet: it waits in the stream
  printf("then %s\n", "out");
  printf("%5.2f|%+d\n", 1.5, 3);  // not the simulator's own conversions
  printf("two\nlines\n");         // two lines: two writes
  std::fflush(stdout);
  stdout = saved;
  const std::vector<std::string> expected = {
      "got ff\n",        "X=-290 Y=0 Z=290\n",
      "held then out\n", " 1.50|+3\n",
      "two\n",           "lines\n"};
  EXPECT_EQ(writes(), expected);
}

TEST(Alloc, CallocGivesZeroedMemoryEvenWhereBlocksWereUsed) {
  unsigned char* used = static_cast<unsigned char*>(_malloc_r(nullptr, 32));
  ASSERT_NE(used, nullptr);
  std::memset(used, 0xAB, 32);
  _free_r(nullptr, used);
  unsigned char* p = static_cast<unsigned char*>(_calloc_r(nullptr, 4, 8));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, used);  // the same block came back
  for (int i = 0; i < 32; ++i) EXPECT_EQ(p[i], 0) << i;
  _free_r(nullptr, p);
}

TEST(Alloc, CallocWithAnOverflowingProductGivesNull) {
  const size_t before = xPortGetFreeHeapSize();
  EXPECT_EQ(_calloc_r(nullptr, SIZE_MAX / 2 + 1, 2), nullptr);
  EXPECT_EQ(_calloc_r(nullptr, 0x100000001ULL, 0x100000000ULL), nullptr);
  EXPECT_EQ(xPortGetFreeHeapSize(), before);
}

TEST(Alloc, ReallocCopiesTheOldPayloadAndMoves) {
  char* p = static_cast<char*>(_malloc_r(nullptr, 10));
  ASSERT_NE(p, nullptr);
  std::copy_n("0123456789", 10, p);
  char* bigger = static_cast<char*>(_realloc_r(nullptr, p, 100));
  ASSERT_NE(bigger, nullptr);
  EXPECT_NE(bigger, p);
  // The old block held 16 bytes of payload: its first ten are ours.
  EXPECT_EQ(std::memcmp(bigger, "0123456789", 10), 0);
  char* smaller = static_cast<char*>(_realloc_r(nullptr, bigger, 4));
  ASSERT_NE(smaller, nullptr);
  EXPECT_NE(smaller, bigger);
  EXPECT_EQ(std::memcmp(smaller, "0123", 4), 0);
  _free_r(nullptr, smaller);
}

TEST(Alloc, ReallocToZeroOrNoRoomKeepsTheOldBlock) {
  const char text[] = "keep me";
  char* p = static_cast<char*>(_malloc_r(nullptr, sizeof text));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, text, sizeof text);
  const size_t before = xPortGetFreeHeapSize();
  EXPECT_EQ(_realloc_r(nullptr, p, 0), nullptr);
  EXPECT_EQ(_realloc_r(nullptr, p, static_cast<size_t>(configTOTAL_HEAP_SIZE)),
            nullptr);
  EXPECT_EQ(xPortGetFreeHeapSize(), before);
  EXPECT_STREQ(p, text);
  _free_r(nullptr, p);
}

TEST(Alloc, ReallocOfNullIsAFreshBlock) {
  void* p = _realloc_r(nullptr, nullptr, 40);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
  _free_r(nullptr, p);
  _free_r(nullptr, nullptr);
}

}  // namespace
