// Checks that make a run pass or fail: texts expected on the firmware's
// console (in order), texts that must never appear, and a time-out in
// virtual time. Each check, and each scenario file (scenario.h), is a case
// of the run: it passes or fails once, at a virtual time. The run ends at
// the first failure, or when every case that waits for something has
// passed; a JUnit report (junit.h) lists the cases.
#ifndef VELTOR_SIM_CHECKS_H
#define VELTOR_SIM_CHECKS_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/sim.h"

namespace sim {

// The exit status of a run whose check or scenario step failed.
constexpr int kExitCheckFailed = 4;

// Longest text accepted for --expect-text, --fail-text and the text steps
// of a scenario.
constexpr std::size_t kMaxCheckText = 1024;

// Finds one text in a stream that comes in pieces, however the pieces cut
// it. Keeps at most the text's length of the stream.
class TextFinder {
 public:
  TextFinder() = default;
  explicit TextFinder(std::string text) : text_(std::move(text)) {}
  // Takes the next n characters. Returns the number of them that come
  // after the end of the text's first appearance, or npos while it has not
  // appeared. Afterwards it looks for the next appearance.
  std::size_t feed(const char* data, std::size_t n);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string tail_;  // the end of what came, shorter than the text
};

// The last line of a stream: the line being written, or the last complete
// one while none is. Lines are cut at kMaxCheckText characters.
class LastLine {
 public:
  void feed(const char* data, std::size_t n);
  std::string line() const;

 private:
  std::string current_;
  std::string complete_;
};

// ---- The cases of a run --------------------------------------------------
struct CheckCase {
  std::string name;       // what the case checks, as the user wrote it
  std::string classname;  // the file of a scenario; "veltor" for checks
  bool decided = false;
  bool failed = false;
  bool skipped = false;
  // A case that passes unless something happens (--fail-text): the run
  // does not wait for it.
  bool passesUnlessFailed = false;
  Time at = 0;          // when it was decided
  std::string message;  // one line: why it failed, or was skipped
  std::string lastConsoleLine;
  // What the case still waits for, for the message of a run that ends
  // first ("step 4: wait-console ..."); empty: its name says it.
  std::function<std::string()> waitingFor;
};

// Adds a case; returns its index.
std::size_t addCase(const std::string& name, const std::string& classname,
                    bool passesUnlessFailed = false);
// A case decided elsewhere (in a process of its own).
void addDecidedCase(CheckCase decided);
void setWaitingFor(std::size_t index, std::function<std::string()> what);
// Decides a case (the first decision stands). A failure ends the run; so
// does the last pass of a case the run waits for.
void passCase(std::size_t index);
void failCase(std::size_t index, const std::string& message);
void skipCase(std::size_t index, const std::string& message);
const std::vector<CheckCase>& cases();
// Whether a case has failed (the run is ending).
bool anyCaseFailed();

// The firmware console's last line, as the checks saw it.
std::string lastConsoleLine();
// Watches the console for the checks (once; later calls do nothing).
void watchConsole();

// ---- Console checks -------------------------------------------------------
struct CheckOptions {
  std::vector<std::string> expectTexts;
  std::vector<std::string> failTexts;
  double timeoutSeconds = -1;  // < 0: none
};
// Adds the cases of the options and starts watching; run after power-on.
void startChecks(const CheckOptions& options);
// After a power cycle of the board (a debugger's reset): the time-out
// again, counted from it. The cases decided stay decided.
void restartChecks();

// ---- The end of a run -----------------------------------------------------
// How the run ended, for the cases it left undecided: they fail ("the run
// ended ... before ..."), except those that pass unless failed, which pass
// unless the firmware halted.
struct RunEnding {
  Time at = 0;
  bool halted = false;
  bool interrupted = false;
  std::string haltedIn;
};
void concludeCases(const RunEnding& ending);
// Prints a line on standard error for each failed case: the case, why,
// the virtual time and the console's last line.
void reportFailures(const char* program);

}  // namespace sim

#endif
