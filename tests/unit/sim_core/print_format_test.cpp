// The console trace's own formatting of the common printf conversions: the
// same text as the C library, and a refusal (for the C library to format)
// of everything else.
#include "sim/host/print_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

int format(char* out, std::size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = sim::formatCommon(out, size, fmt, args);
  va_end(args);
  return n;
}

TEST(PrintFormat, NumbersAndCharactersComeOutAsTheCLibraryPrintsThem) {
  struct Case {
    const char* format;
    int a, b, c;
  };
  const Case cases[] = {
      {"got %x\n", 0xff, 0, 0},
      {"LCR rx=%x calc=%x \n", 0xb8, 0x4, 0},
      {"X=%d Y=%d Z=%d\n", -290, 0, 2147483647},
      {"%d|%i|%1d", INT_MIN, -1, 123},
      {"%u %x %X", -1, -1, -1},
      {"%5d|%-5d|%05d|", -42, 42, -42},
      {"%-05d|%2d|%02x", 42, 12345, 0},
      {"%08X|%3x|%10u", 0xBEEF, 0xabcde, 7},
      {"%c%c%3c|", 'o', 'k', 'z'},
      {"%-3c|%c", 'z', '\n', 0},
      {"100%%, %d%%", 50, 0, 0},
      {"plain text, no conversion", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const Case& t : cases) {
    char expected[128];
    std::snprintf(expected, sizeof expected, t.format, t.a, t.b, t.c);
    char got[128];
    const int n = format(got, sizeof got, t.format, t.a, t.b, t.c);
    EXPECT_EQ(n, static_cast<int>(std::string(expected).size())) << t.format;
    EXPECT_STREQ(got, expected) << t.format;
  }
}

TEST(PrintFormat, StringsComeOutAsTheCLibraryPrintsThem) {
  struct Case {
    const char* format;
    const char* text;
  };
  const Case cases[] = {
      {"[%s]", "abc"},   {"[%6s]", "ab"}, {"[%-6s]", "ab"},
      {"[%1s]", "long"}, {"[%s]", ""},
  };
  for (const Case& t : cases) {
    char expected[64];
    std::snprintf(expected, sizeof expected, t.format, t.text);
    char got[64];
    EXPECT_EQ(format(got, sizeof got, t.format, t.text),
              static_cast<int>(std::string(expected).size()))
        << t.format;
    EXPECT_STREQ(got, expected) << t.format;
  }
}

TEST(PrintFormat, LeavesEverythingElseToTheCLibrary) {
  const char* const refused[] = {
      "%5.2f", "%f",    "%+d", "% d", "%#x",  "%ld",  "%lu", "%p",        "%*d",
      "%.3d",  "%123d", "%o",  "%e",  "%05s", "%05c", "%5%", "ends in %",
  };
  for (const char* f : refused) {
    char out[64];
    EXPECT_EQ(format(out, sizeof out, f, 1, 2, 3), -1) << f;
  }
  char out[64];
  EXPECT_EQ(format(out, sizeof out, "%s", static_cast<const char*>(nullptr)),
            -1);
}

TEST(PrintFormat, RefusesTextThatDoesNotFitAndFillsWhatFitsExactly) {
  char out[8];
  EXPECT_EQ(format(out, 8, "%d", 1234567), 7);
  EXPECT_STREQ(out, "1234567");
  EXPECT_EQ(format(out, 8, "%d", 12345678), -1);
  EXPECT_EQ(format(out, 8, "abcdefgh"), -1);
  EXPECT_EQ(format(out, 8, "%9d", 1), -1);
  EXPECT_EQ(format(out, 8, "%s", "12345678"), -1);
  EXPECT_EQ(format(out, 0, ""), -1);
}

}  // namespace
