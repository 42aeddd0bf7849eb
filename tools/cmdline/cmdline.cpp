/*
 * Walks the argument words against a table of options and hands each option's value to its apply
 * function, which checks and stores it. parse drives this and stops at the first refusal or
 * request for help or version; the functions ending in Into build appliers that combine a parser,
 * a destination pointer and an error message. The number parsers write their result only on
 * success, so a refused text leaves the destination as it was. handle wraps parse for programs
 * without plain words and does the printing, while other callers use parse and print with
 * versionText and refusalText themselves.
 */
#include "cmdline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#ifndef VELTOR_VERSION
// Fallback for a build that does not define the version on its own.
#define VELTOR_VERSION "0.0.0"
#endif

namespace cmdline {
namespace {

// Compares whole names, so an abbreviation such as --time is not found. The result points into
// `options` and is valid only while that vector stays unchanged.
const Option* find(const std::vector<Option>& options,
                   const std::string& name) {
  for (const Option& o : options) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// False when nothing is left at `from`, so an empty text or a lone "-" does not pass as a number.
bool allDigits(const std::string& text, std::size_t from) {
  if (from >= text.size()) return false;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Edits from `a` to `b`: insertions, deletions, substitutions and swaps of
// two neighbours (the optimal string alignment distance). Words here are
// short; longer ones are not compared.
std::size_t editDistance(const std::string& a, const std::string& b) {
  // Bounds the table to 65 by 65 cells. The 64 returned for longer words is far above the limit in
  // closest, so they never lead to a suggestion.
  constexpr std::size_t kLongest = 64;
  if (a.size() > kLongest || b.size() > kLongest) return kLongest;
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`; row and
  // column 0 are pure insertions and deletions.
  std::vector<std::vector<std::size_t>> d(
      a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Counts a swap as one edit: "raed" to "read" gives 1, where two substitutions would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// 15 significant digits hide the binary rounding of a double, so a limit of 0.1 reads "0.1".
std::string rangeText(long double min, long double max) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.15Lg to %.15Lg", min, max);
  return buf;
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

// Values applied before a stop stay stored, and later words are not looked at: a mistake before
// --help is reported, one after it is not.
Outcome parse(const std::vector<std::string>& args,
              const std::vector<Option>& options,
              std::vector<std::string>* positional, std::string* error) {
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // A lone "-" and words such as "-5" count as plain words, so a negative number can be
    // positional.
    const bool isOption = !optionsEnded && arg.size() > 1 && arg[0] == '-' &&
                          !(arg.size() > 1 && (arg[1] >= '0' && arg[1] <= '9'));
    if (!isOption) {
      if (positional == nullptr) {
        *error = "unexpected argument '" + arg + "'";
        return Outcome::kError;
      }
      positional->push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") return Outcome::kHelp;
    if (arg == "--version") return Outcome::kVersion;
    std::string value;
    bool inlineValue = false;
    // Splits at the first '=', so --port=a=b gives the value "a=b". inlineValue tells --port= with
    // its empty value from --port, whose value is the next word.
    const std::size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      inlineValue = true;
    }
    const Option* option = find(options, arg);
    if (option == nullptr) {
      std::vector<std::string> names = {"--help", "--version"};
      for (const Option& o : options) names.emplace_back(o.name);
      *error = "unknown option '" + arg + "'" + didYouMean(arg, names);
      return Outcome::kError;
    }
    if (!option->takesValue && inlineValue) {
      *error = "option " + arg + " takes no value";
      return Outcome::kError;
    }
    if (option->takesValue && !inlineValue) {
      if (i + 1 >= args.size()) {
        *error = "option " + arg + " needs a value";
        return Outcome::kError;
      }
      // Takes the next word whatever it looks like: --value -5 hands "-5" to the applier, and
      // --port --help makes "--help" the device. The increment keeps the loop from reading that
      // word again.
      value = args[++i];
    }
    if (!option->apply(value, error)) return Outcome::kError;
  }
  return Outcome::kRun;
}

bool parseUnsigned(const std::string& text, std::uint64_t min,
                   std::uint64_t max, std::uint64_t* out) {
  if (!allDigits(text, 0)) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow wraps silently. With v =
    // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes; a 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

bool parseSigned(const std::string& text, long long min, long long max,
                 long long* out) {
  const bool negative = !text.empty() && text[0] == '-';
  if (!allDigits(text, negative ? 1 : 0)) return false;
  std::uint64_t magnitude = 0;
  if (!parseUnsigned(text.substr(negative ? 1 : 0), 0, UINT64_MAX,
                     &magnitude)) {
    return false;
  }
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(INT64_MAX);
  // The negative side reaches one further, to 9223372036854775808, the magnitude of the smallest
  // long long. The negation below is done unsigned because negating that value as a signed number
  // would overflow.
  if (magnitude > kLimit + (negative ? 1 : 0)) return false;
  const long long v = negative ? static_cast<long long>(0 - magnitude)
                               : static_cast<long long>(magnitude);
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

bool parseDecimal(const std::string& text, double min, double max,
                  double* out) {
  // Digits, at most one point, digits: no exponent, no sign unless the
  // range is negative, no "inf" or "nan".
  std::size_t i = 0;
  // Skips the sign only when the range has negative values; otherwise the loop meets the '-' and
  // refuses it.
  if (min < 0 && !text.empty() && text[0] == '-') i = 1;
  bool digits = false;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      digits = true;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // Refuses "", "-" and ".", which get through the loop without a digit; "5." and ".5" are
  // accepted.
  if (!digits) return false;
  const double v = std::strtod(text.c_str(), nullptr);
  // Digits alone can still exceed a double, in which case strtod returns infinity.
  if (!std::isfinite(v) || v < min || v > max) return false;
  *out = v;
  return true;
}

std::function<bool(const std::string&, std::string*)> unsignedInto(
    const char* name, std::uint64_t min, std::uint64_t max,
    std::uint64_t* out) {
  // Copies the pointers `name` and `out`, not what they point to, so both have to stay valid until
  // the applier has run. The same holds for the other appliers.
  return [=](const std::string& value, std::string* error) {
    if (parseUnsigned(value, min, max, out)) return true;
    *error = std::string(name) + " wants a whole number from " +
             std::to_string(min) + " to " + std::to_string(max) + ", not '" +
             value + "'";
    return false;
  };
}

std::function<bool(const std::string&, std::string*)> signedInto(
    const char* name, long long min, long long max, long* out) {
  return [=](const std::string& value, std::string* error) {
    long long v = 0;
    // Parses into a long long first, then narrows: min and max have to fit a long for the cast to
    // keep the value.
    if (parseSigned(value, min, max, &v)) {
      *out = static_cast<long>(v);
      return true;
    }
    *error = std::string(name) + " wants a whole number from " +
             std::to_string(min) + " to " + std::to_string(max) + ", not '" +
             value + "'";
    return false;
  };
}

std::function<bool(const std::string&, std::string*)> decimalInto(
    const char* name, double min, double max, double* out) {
  return [=](const std::string& value, std::string* error) {
    if (parseDecimal(value, min, max, out)) return true;
    *error = std::string(name) + " wants a number from " + rangeText(min, max) +
             ", not '" + value + "'";
    return false;
  };
}

std::function<bool(const std::string&, std::string*)> textInto(
    const char* name, std::string* out) {
  return [=](const std::string& value, std::string* error) {
    // Refusing an empty value, as in --port=, lets a caller read an empty string as "not given".
    if (value.empty()) {
      *error = std::string(name) + " wants a value";
      return false;
    }
    *out = value;
    return true;
  };
}

std::string closest(const std::string& word,
                    const std::vector<std::string>& candidates) {
  std::string best;
  std::size_t bestDistance = 3;  // at most two edits
  for (const std::string& candidate : candidates) {
    const std::size_t distance = editDistance(word, candidate);
    // Strictly smaller, so the first candidate wins a tie. The second test stops a word from
    // matching by being replaced entirely: "w" is one edit from "x" but gets no hint, while "lin"
    // leads to "line".
    if (distance < bestDistance && distance < word.size()) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

std::string didYouMean(const std::string& word,
                       const std::vector<std::string>& candidates) {
  const std::string best = closest(word, candidates);
  return best.empty() ? std::string() : "; did you mean '" + best + "'?";
}

std::string versionText(const char* program) {
  return std::string(program) + " " + VELTOR_VERSION + "\n";
}

std::string refusalText(const char* program, const std::string& message) {
  return std::string(program) + ": " + message + "\nTry '" + program +
         " --help'.\n";
}

int handle(int argc, char** argv, const char* program, const char* usage,
           const std::vector<Option>& options) {
  std::string error;
  switch (parse(arguments(argc, argv), options, nullptr, &error)) {
    case Outcome::kRun:
      // -1 cannot be confused with the statuses returned below, which are 0 and 2.
      return -1;
    case Outcome::kHelp:
      std::fputs(usage, stdout);
      return 0;
    case Outcome::kVersion:
      std::fputs(versionText(program).c_str(), stdout);
      return 0;
    case Outcome::kError:
      break;
  }
  std::fputs(refusalText(program, error).c_str(), stderr);
  return kExitUsage;
}

}  // namespace cmdline
