#include "firmware_run.h"

#include <cstdio>
#include <cstdlib>

#include "child_run.h"
#include "sim/cm3/cm3.h"
#include "system_LPC17xx.h"

namespace harness {
namespace {

// The child's transcript, sent to the parent as records:
// kind (F firmware line, N note, R raw console), time, length, bytes.
std::string* transcript = nullptr;
std::string* partialLine = nullptr;
std::string* rawConsole = nullptr;

void addRecord(char kind, double ms, const std::string& text) {
  char head[64];
  const int n =
      std::snprintf(head, sizeof head, "%c %.6f %zu\n", kind, ms, text.size());
  transcript->append(head, static_cast<std::size_t>(n));
  transcript->append(text);
}

double nowMs() {
  return static_cast<double>(sim::now()) /
         static_cast<double>(sim::kPicosPerMilli);
}

void onConsole(const char* data, std::size_t n) {
  rawConsole->append(data, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i] == '\n') {
      std::string line = *partialLine;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      addRecord('F', nowMs(), line);
      partialLine->clear();
    } else {
      partialLine->push_back(data[i]);
    }
  }
}

Outcome parse(const std::string& data) {
  Outcome o;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t eol = data.find('\n', pos);
    if (eol == std::string::npos) break;
    char kind = 0;
    double ms = 0;
    std::size_t len = 0;
    if (std::sscanf(data.c_str() + pos, "%c %lf %zu", &kind, &ms, &len) != 3)
      break;
    pos = eol + 1;
    std::string text = data.substr(pos, len);
    pos += len;
    switch (kind) {
      case 'F':
        o.lines.push_back({ms, text, false});
        break;
      case 'N':
        o.lines.push_back({ms, text, true});
        break;
      case 'R':
        o.console = text;
        break;
      default:
        break;
    }
  }
  return o;
}

}  // namespace

void note(const std::string& text) { addRecord('N', nowMs(), text); }

void at(double ms, const std::function<void()>& action) {
  const sim::Time when =
      static_cast<sim::Time>(ms * static_cast<double>(sim::kPicosPerMilli));
  sim::schedule(when, [action] { sim::runAsInterrupt(action); });
}

std::vector<Line> linesStartingWith(const Outcome& o,
                                    const std::string& prefix) {
  std::vector<Line> out;
  for (const auto& l : o.lines) {
    if (!l.note && l.text.compare(0, prefix.size(), prefix) == 0) {
      out.push_back(l);
    }
  }
  return out;
}

Outcome run(const Scenario& scenario) {
  child_run::Hooks hooks;
  hooks.stopAtSeconds = scenario.stopAtSeconds;
  // The simulator's own messages stay out of the test log unless asked.
  hooks.quiet = std::getenv("VELTOR_SIM_LOG") == nullptr;
  hooks.prepare = [&scenario](sim::RunOptions& options) {
    transcript = new std::string;
    partialLine = new std::string;
    rawConsole = new std::string;
    sim::addConsoleObserver(onConsole);
    options.afterPowerOn = scenario.setup;
    if (scenario.boot) {
      // As the reset handler does before main: the clocks first.
      options.boot = [&scenario] {
        SystemInit();
        SystemClockUpdate();
        scenario.boot();
      };
    }
    return true;
  };
  if (!scenario.image.empty()) {
    hooks.run = [&scenario](const sim::RunOptions& options,
                            sim::RunResult* result) {
      sim::cm3::ImageOptions image;
      image.path = scenario.image;
      image.semihosting = scenario.semihosting;
      std::string error;
      if (!sim::cm3::runImage(image, options, result, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
      }
      return true;
    };
  }
  hooks.report = [](const sim::RunResult&) {
    std::fflush(stdout);
    addRecord('R', 0, *rawConsole);
    return *transcript;
  };
  const child_run::Outcome child = child_run::run(hooks);
  Outcome o;
  if (!child.ok) return o;
  o = parse(child.report);
  o.end = child.result.end == sim::RunEnd::Stopped  ? "stopped"
          : child.result.end == sim::RunEnd::Halted ? "halted"
                                                    : "interrupted";
  o.haltedIn = child.result.haltedIn;
  o.childOk = true;
  return o;
}

}  // namespace harness
