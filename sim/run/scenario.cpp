/*
 * Turns a YAML scenario into a checked list of steps and plays it against the running firmware,
 * settling one test case. A faulty file is refused by an exception that parseScenario() turns into
 * a path and line. At run time one shared Runner holds the current step: advance() starts steps
 * until one has to wait, and console or UART0 bytes, samples or the time-out then end that wait.
 * Several scenarios get a forked process each, whose cases return over a pipe. startScenario()
 * comes before restartScenario(), and finishCases() after the run.
 */
#include "sim/run/scenario.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "master_lib.h"
#include "sim/core/single.h"
#include "sim/host/cpu.h"
#include "sim/models/gpio.h"
#include "sim/models/pwm.h"
#include "sim/models/uart.h"
#include "sim/run/checks.h"
#include "sim/run/dev_input.h"
#include "sim/run/firmware_view.h"
#include "sim/run/junit.h"

namespace sim {
namespace {

// ---- Loading ------------------------------------------------------------

using Kind = ScenarioStep::Kind;

// One row per step name, used by parseStep() to check the form and the keys before it reads any
// value. A row with both a plain form and keys, such as wait-serial, accepts either.
struct StepRule {
  const char* name;
  Kind kind;
  bool scalar;          // takes a plain value
  // The longest row, modbus-write, has five keys and the null that ends them, which fills the
  // array; a sixth key needs a larger one.
  const char* keys[6];  // the keys of its map form; null-ended
};

// load-program has no row because it never becomes a step: parseDocument() handles it itself.
constexpr StepRule kRules[] = {
    {"delay", Kind::Delay, true, {nullptr}},
    {"write-serial", Kind::WriteSerial, true, {nullptr}},
    {"wait-serial", Kind::WaitSerial, true, {"text", "timeout", nullptr}},
    {"wait-console",
     Kind::WaitConsole,
     true,
     {"text", "match", "timeout", nullptr}},
    {"expect-pin", Kind::ExpectPin, false, {"pin", "value", nullptr}},
    {"wait-pin", Kind::WaitPin, false, {"pin", "value", "timeout", nullptr}},
    {"modbus-read",
     Kind::ModbusRead,
     false,
     {"register", "expect", "timeout", "lrc", nullptr}},
    {"modbus-write",
     Kind::ModbusWrite,
     false,
     {"register", "value", "expect", "timeout", "lrc", nullptr}},
    {"expect-setpoint",
     Kind::ExpectSetpoint,
     false,
     {"x", "y", "z", "timeout", nullptr}},
};

// A fault found while loading, at a node's line.
struct Refusal {
  int line;
  std::string message;
};

int lineOf(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  return mark.line >= 0 ? mark.line + 1 : 0;
}

// Leaves the whole parse at once. Because it never returns, callers need no return value or else
// branch after it.
[[noreturn]] void refuse(const YAML::Node& node, const std::string& message) {
  throw Refusal{lineOf(node), message};
}

std::string scalarOf(const YAML::Node& node, const std::string& what) {
  if (!node.IsScalar()) refuse(node, what + ": expected a single value");
  return node.Scalar();
}

// A duration with its unit: "200ms", "1.5 s".
Time parseDuration(const YAML::Node& node, const std::string& what) {
  const std::string text = scalarOf(node, what);
  // For "1.5 s" the scan stops at i = 3 with the number "1.5", skips the blank to u = 4 and leaves
  // the unit "s". A sign is not part of the scan, so "-1s" ends up with an empty number and is
  // refused.
  std::size_t i = 0;
  while (
      i < text.size() &&
      (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) {
    ++i;
  }
  std::string number = text.substr(0, i);
  std::size_t u = i;
  while (u < text.size() && text[u] == ' ') ++u;
  const std::string unit = text.substr(u);
  const std::size_t dot = number.find('.');
  // Refuses what strtod() would accept or cut short: no digits, ".5", "5." and "1.2.3".
  if (number.empty() || number.front() == '.' || number.back() == '.' ||
      (dot != std::string::npos &&
       number.find('.', dot + 1) != std::string::npos)) {
    refuse(node, what + ": \"" + text + "\" is not a duration");
  }
  Time scale = 0;
  if (unit == "s") {
    scale = kPicosPerSecond;
  } else if (unit == "ms") {
    scale = kPicosPerMilli;
  } else if (unit == "us") {
    scale = kPicosPerMicro;
  } else if (unit == "ns") {
    scale = 1000;
  } else {
    refuse(node, what + ": \"" + text +
                     "\" needs a unit: ns, us, ms or s (\"200ms\")");
  }
  const double value = std::strtod(number.c_str(), nullptr);
  const double picos = value * static_cast<double>(scale);
  if (picos > 1e7 * static_cast<double>(kPicosPerSecond)) {
    refuse(node, what + ": \"" + text + "\" is longer than 10000000 s");
  }
  return static_cast<Time>(std::llround(picos));
}

// A whole number from `min` to `max`, decimal or 0x hexadecimal.
unsigned parseNumber(const YAML::Node& node, const std::string& what,
                     unsigned min, unsigned max) {
  // Digits are checked one by one before the conversion, so signs, blanks and trailing text are
  // refused. "0x1F" gives 31, "010" is decimal 10 and not octal, and a bare "0x" is too short for
  // the hexadecimal form and fails at its x.
  const std::string text = scalarOf(node, what);
  const bool hex =
      text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Ten digits at most, hexadecimal or decimal, fit in 64 bits, so strtoull() cannot overflow
  // before the range is compared.
  bool ok = !digits.empty() && digits.size() <= 10;
  for (const char c : digits) {
    ok = ok && (hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : std::isdigit(static_cast<unsigned char>(c)) != 0);
  }
  const unsigned long long value =
      ok ? std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10) : 0;
  if (!ok || value < min || value > max) {
    refuse(node, what + ": \"" + text + "\" is not a whole number from " +
                     std::to_string(min) + " to " + std::to_string(max));
  }
  return static_cast<unsigned>(value);
}

float parseCoordinate(const YAML::Node& node, const std::string& what) {
  const std::string text = scalarOf(node, what);
  ProgramPoint point{};
  std::string error;
  // Borrows the parser of program files by completing the text to a whole line: "12.5" becomes
  // "12.5,0,0" and x is taken back out. A coordinate in a scenario thus follows the same number
  // syntax as one in a program.
  if (parseProgramLine(text + ",0,0", &point, &error) != LineKind::Point) {
    refuse(node, what + ": \"" + text + "\" is not a decimal number");
  }
  return point.x;
}

std::string parseText(const YAML::Node& node, const std::string& what) {
  std::string text = scalarOf(node, what);
  if (text.empty()) refuse(node, what + ": the text is empty");
  if (text.size() > kMaxCheckText) {
    refuse(node, what + ": longer than " + std::to_string(kMaxCheckText) +
                     " characters");
  }
  return text;
}

// "P0.22" (P0.0 to P0.31) or "P2.0" to "P2.5" (PWM1.1 to PWM1.6).
unsigned parsePin(const YAML::Node& node) {
  const std::string text = scalarOf(node, "pin");
  unsigned port = 0;
  unsigned pin = 0;
  char end = 0;
  // sscanf() returns 2 only if nothing follows the pin number, since a further character would
  // fill `end` and make it 3. %u itself accepts signs and leading blanks, so these are ruled out
  // separately.
  const bool form =
      std::sscanf(text.c_str(), "P%u.%u%c", &port, &pin, &end) == 2 &&
      text.find_first_of("+- ") == std::string::npos;
  // Both ports share one numbering: P0.22 is 22, P2.0 is 32 and P2.5 is 37. pinName() and
  // pinLevel() undo it and have to change together with it.
  if (form && port == 0 && pin < 32) return pin;
  if (form && port == 2 && pin <= 5) return 32 + pin;
  refuse(node, "pin: \"" + text + "\" is not P0.0 to P0.31 or P2.0 to P2.5");
}

// Keeps a message on one line whatever the text holds: CR and LF become \r and \n, other control
// bytes become \x and two digits, and quotes and backslashes get a backslash. Bytes from 0x80 up
// pass unchanged.
std::string quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::string pinName(unsigned pin) {
  return pin < 32 ? "P0." + std::to_string(pin)
                  : "P2." + std::to_string(pin - 32);
}

std::string coordinates(const float xyz[3]) {
  char text[96];
  std::snprintf(text, sizeof text, "(%g, %g, %g)", static_cast<double>(xyz[0]),
                static_cast<double>(xyz[1]), static_cast<double>(xyz[2]));
  return text;
}

// The value of `expect:`: a number, or none for no reply.
void parseExpect(const YAML::Node& node, ScenarioStep* step) {
  // "none" turns the step round: the time-out then is its success and a reply its failure. It is
  // tested first because parseNumber() would refuse the word.
  if (node.IsScalar() && node.Scalar() == "none") {
    step->expectReply = false;
    return;
  }
  step->checkValue = true;
  step->expected = parseNumber(node, "expect", 0, 255);
}

// Builds the list of accepted keys from the rule's own row, so the message follows the table when
// a key is added.
std::string unknownKey(const StepRule& rule, const std::string& key) {
  std::string keys;
  for (const char* const* k = rule.keys; *k != nullptr; ++k) {
    if (!keys.empty()) keys += ", ";
    keys += *k;
  }
  return std::string(rule.name) + ": unknown key \"" + key + "\"" +
         (keys.empty() ? " (it takes a plain value)"
                       : " (it takes " + keys + ")");
}

// Checks the form against the rule first, then fills in the step by kind. `where` and `what` are
// texts for messages only; the runner works from the other fields.
void parseStep(const YAML::Node& item, const std::string& path,
               const StepRule& rule, const YAML::Node& value,
               ScenarioStep* step) {
  step->kind = rule.kind;
  step->where = path + ":" + std::to_string(lineOf(item));
  const std::string name = rule.name;
  if (value.IsMap()) {
    for (const auto& entry : value) {
      // A key that is itself a list or a map becomes the empty string, which is in no row, and is
      // refused as unknown.
      const std::string key =
          entry.first.IsScalar() ? entry.first.Scalar() : "";
      bool known = false;
      for (const char* const* k = rule.keys; *k != nullptr; ++k) {
        known = known || key == *k;
      }
      if (!known) refuse(entry.first, unknownKey(rule, key));
    }
  } else if (!rule.scalar) {
    refuse(value, name + ": expected a map of its keys");
  }
  // Looking up a missing key in a constant node gives an undefined node and adds nothing to the
  // map, so the test below is enough.
  const auto need = [&](const char* key) {
    const YAML::Node node = value[key];
    if (!node) refuse(value, name + ": needs \"" + key + "\"");
    return node;
  };
  // A plain value must not be indexed by key, which yaml-cpp answers with an exception, so the
  // text steps test this flag first. The pin, modbus and setpoint steps need no test: their value
  // has been checked to be a map.
  const bool map = value.IsMap();
  step->duration = kDefaultWaitTimeout;
  if (map && value["timeout"]) {
    step->duration = parseDuration(value["timeout"], name + ": timeout");
  }
  switch (rule.kind) {
    case Kind::Delay:
      step->duration = parseDuration(value, name);
      step->what = name + " " + scalarOf(value, name);
      break;
    case Kind::WriteSerial:
      if (value.IsSequence()) {
        // A list is taken byte by byte, which allows values that YAML text cannot hold easily:
        // [65, 0x0D] becomes "A" and CR.
        for (const auto& byte : value) {
          step->text.push_back(
              static_cast<char>(parseNumber(byte, name, 0, 255)));
        }
      } else {
        step->text = scalarOf(value, name);
      }
      if (step->text.empty() || step->text.size() > 4096) {
        refuse(value, name + ": from 1 to 4096 bytes");
      }
      step->what = name + " " + quote(step->text);
      break;
    case Kind::WaitSerial:
    case Kind::WaitConsole:
      if (map && value["match"]) {
        if (value["text"]) refuse(value, name + ": text or match, not both");
        const std::string pattern = parseText(value["match"], name + ": match");
        // The pattern is compiled while loading, so a bad one is refused with its line before
        // anything runs.
        try {
          step->match = std::make_shared<std::regex>(pattern);
        } catch (const std::regex_error& e) {
          refuse(value["match"], name + ": match: " + e.what());
        }
        step->text = pattern;
        step->what = name + " match " + quote(pattern);
      } else {
        step->text = parseText(map ? need("text") : value, name);
        step->what = name + " " + quote(step->text);
      }
      break;
    case Kind::ExpectPin:
    case Kind::WaitPin:
      step->pin = parsePin(need("pin"));
      step->level = parseNumber(need("value"), name + ": value", 0, 1);
      step->what =
          name + " " + pinName(step->pin) + " = " + std::to_string(step->level);
      break;
    case Kind::ModbusRead:
    case Kind::ModbusWrite:
      // Replies have a default of their own, which overwrites the duration set above, so a given
      // timeout has to be read again here. expect-setpoint does the same.
      step->duration = kDefaultReplyTimeout;
      if (value["timeout"]) {
        step->duration = parseDuration(value["timeout"], name + ": timeout");
      }
      step->reg = parseNumber(need("register"), name + ": register", 0, 255);
      if (rule.kind == Kind::ModbusWrite) {
        step->value = parseNumber(need("value"), name + ": value", 0, 255);
      }
      if (value["expect"]) parseExpect(value["expect"], step);
      // A read without an expectation would check nothing, so it has to say one. A write may leave
      // it out, and then a well-formed reply to the register is enough.
      if (rule.kind == Kind::ModbusRead && step->expectReply &&
          !step->checkValue) {
        refuse(value, name + ": needs \"expect\" (a value, or none)");
      }
      // Replaces the checksum of the request, for sending one that is wrong on purpose.
      // requestFor() leaves the computed checksum alone when this is negative.
      if (value["lrc"])
        step->lrc =
            static_cast<int>(parseNumber(value["lrc"], name + ": lrc", 0, 255));
      step->what = name + " register " + std::to_string(step->reg);
      if (rule.kind == Kind::ModbusWrite) {
        step->what += " value " + std::to_string(step->value);
      }
      break;
    case Kind::ExpectSetpoint:
      step->duration = kDefaultReplyTimeout;
      if (value["timeout"]) {
        step->duration = parseDuration(value["timeout"], name + ": timeout");
      }
      step->setpoint[0] = parseCoordinate(need("x"), name + ": x");
      step->setpoint[1] = parseCoordinate(need("y"), name + ": y");
      step->setpoint[2] = parseCoordinate(need("z"), name + ": z");
      step->what = name + " " + coordinates(step->setpoint);
      break;
  }
}

// Keeps the slash, so a file name can be appended directly: "dir/a.yaml" gives "dir/", and
// "a.yaml" gives an empty string.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The heading keys are read in a first pass and the steps looked up after it, so the keys may
// stand in any order in the file.
void parseDocument(const YAML::Node& root, const std::string& path,
                   Scenario* scenario) {
  if (!root.IsMap()) refuse(root, "expected a map with \"steps\"");
  for (const auto& entry : root) {
    const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : "";
    if (key == "name") {
      scenario->name = parseText(entry.second, "name");
    } else if (key == "version") {
      if (parseNumber(entry.second, "version", 1, 1) != 1) {
        refuse(entry.second, "version: only 1");
      }
    } else if (key == "author" || key == "description") {
      // Checked to be a single value and otherwise dropped.
      scalarOf(entry.second, key);
    } else if (key == "link") {
      const std::string mode = scalarOf(entry.second, "link");
      if (mode != "development" && mode != "real") {
        refuse(entry.second,
               "link: \"" + mode + "\" is not development or real");
      }
      // The numbers are those of the firmware's _mode, which atSchedulerStart() compares with
      // this. Without a link key the field keeps its default, and a negative value there means
      // that the scenario runs in either mode.
      scenario->linkMode = mode == "real" ? 1 : 0;
    } else if (key != "steps") {
      refuse(entry.first, "unknown key \"" + key +
                              "\" (a scenario has name, version, author, "
                              "description, link and steps)");
    }
  }
  const YAML::Node steps = root["steps"];
  if (!steps) refuse(root, "no \"steps\"");
  if (!steps.IsSequence() || steps.size() == 0) {
    refuse(steps, "steps: expected a list of steps");
  }
  if (steps.size() > kMaxScenarioSteps) {
    refuse(steps, "more than " + std::to_string(kMaxScenarioSteps) + " steps");
  }
  for (const auto& item : steps) {
    if (!item.IsMap() || item.size() != 1) {
      refuse(item, "a step is one name and its value (\"- delay: 200ms\")");
    }
    const auto entry = *item.begin();
    const std::string name = entry.first.IsScalar() ? entry.first.Scalar() : "";
    if (name == "load-program") {
      // Both conditions are needed: load-program leaves the step list empty, so a second one
      // directly after the first is caught only by hasProgram.
      if (!scenario->steps.empty() || scenario->hasProgram) {
        refuse(item,
               "load-program: only once, before every other step (it "
               "loads before the scheduler starts)");
      }
      // A relative name counts from the scenario's own directory and not from the working
      // directory: "p.txt" in "tests/a.yaml" is read from "tests/p.txt". An absolute one is taken
      // as it is.
      const std::string file = scalarOf(entry.second, name);
      const std::string where =
          !file.empty() && file[0] == '/' ? file : directoryOf(path) + file;
      std::string error;
      if (!readProgramFile(where, &scenario->program, &error)) {
        refuse(entry.second, "load-program: " + error);
      }
      scenario->hasProgram = true;
      continue;
    }
    const StepRule* rule = nullptr;
    for (const StepRule& r : kRules) {
      if (name == r.name) rule = &r;
    }
    if (rule == nullptr) {
      refuse(entry.first,
             "unknown step \"" + name +
                 "\" (steps: delay, write-serial, wait-serial, wait-console, "
                 "expect-pin, wait-pin, modbus-read, modbus-write, "
                 "load-program, expect-setpoint)");
    }
    ScenarioStep step;
    parseStep(item, path, *rule, entry.second, &step);
    scenario->steps.push_back(std::move(step));
  }
}

// ---- Running -------------------------------------------------------------

enum class Wait { None, Console, Serial, Pin, Reply, Setpoint, Start };

// The state of the scenario being played, shared by the callbacks below. `wait` decides which of
// them may act: console and UART0 bytes that the present wait does not ask for do not touch the
// step.
struct Runner {
  const Scenario* scenario = nullptr;
  std::size_t caseIndex = 0;
  std::size_t step = 0;
  std::uint64_t token = 0;  // events of an earlier wait are stale
  bool finished = false;
  Wait wait = Wait::Start;
  TextFinder finder;
  std::string consoleLine;  // for match:, cut at kMaxCheckText
  std::string serialLine;
  LastLine serialLast;  // what UART0 last sent, for messages
  master::FrameCollector collector;
  // Where the reply to the pending request is looked for: on UART0 if true, else on the console.
  // Settled anew for each request.
  bool replyOnUart = false;
  // The program line counter as last sampled; sampleSetpoint() acts on a change of it.
  std::int32_t lineSeen = 0;
  EventId timeout = 0;  // the waiting step's, while it waits
};

Runner& runner() { return Single<Runner>::get(); }

// Valid only while `step` is below the number of steps. After the last step it points past the
// end, so a caller that may run then has to test first.
const ScenarioStep& current() {
  const Runner& r = runner();
  return r.scenario->steps[r.step];
}

void advance();

// A step's wait is over: its time-out leaves the event list.
void endWait() {
  Runner& r = runner();
  // The new token makes samples already scheduled for this wait return without effect; they are
  // not cancelled one by one. The time-out may lie far ahead, so it is taken off the list as well.
  ++r.token;
  r.wait = Wait::None;
  if (r.timeout != 0) cancel(r.timeout);
  r.timeout = 0;
}

void fail(const std::string& message) {
  Runner& r = runner();
  // The first failure settles the case and later ones are ignored. The step is not moved on, so
  // current() still names the one that failed.
  if (r.finished) return;
  r.finished = true;
  endWait();
  const ScenarioStep& s = current();
  failCase(r.caseIndex, s.where + ": " + s.what + ": " + message);
}

// The step that waited is done: the next one runs at once, as an event of
// its own (never inside the firmware's console write or a UART's event).
void stepDone() {
  endWait();
  // Between this and the scheduled advance() the wait is None, so output arriving in that gap is
  // matched by no step.
  ++runner().step;
  schedule(now(), advance);
}

bool pinLevel(unsigned pin) {
  // PWM outputs are numbered from 1, so pin 32 (P2.0) is output 1 and pin 37 (P2.5) is output 6.
  return pin < 32 ? gpio0().level(pin) : pwm1().outputLevel(pin - 32 + 1);
}

std::int32_t currentLine() {
  // The result of the read is not looked at; the line starts as 0, which sampleSetpoint() treats
  // as no line handed over yet.
  std::int32_t line = 0;
  firmwareView().read("stt_line", 0, &line, sizeof line);
  return line;
}

int linkMode() {
  // Starts as 0, the development mode. Only 1 sends replies over UART0.
  int mode = 0;
  firmwareView().read("_mode", 0, &mode, sizeof mode);
  return mode;
}

void timeoutAfter(Time duration) {
  // The present token is stored with the event, so this has to be called after advance() has
  // raised it for the new step.
  const std::uint64_t token = runner().token;
  runner().timeout = schedule(now() + duration, [token] {
    Runner& r = runner();
    if (r.token != token || r.finished) return;
    // This event has just fired, so its id is dropped before fail() or stepDone() reaches
    // endWait(), which would otherwise cancel an event that is over.
    r.timeout = 0;
    const ScenarioStep& s = current();
    char after[48];
    // The step's own duration is printed in seconds: 200 ms reads "0.2 s".
    std::snprintf(after, sizeof after, "%g s",
                  static_cast<double>(s.duration) / kPicosPerSecond);
    switch (r.wait) {
      case Wait::Console:
        fail(std::string("not seen on the console within ") + after);
        break;
      case Wait::Serial:
        fail(std::string("not seen on UART0 within ") + after +
             "; UART0's last line: " + quote(r.serialLast.line()));
        break;
      case Wait::Pin:
        fail(pinName(s.pin) + " still " +
             std::to_string(pinLevel(s.pin) ? 1 : 0) + " after " + after);
        break;
      case Wait::Reply:
        // With "expect: none" silence is the wanted outcome. Such a step always takes its full
        // time-out before the next one starts.
        if (!s.expectReply) {
          stepDone();
        } else {
          fail(std::string("no reply within ") + after);
        }
        break;
      case Wait::Setpoint:
        fail(std::string("no setpoint handed to the PIC link within ") + after);
        break;
      case Wait::None:
      case Wait::Start:
        break;
    }
  });
}

// Looks at the pin now and then once per kSamplePeriod until it has the wanted level. The level is
// sampled and not watched for edges, so a step waits for a state that holds for at least a period.
void samplePin(std::uint64_t token) {
  Runner& r = runner();
  if (r.token != token || r.finished) return;
  if (pinLevel(current().pin) == (current().level != 0)) {
    stepDone();
    return;
  }
  schedule(now() + kSamplePeriod, [token] { samplePin(token); });
}

void sampleSetpoint(std::uint64_t token) {
  Runner& r = runner();
  if (r.token != token || r.finished) return;
  const std::int32_t line = currentLine();
  // A changed counter means that a setpoint was handed on, and the row before the counter is the
  // one. With the counter at 3 that is row 2, which starts 24 bytes into ptj_program, as a row is
  // three floats of 4 bytes.
  if (line != r.lineSeen) {
    r.lineSeen = line;
    float got[3] = {};
    if (line >= 1 &&
        firmwareView().read("ptj_program",
                            static_cast<std::size_t>(line - 1) * sizeof got,
                            got, sizeof got)) {
      const float* want = current().setpoint;
      bool same = true;
      for (int i = 0; i < 3; ++i) {
        // Relative above 1 and absolute below it: 250 may be off by 0.00025, while 0 may be off by
        // 0.000001. A purely relative tolerance would demand an exact match at 0.
        const float tolerance = 1e-6f * std::max(1.0f, std::fabs(want[i]));
        same = same && std::fabs(got[i] - want[i]) <= tolerance;
      }
      // The first setpoint after the step began decides, right or wrong; the step does not go on
      // to look for a later one that fits.
      if (same) {
        stepDone();
      } else {
        fail("got " + coordinates(got) + " (program line " +
             std::to_string(line - 1) + ")");
      }
      return;
    }
  }
  // Also reached when the counter changed to 0 or the row could not be read: the step then keeps
  // sampling until its time-out.
  schedule(now() + kSamplePeriod, [token] { sampleSetpoint(token); });
}

void onReplyFrame(const std::string& frame) {
  const ScenarioStep& s = current();
  if (!s.expectReply) {
    fail("a reply came where none is due: " + master::Printable(frame));
    return;
  }
  // A write is checked against the register it was sent for, while the check of a read gets the
  // frame alone. The frame is judged before the value, since the value of a malformed reply means
  // nothing.
  const master::ReplyCheck check =
      s.kind == Kind::ModbusRead
          ? master::CheckReadReply(frame)
          : master::CheckWriteReply(frame, static_cast<std::uint8_t>(s.reg));
  if (check.error != master::ReplyError::kNone) {
    fail("bad reply " + master::Printable(frame) + ": " + check.message);
  } else if (s.checkValue && check.value != s.expected) {
    fail("expected " + std::to_string(s.expected) + ", got " +
         std::to_string(check.value) + " (" + master::Printable(frame) + ")");
  } else {
    stepDone();
  }
}

void feedReply(const char* data, std::size_t n) {
  Runner& r = runner();
  // onReplyFrame() and fail() both end the wait, so the loop stops there and the rest of the block
  // is not taken for a second reply.
  for (std::size_t i = 0; i < n && r.wait == Wait::Reply; ++i) {
    const auto status = r.collector.Feed(data[i]);
    if (status == master::FrameCollector::Status::kComplete) {
      onReplyFrame(r.collector.frame());
    } else if (status == master::FrameCollector::Status::kOverflow) {
      fail("a reply ran on without CR LF");
    }
  }
}

// Text steps: a plain text anywhere in the stream, a match: within a line.
void feedText(const char* data, std::size_t n, std::string* line) {
  Runner& r = runner();
  const ScenarioStep& s = current();
  // The finder is fed whatever piece arrives, a single byte at a time from UART0, so it has to
  // carry a partial match from one call to the next. advance() makes a new one per step, so text
  // from before the step does not count.
  if (!s.match) {
    if (r.finder.feed(data, n) != std::string::npos) stepDone();
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // A pattern is tried only when a line is complete, without its CR LF; a prompt that ends in no
    // newline is never tested. Characters beyond kMaxCheckText are dropped, and the line is then
    // tested on what was kept.
    if (data[i] == '\n') {
      if (!line->empty() && line->back() == '\r') line->pop_back();
      const bool matched = std::regex_search(*line, *s.match);
      line->clear();
      if (matched) {
        stepDone();
        return;
      }
    } else if (line->size() < kMaxCheckText) {
      line->push_back(data[i]);
    }
  }
}

void onConsole(const char* data, std::size_t n) {
  Runner& r = runner();
  if (r.finished) return;
  if (r.wait == Wait::Console) {
    feedText(data, n, &r.consoleLine);
  } else if (r.wait == Wait::Reply && !r.replyOnUart) {
    feedReply(data, n);
  }
}

void onUart0(std::uint8_t byte) {
  Runner& r = runner();
  const char c = static_cast<char>(byte);
  // Recorded before the tests below, whatever the step waits for, because the time-out message of
  // wait-serial quotes this line.
  r.serialLast.feed(&c, 1);
  if (r.finished) return;
  if (r.wait == Wait::Serial) {
    feedText(&c, 1, &r.serialLine);
  } else if (r.wait == Wait::Reply && r.replyOnUart) {
    feedReply(&c, 1);
  }
}

std::string requestFor(const ScenarioStep& s) {
  std::string frame =
      s.kind == Kind::ModbusRead
          ? master::BuildReadRequest(static_cast<std::uint8_t>(s.reg))
          : master::BuildWriteRequest(static_cast<std::uint8_t>(s.reg),
                                      static_cast<std::uint8_t>(s.value));
  if (s.lrc >= 0) {
    // The LRC's two characters stand before CR LF.
    const auto lrc = static_cast<std::uint8_t>(s.lrc);
    frame[frame.size() - 4] = master::HexHigh(lrc);
    frame[frame.size() - 3] = master::HexLow(lrc);
  }
  return frame;
}

void advance() {
  // Steps that need no waiting are done in the loop one after another, at the same virtual time. A
  // step that waits sets `wait`, arms its events and returns; stepDone() schedules this function
  // again when the wait is over.
  Runner& r = runner();
  const std::vector<ScenarioStep>& steps = r.scenario->steps;
  while (!r.finished && r.step < steps.size()) {
    const ScenarioStep& s = steps[r.step];
    // A new number for each step started, so that an event from an earlier one no longer fits.
    ++r.token;
    const std::uint64_t token = r.token;
    switch (s.kind) {
      case Kind::Delay:
        r.wait = Wait::None;
        // A delay is an event of its own and leaves r.timeout at 0: its end is the success of the
        // step and not a failure.
        schedule(now() + s.duration, [token] {
          if (runner().token == token && !runner().finished) stepDone();
        });
        return;
      case Kind::WriteSerial:
        // The step is done once the bytes are queued; it does not wait for the link to take them.
        // A wait step that follows therefore starts listening at once.
        queueDevInput(s.text);
        ++r.step;
        continue;
      case Kind::WaitConsole:
      case Kind::WaitSerial:
        r.finder = TextFinder(s.text);
        r.consoleLine.clear();
        r.serialLine.clear();
        r.wait = s.kind == Kind::WaitConsole ? Wait::Console : Wait::Serial;
        timeoutAfter(s.duration);
        return;
      case Kind::ExpectPin:
        // Looked at once, at this instant; wait-pin is the step that gives the level time to
        // change.
        if (pinLevel(s.pin) != (s.level != 0)) {
          fail("is " + std::to_string(s.level != 0 ? 0 : 1));
          return;
        }
        ++r.step;
        continue;
      case Kind::WaitPin:
        r.wait = Wait::Pin;
        // Armed before the first sample, because samplePin() may end the wait on the spot and then
        // has to find the time-out to cancel.
        timeoutAfter(s.duration);
        samplePin(token);
        return;
      case Kind::ModbusRead:
      case Kind::ModbusWrite:
        // Drops what an earlier reply may have left half collected. The collector, the side to
        // listen on and the wait are set up before the request is queued, so the reply finds the
        // step listening.
        r.collector.Reset();
        r.replyOnUart = linkMode() == 1;
        r.wait = Wait::Reply;
        queueDevInput(requestFor(s));
        timeoutAfter(s.duration);
        return;
      case Kind::ExpectSetpoint:
        r.wait = Wait::Setpoint;
        // Remembers the counter as it stands, so a setpoint handed over before this step does not
        // count. The first sample comes a period later, as the counter has only just been read.
        r.lineSeen = currentLine();
        timeoutAfter(s.duration);
        schedule(now() + kSamplePeriod, [token] { sampleSetpoint(token); });
        return;
    }
  }
  // Reached with the last step done. The failing paths inside the loop have returned by then, so
  // the case is passed once and not after a failure.
  if (!r.finished) {
    r.finished = true;
    r.wait = Wait::None;
    passCase(r.caseIndex);
  }
}

void atSchedulerStart() {
  Runner& r = runner();
  const Scenario& sc = *r.scenario;
  // The mode is compared before the program is loaded, so a scenario meant for the other mode
  // leaves the firmware's memory alone and counts as skipped, not failed.
  if (sc.linkMode >= 0 && linkMode() != sc.linkMode) {
    r.finished = true;
    r.wait = Wait::None;
    skipCase(r.caseIndex, std::string("for the ") +
                              (sc.linkMode == 1 ? "real" : "development") +
                              " link mode only");
    return;
  }
  if (sc.hasProgram) {
    if (!loadProgram(firmwareView(), sc.program)) {
      r.finished = true;
      r.wait = Wait::None;
      failCase(r.caseIndex,
               sc.path + ": load-program: the firmware has no ptj_program");
      return;
    }
    logf("scenario %s: %zu program lines loaded into ptj_program",
         sc.path.c_str(), sc.program.count);
  }
  // Leaves the Start state, which has kept the console and UART0 callbacks from matching anything
  // so far, and begins the first step.
  r.wait = Wait::None;
  advance();
}

// ---- Several scenarios, a process each -------------------------------------

struct Apart {
  int childFd = -1;           // in a child: where its cases go
  std::size_t firstCase = 0;  // the child's own, after those of the parent
};
// The default of -1 marks a process that is not a child. finishCases() tells by it whether to send
// the cases on or write the report.
Apart& apart() { return Single<Apart>::get(); }

volatile std::sig_atomic_t stopAsked = 0;
volatile pid_t runningChild = 0;

void onStopSignal(int sig) {
  // Does two things: the loop in runScenariosApart() starts no further scenario, and the running
  // child gets the same signal so that it can end its run and still report. The test for a
  // positive pid matters, since kill() with 0 would signal the whole process group.
  stopAsked = 1;
  if (runningChild > 0) ::kill(runningChild, sig);
}

// Control characters that ordinary names and messages do not hold, so the record needs no quoting;
// putField() replaces any that do occur.
constexpr char kFieldEnd = '\x1f';
constexpr char kCaseEnd = '\x1e';

void putField(std::string* out, const std::string& field) {
  for (const char c : field) {
    // A separator inside a field would shift those after it, so it is turned into a question mark.
    // The field ends with a separator even when empty, which keeps the count of fields fixed.
    out->push_back(c == kFieldEnd || c == kCaseEnd ? '?' : c);
  }
  out->push_back(kFieldEnd);
}

std::string serialized(const std::vector<CheckCase>& all, std::size_t first) {
  std::string out;
  // Seven fields in this order, which addSerialized() reads by position; both functions have to
  // change together.
  for (std::size_t i = first; i < all.size(); ++i) {
    const CheckCase& c = all[i];
    putField(&out, c.name);
    putField(&out, c.classname);
    putField(&out, c.failed ? "1" : "0");
    putField(&out, c.skipped ? "1" : "0");
    putField(&out, std::to_string(c.at));
    putField(&out, c.message);
    putField(&out, c.lastConsoleLine);
    out.push_back(kCaseEnd);
  }
  return out;
}

void addSerialized(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find(kCaseEnd, start);
    // A record without its end mark was cut off, as when the child was killed while writing, and
    // is dropped.
    if (end == std::string::npos) break;
    std::vector<std::string> fields;
    std::stringstream record(text.substr(start, end - start));
    std::string field;
    while (std::getline(record, field, kFieldEnd)) fields.push_back(field);
    start = end + 1;
    // Guards the positions read below. An empty last field still counts, because its separator was
    // written.
    if (fields.size() != 7) continue;
    CheckCase c;
    c.name = fields[0];
    c.classname = fields[1];
    // The child has concluded its cases before sending them, so the parent takes them as settled.
    c.decided = true;
    c.failed = fields[2] == "1";
    c.skipped = fields[3] == "1";
    c.at = std::strtoull(fields[4].c_str(), nullptr, 10);
    c.message = fields[5];
    c.lastConsoleLine = fields[6];
    addDecidedCase(std::move(c));
  }
}

}  // namespace

bool parseScenario(const std::string& text, const std::string& path,
                   Scenario* scenario, std::string* error) {
  // Filled in on the side and moved out only on success, so a refused file leaves the caller's
  // scenario as it was.
  Scenario loaded;
  loaded.path = path;
  try {
    parseDocument(YAML::Load(text), path, &loaded);
  } catch (const Refusal& r) {
    *error = path + ":" + std::to_string(r.line) + ": " + r.message;
    return false;
  } catch (const YAML::Exception& e) {
    *error = path + ":" +
             std::to_string(e.mark.line >= 0 ? e.mark.line + 1 : 0) + ": " +
             e.msg;
    return false;
  }
  // The name is optional; the path then stands in for it in the report.
  if (loaded.name.empty()) loaded.name = path;
  *scenario = std::move(loaded);
  return true;
}

bool loadScenario(const std::string& path, Scenario* scenario,
                  std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open scenario " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buffer[4096];
  // The last read usually comes up short and sets the fail state although it delivered bytes, so
  // gcount() is asked as well. Without it the end of a file that is no multiple of 4096 bytes long
  // would be lost.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Tested inside the loop, so an oversized file is given up soon after the limit and is not
    // read to its end first.
    if (text.size() > kMaxScenarioBytes) {
      *error = path + ": longer than " + std::to_string(kMaxScenarioBytes) +
               " bytes";
      return false;
    }
  }
  if (in.bad()) {
    *error = "cannot read scenario " + path;
    return false;
  }
  return parseScenario(text, path, scenario, error);
}

void startScenario(const Scenario& scenario) {
  Runner& r = runner();
  r = Runner{};
  // Only the address is kept, so the scenario has to outlive the run and must not move.
  r.scenario = &scenario;
  r.caseIndex = addCase(scenario.name, scenario.path);
  // Called later to describe what the case is waiting for, so it reads the state at that time.
  // Both tests stand before current(), which is not valid once the last step is done.
  setWaitingFor(r.caseIndex, [] {
    const Runner& run = runner();
    if (run.wait == Wait::Start)
      return std::string("waiting for the scheduler's start");
    if (run.step >= run.scenario->steps.size()) return std::string("done");
    return "waiting at " + current().where + ": " + current().what;
  });
  watchConsole();
  addConsoleObserver(onConsole);
  uart0().addTxSink(onUart0);
  // The steps do not start here: the state stays at Start until the firmware's scheduler is up.
  onSchedulerStart(atSchedulerStart);
}

void restartScenario() {
  Runner& r = runner();
  if (r.scenario == nullptr) return;
  // The same case and observers; the steps from the first, once the
  // scheduler starts again. Events of the earlier steps went with the
  // power cycle; anything of theirs still about is stale (token).
  Runner again;
  again.scenario = r.scenario;
  again.caseIndex = r.caseIndex;
  // The count goes on instead of starting again at 0. If the old run had reached 7, a new count
  // from 0 would come to 7 again, and a leftover event with that number would act on the wrong
  // step.
  again.token = r.token + 1;
  r = std::move(again);
}

// Forks once per scenario, one after another. A child returns -1 with *index set and plays its
// scenario in the caller; the parent gathers the cases and returns the highest exit status. The
// caller must therefore fork before it sets up anything the children should not share.
int runScenariosApart(std::size_t count, std::size_t* index) {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  sigaction(SIGINT, &action, &oldInt);
  sigaction(SIGTERM, &action, &oldTerm);
  int worst = 0;
  for (std::size_t i = 0; i < count && !stopAsked; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "veltor: cannot run the scenarios: %s\n",
                   std::strerror(errno));
      return 1;
    }
    // Text still in the stdio buffers would be copied by the fork and then written by both
    // processes.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child drops the parent's handler, which only forwards signals; its own run installs
      // another in run::begin().
      sigaction(SIGINT, &oldInt, nullptr);
      sigaction(SIGTERM, &oldTerm, nullptr);
      ::close(fds[0]);
      apart().childFd = fds[1];
      // The fork copies the cases gathered so far. With two from earlier scenarios this is 2, and
      // the child sends back only what it adds from there on.
      apart().firstCase = cases().size();
      *index = i;
      return -1;
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      std::fprintf(stderr, "veltor: cannot run the scenarios: %s\n",
                   std::strerror(errno));
      return 1;
    }
    runningChild = pid;
    std::string text;
    char buffer[4096];
    // Reads until the child has closed its end of the pipe. The parent's own copy of the write end
    // was closed above; left open, it would keep the end of file from ever coming.
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A child sends a few lines per case; more is not a report.
      if (text.size() < kMaxScenarioBytes) {
        // Beyond the limit the bytes are still read but dropped, so that the child does not block
        // on a full pipe.
        text.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(fds[0]);
    int status = 0;
    // Waits only after the pipe has been drained: a child with more to send than the pipe holds
    // would otherwise never get to exit. A forwarded signal can interrupt the wait, hence the
    // retry.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    runningChild = 0;
    const std::size_t before = cases().size();
    addSerialized(text);
    // A child ended by a signal has no exit status of its own and counts as 1.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    // A child that reported nothing still gets a failed case, so it doesn't vanish from the
    // report. The number in its name counts from 1.
    if (cases().size() == before) {
      // The child ended before its report (refused, or killed).
      CheckCase c;
      c.name = "scenario " + std::to_string(i + 1);
      c.classname = "veltor";
      c.decided = true;
      c.failed = true;
      c.message =
          "the run ended without a report, exit status " + std::to_string(code);
      addDecidedCase(std::move(c));
    }
    // The highest number wins, not the first failure: children ending with 0, 4 and 1 give 4.
    if (code > worst) worst = code;
  }
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  return worst;
}

int finishCases(const RunEnding& ending, const std::string& junitPath,
                const char* program) {
  // Undecided cases have to be settled first, since the failure messages, the status and the
  // report are all taken from the result.
  concludeCases(ending);
  reportFailures(program);
  const int status = anyCaseFailed() ? kExitCheckFailed : 0;
  Apart& a = apart();
  // A child sends its cases to the parent and writes no report itself; otherwise the children
  // would overwrite one another's file.
  if (a.childFd >= 0) {
    const std::string text = serialized(cases(), a.firstCase);
    std::size_t done = 0;
    // write() may take only part of the text, so it goes on from what was accepted. On an error
    // the rest is given up, and the parent drops a record that was cut off.
    while (done < text.size()) {
      const ssize_t n =
          ::write(a.childFd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(a.childFd);
    a.childFd = -1;
    return status;
  }
  return writeReport(junitPath, program, status);
}

int writeReport(const std::string& junitPath, const char* program, int status) {
  // Without a path no report was asked for, and the status passes through unchanged.
  if (junitPath.empty()) return status;
  std::string error;
  if (!writeJunit(junitPath, cases(), &error)) {
    std::fprintf(stderr, "%s: %s; the report is lost\n", program,
                 error.c_str());
    // A lost report makes a good run fail with 1 but does not hide an earlier failure: a status of
    // 4 stays 4.
    return status != 0 ? status : 1;
  }
  return status;
}

}  // namespace sim
