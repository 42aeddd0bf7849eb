// One command-line style for every veltor program: "--opt value" and
// "--opt=value", "--help" and "--version" on standard output with exit 0,
// numbers checked for format and range, and every refusal reported as
// "PROGRAM: reason" followed by a hint, with exit status 2.
#ifndef VELTOR_TOOLS_CMDLINE_H
#define VELTOR_TOOLS_CMDLINE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cmdline {

// The exit status of a refused command line, the same for every program.
constexpr int kExitUsage = 2;

struct Option {
  const char* name;  // "--stop-at"
  bool takesValue;
  // Takes the option's value (empty for a flag); false, with the reason in
  // *error, refuses it.
  std::function<bool(const std::string& value, std::string* error)> apply;
};

enum class Outcome { kRun, kHelp, kVersion, kError };

// Goes through `args` (without the program name). Options may come
// anywhere; other words are collected in order in *positional (when null,
// any such word is refused). "--" ends the options. "-h"/"--help" and
// "--version" are understood by every program.
Outcome parse(const std::vector<std::string>& args,
              const std::vector<Option>& options,
              std::vector<std::string>* positional, std::string* error);
std::vector<std::string> arguments(int argc, char** argv);

// Numbers. Decimal only, the whole text, no sign unless the range allows
// negative values, within [min, max].
bool parseUnsigned(const std::string& text, std::uint64_t min,
                   std::uint64_t max, std::uint64_t* out);
bool parseSigned(const std::string& text, long long min, long long max,
                 long long* out);
// A decimal number with an optional fraction ("1", "0.5", "12.25").
bool parseDecimal(const std::string& text, double min, double max, double* out);

// Ready-made appliers for the common cases; the message names the option
// and the range.
std::function<bool(const std::string&, std::string*)> unsignedInto(
    const char* name, std::uint64_t min, std::uint64_t max, std::uint64_t* out);
std::function<bool(const std::string&, std::string*)> signedInto(
    const char* name, long long min, long long max, long* out);
std::function<bool(const std::string&, std::string*)> decimalInto(
    const char* name, double min, double max, double* out);
std::function<bool(const std::string&, std::string*)> textInto(
    const char* name, std::string* out);

// The candidate a mistyped `word` most likely meant: the nearest by edits
// (a letter added, dropped, changed, or two neighbours swapped), at most two
// edits away and fewer than the word has letters; empty when none is.
std::string closest(const std::string& word,
                    const std::vector<std::string>& candidates);
// "; did you mean 'CANDIDATE'?" for the closest candidate, or empty.
std::string didYouMean(const std::string& word,
                       const std::vector<std::string>& candidates);

// "PROGRAM VERSION".
std::string versionText(const char* program);
// "PROGRAM: MESSAGE\nTry 'PROGRAM --help'.\n"
std::string refusalText(const char* program, const std::string& message);

// The whole dance for a program without positional words: parses, prints
// help or version on standard output, or the refusal on standard error.
// Returns -1 when the program should run, else the exit status to return.
int handle(int argc, char** argv, const char* program, const char* usage,
           const std::vector<Option>& options);

}  // namespace cmdline

#endif
