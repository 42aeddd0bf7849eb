// The shared command-line style: numbers in range and format or refused,
// "--opt value" and "--opt=value", flags, positional words.
#include "cmdline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(CmdlineNumbers, UnsignedTakesOnlyWholeDecimalsInRange) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},  // one past: never wrapped
      {"99999999999999999999", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t v = 12345;
    EXPECT_EQ(cmdline::parseUnsigned(c.text, 0, UINT64_MAX, &v), c.ok)
        << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 12345u) << c.text;
  }
  std::uint64_t v = 0;
  EXPECT_FALSE(cmdline::parseUnsigned("256", 0, 255, &v));
  EXPECT_FALSE(cmdline::parseUnsigned("0", 1, 255, &v));
}

TEST(CmdlineNumbers, SignedAndDecimalRespectTheirRanges) {
  long long s = 0;
  EXPECT_TRUE(
      cmdline::parseSigned("-9223372036854775808", INT64_MIN, INT64_MAX, &s));
  EXPECT_EQ(s, INT64_MIN);
  EXPECT_FALSE(
      cmdline::parseSigned("9223372036854775808", INT64_MIN, INT64_MAX, &s));
  EXPECT_FALSE(cmdline::parseSigned("-1", 0, 10, &s));
  EXPECT_FALSE(cmdline::parseSigned("--1", -10, 10, &s));

  struct Case {
    const char* text;
    bool ok;
  };
  const Case decimals[] = {
      {"1", true},      {"0.5", true},  {".5", true},   {"12.25", true},
      {"1e3", false},   {"inf", false}, {"nan", false}, {"-1", false},
      {"1.2.3", false}, {".", false},   {"", false},    {"20000001", false}};
  for (const Case& c : decimals) {
    double d = 0;
    EXPECT_EQ(cmdline::parseDecimal(c.text, 0, 2e7, &d), c.ok) << c.text;
  }
}

TEST(CmdlineParse, BothSpellingsFlagsAndPositionalWords) {
  std::uint64_t seed = 0;
  bool flag = false;
  const std::vector<cmdline::Option> options = {
      {"--seed", true, cmdline::unsignedInto("--seed", 0, 100, &seed)},
      {"--flag", false,
       [&flag](const std::string&, std::string*) {
         flag = true;
         return true;
       }},
  };
  std::vector<std::string> words;
  std::string error;
  EXPECT_EQ(cmdline::parse({"read", "--seed", "7", "--flag", "line"}, options,
                           &words, &error),
            cmdline::Outcome::kRun);
  EXPECT_EQ(seed, 7u);
  EXPECT_TRUE(flag);
  EXPECT_EQ(words, (std::vector<std::string>{"read", "line"}));
  EXPECT_EQ(cmdline::parse({"--seed=9"}, options, nullptr, &error),
            cmdline::Outcome::kRun);
  EXPECT_EQ(seed, 9u);

  struct Case {
    std::vector<std::string> args;
    cmdline::Outcome outcome;
    const char* says;
  };
  const Case cases[] = {
      {{"--help"}, cmdline::Outcome::kHelp, ""},
      {{"-h"}, cmdline::Outcome::kHelp, ""},
      {{"--version"}, cmdline::Outcome::kVersion, ""},
      {{"--seed"}, cmdline::Outcome::kError, "needs a value"},
      {{"--seed", "101"}, cmdline::Outcome::kError, "0 to 100"},
      {{"--seed=-1"}, cmdline::Outcome::kError, "'-1'"},
      {{"--flag=1"}, cmdline::Outcome::kError, "takes no value"},
      {{"--other"}, cmdline::Outcome::kError, "unknown option"},
      {{"word"}, cmdline::Outcome::kError, "unexpected"},
  };
  for (const Case& c : cases) {
    error.clear();
    EXPECT_EQ(cmdline::parse(c.args, options, nullptr, &error), c.outcome)
        << c.args[0];
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// A mistyped word gets the nearest candidate, within two edits (a swap of
// neighbours is one), and nothing when none is near enough to be meant.
TEST(CmdlineSuggest, NearestCandidateWithinTwoEdits) {
  const std::vector<std::string> commands = {"read", "start", "watch"};
  struct Case {
    const char* word;
    const char* meant;
  };
  const Case cases[] = {
      {"raed", "read"},   {"red", "read"},    {"reads", "read"},
      {"strat", "start"}, {"wacth", "watch"}, {"Watch", "watch"},
      {"stop", ""},       {"x", ""},          {"", ""},
      {"readwatch", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmdline::closest(c.word, commands), c.meant) << c.word;
  }
  EXPECT_EQ(cmdline::didYouMean("raed", commands), "; did you mean 'read'?");
  EXPECT_EQ(cmdline::didYouMean("stop", commands), "");

  // Options too, --help and --version among them.
  std::string error;
  const std::vector<cmdline::Option> options = {
      {"--stop-at", true,
       [](const std::string&, std::string*) { return true; }}};
  EXPECT_EQ(cmdline::parse({"--stop-a", "1"}, options, nullptr, &error),
            cmdline::Outcome::kError);
  EXPECT_EQ(error, "unknown option '--stop-a'; did you mean '--stop-at'?");
  EXPECT_EQ(cmdline::parse({"--hlep"}, options, nullptr, &error),
            cmdline::Outcome::kError);
  EXPECT_EQ(error, "unknown option '--hlep'; did you mean '--help'?");
}

}  // namespace
