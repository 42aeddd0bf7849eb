#include "sim/run/checks.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "sim/core/single.h"
#include "sim/host/cpu.h"

namespace sim {

std::size_t TextFinder::feed(const char* data, std::size_t n) {
  if (text_.empty()) return n;
  std::string seen = tail_;
  seen.append(data, n);
  const std::size_t at = seen.find(text_);
  if (at != std::string::npos) {
    tail_.clear();
    return seen.size() - (at + text_.size());
  }
  const std::size_t keep = text_.size() - 1;
  tail_ = seen.size() > keep ? seen.substr(seen.size() - keep) : seen;
  return std::string::npos;
}

void LastLine::feed(const char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = data[i];
    if (c == '\n') {
      complete_ = std::move(current_);
      current_.clear();
    } else if (c != '\r' && current_.size() < kMaxCheckText) {
      current_.push_back(c);
    }
  }
}

std::string LastLine::line() const {
  return current_.empty() ? complete_ : current_;
}

namespace {

struct Watcher {
  bool watching = false;
  LastLine last;
};

struct Checks {
  std::vector<TextFinder> expect;  // in order; the first is looked for
  std::size_t nextExpect = 0;
  std::vector<std::size_t> expectCase;
  std::vector<TextFinder> fail;
  std::vector<std::size_t> failCase;
  double timeoutSeconds = -1;
};

std::vector<CheckCase>& allCases() {
  return Single<std::vector<CheckCase>>::get();
}
Watcher& watcher() { return Single<Watcher>::get(); }
Checks& checks() { return Single<Checks>::get(); }

bool runWaitsForAny() {
  return std::any_of(
      allCases().begin(), allCases().end(),
      [](const CheckCase& c) { return !c.decided && !c.passesUnlessFailed; });
}

void decide(std::size_t index, bool failed, bool skipped,
            const std::string& message) {
  CheckCase& c = allCases().at(index);
  if (c.decided) return;
  c.decided = true;
  c.failed = failed;
  c.skipped = skipped;
  c.at = now();
  c.message = message;
  c.lastConsoleLine = lastConsoleLine();
  if (failed || !runWaitsForAny()) {
    requestStop(anyCaseFailed() ? kExitCheckFailed : 0);
  }
}

void onConsole(const char* data, std::size_t n) {
  watcher().last.feed(data, n);
  Checks& k = checks();
  for (std::size_t i = 0; i < k.fail.size(); ++i) {
    if (k.fail[i].feed(data, n) != std::string::npos) {
      failCase(k.failCase[i], "appeared on the console");
    }
  }
  // Expected texts in order: what follows one is searched for the next.
  std::size_t offset = 0;
  while (k.nextExpect < k.expect.size() && offset < n) {
    const std::size_t rest =
        k.expect[k.nextExpect].feed(data + offset, n - offset);
    if (rest == std::string::npos) break;
    passCase(k.expectCase[k.nextExpect]);
    ++k.nextExpect;
    offset = n - rest;
  }
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::string seconds(Time t) {
  char text[48];
  std::snprintf(text, sizeof text, "%.6f s",
                static_cast<double>(t) / kPicosPerSecond);
  return text;
}

}  // namespace

std::size_t addCase(const std::string& name, const std::string& classname,
                    bool passesUnlessFailed) {
  CheckCase c;
  c.name = name;
  c.classname = classname;
  c.passesUnlessFailed = passesUnlessFailed;
  allCases().push_back(std::move(c));
  return allCases().size() - 1;
}

void addDecidedCase(CheckCase decided) {
  allCases().push_back(std::move(decided));
}

void setWaitingFor(std::size_t index, std::function<std::string()> what) {
  allCases().at(index).waitingFor = std::move(what);
}

void passCase(std::size_t index) { decide(index, false, false, {}); }

void failCase(std::size_t index, const std::string& message) {
  decide(index, true, false, message);
}

void skipCase(std::size_t index, const std::string& message) {
  decide(index, false, true, message);
}

const std::vector<CheckCase>& cases() { return allCases(); }

bool anyCaseFailed() {
  return std::any_of(allCases().begin(), allCases().end(),
                     [](const CheckCase& c) { return c.failed; });
}

std::string lastConsoleLine() { return watcher().last.line(); }

void watchConsole() {
  Watcher& w = watcher();
  if (w.watching) return;
  w.watching = true;
  addConsoleObserver(onConsole);
}

void startChecks(const CheckOptions& options) {
  Checks& k = checks();
  for (const std::string& text : options.expectTexts) {
    k.expectCase.push_back(addCase("expect-text " + quoted(text), "veltor"));
    k.expect.emplace_back(text);
  }
  for (const std::string& text : options.failTexts) {
    k.failCase.push_back(addCase("fail-text " + quoted(text), "veltor",
                                 /*passesUnlessFailed=*/true));
    k.fail.emplace_back(text);
  }
  k.timeoutSeconds = options.timeoutSeconds;
  watchConsole();
  restartChecks();
}

void restartChecks() {
  const double timeoutSeconds = checks().timeoutSeconds;
  if (timeoutSeconds < 0) return;
  const auto at = static_cast<Time>(timeoutSeconds * kPicosPerSecond);
  schedule(at, [] {
    const std::string reached = "--timeout " + seconds(now()) + " reached";
    for (std::size_t i = 0; i < allCases().size(); ++i) {
      const CheckCase& c = allCases()[i];
      if (c.decided) continue;
      if (c.passesUnlessFailed) {
        passCase(i);
      } else {
        failCase(i, c.waitingFor ? reached + " while " + c.waitingFor()
                                 : reached + " first");
      }
    }
    requestStop(anyCaseFailed() ? kExitCheckFailed : 0);
  });
}

void concludeCases(const RunEnding& ending) {
  std::string why;
  if (ending.halted) {
    why = "the firmware stopped in " + ending.haltedIn;
  } else if (ending.interrupted) {
    why = "the run was interrupted";
  } else {
    why = "the run stopped at --stop-at";
  }
  for (std::size_t i = 0; i < allCases().size(); ++i) {
    CheckCase& c = allCases()[i];
    if (c.decided) continue;
    c.decided = true;
    c.at = ending.at;
    c.lastConsoleLine = lastConsoleLine();
    if (c.passesUnlessFailed && !ending.halted) continue;
    c.failed = true;
    c.message =
        c.waitingFor ? why + " while " + c.waitingFor() : why + " first";
  }
}

void reportFailures(const char* program) {
  for (const CheckCase& c : allCases()) {
    if (!c.failed) continue;
    // A message that starts with the case's file names it already.
    const bool named = c.message.rfind(c.classname + ":", 0) == 0;
    std::fprintf(stderr, "%s: %s%s%s, at %s; last console line: %s\n", program,
                 named ? "" : c.name.c_str(), named ? "" : ": ",
                 c.message.c_str(), seconds(c.at).c_str(),
                 quoted(c.lastConsoleLine).c_str());
  }
}

}  // namespace sim
