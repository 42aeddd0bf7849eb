// Scenario files: a run's inputs and the checks of what comes out, as a
// list of steps in YAML, run in order in virtual time from the scheduler's
// start (start-up done, a program loaded). Each file is a case of the run
// (checks.h): it passes when its last step is done and fails at the first
// step that does not hold, naming the step's file:line.
//
//   name: the square, setpoint by setpoint   # optional
//   link: real              # optional: only for that link mode
//   steps:
//     - load-program: ../square.csv          # relative to the file
//     - delay: 200ms
//     - write-serial: ":010600000118\r\n"    # or a list of bytes
//     - wait-console: "starting trajectory"  # or {match: REGEX, timeout: 2s}
//     - expect-setpoint: {x: 0, y: 0, z: 10}
//     - modbus-read: {register: 3, expect: 1}
//     - modbus-write: {register: 0, value: 1}
//     - wait-pin: {pin: P0.22, value: 1, timeout: 2s}
//     - expect-pin: {pin: P0.22, value: 1}
//     - wait-serial: ":0103"                  # UART0's transmit line
//
// A wait sees what comes from the moment its step starts: a text written
// before (while an earlier step waited) does not count. Pins and the
// current line are looked at once a millisecond of virtual time; a setpoint
// is the program line that the current line has just moved past.
//
// Durations need a unit: ns, us, ms or s ("200ms", "1.5 s"). Everything is
// checked when the file loads (unknown steps and keys, values, units, the
// program files): a file with a fault is refused whole, with file:line,
// and nothing runs.
#ifndef VELTOR_SIM_SCENARIO_H
#define VELTOR_SIM_SCENARIO_H

#include <cstddef>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "sim/core/sim.h"
#include "sim/run/checks.h"
#include "sim/run/program_file.h"

namespace sim {

// Waits without a timeout of their own end after this much virtual time.
constexpr Time kDefaultWaitTimeout = 10 * kPicosPerSecond;
// A Modbus reply and a setpoint are waited for this long by default.
constexpr Time kDefaultReplyTimeout = kPicosPerSecond;
// Pins and the current line are looked at this often while a step waits.
constexpr Time kSamplePeriod = kPicosPerMilli;

struct ScenarioStep {
  enum class Kind {
    Delay,
    WriteSerial,
    WaitSerial,
    WaitConsole,
    ExpectPin,
    WaitPin,
    ModbusRead,
    ModbusWrite,
    ExpectSetpoint,
  };
  Kind kind = Kind::Delay;
  std::string where;                  // "FILE:LINE"
  std::string what;                   // the step as a message names it
  Time duration = 0;                  // a delay, or a wait's timeout
  std::string text;                   // bytes to write, text to wait for
  std::shared_ptr<std::regex> match;  // wait-console with match:
  unsigned pin = 0;                   // P0.n: n; P2.n: 32 + n
  unsigned level = 0;
  unsigned reg = 0;
  unsigned value = 0;  // modbus-write
  bool expectReply = true;
  bool checkValue = false;  // modbus: compare the reply's value
  unsigned expected = 0;
  int lrc = -1;  // modbus: the LRC to send instead of the right one
  float setpoint[3] = {};
};

struct Scenario {
  std::string path;
  std::string name;   // `name:`, or the path
  int linkMode = -1;  // 0 development, 1 real; -1 both
  bool hasProgram = false;
  Program program;
  std::vector<ScenarioStep> steps;
};

// Longest scenario file read, and most steps in one.
constexpr std::size_t kMaxScenarioBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxScenarioSteps = 10000;

// Loads and checks the file at `path`. False, with "FILE:LINE: reason" in
// *error, when anything in it is wrong.
bool loadScenario(const std::string& path, Scenario* scenario,
                  std::string* error);
// The same from text, `path` naming it in messages and anchoring the
// program files.
bool parseScenario(const std::string& text, const std::string& path,
                   Scenario* scenario, std::string* error);

// Adds the scenario's case and runs its steps from the scheduler's start.
// Run after power-on; `scenario` must outlive the run.
void startScenario(const Scenario& scenario);
// After a power cycle of the board (a debugger's reset): the steps again
// from the first, from the scheduler's next start, their times counted
// from it. The case is the same one: decided, it stays decided.
void restartScenario();

// Several scenarios run one after the other, each in a process of its own
// from power-on. In each child this returns -1 with *index set to the
// scenario it runs; the child's cases go to the parent when it finishes
// (finishCases). In the parent it returns once every child has ended: the
// worst exit status among them (0 when all passed), with their cases in
// cases(); each child printed its own failures.
int runScenariosApart(std::size_t count, std::size_t* index);
// Writes the JUnit report of cases() at `junitPath` (nothing when empty).
// Returns `status`, or 1 in its place when the report could not be
// written.
int writeReport(const std::string& junitPath, const char* program, int status);

// The end of a run with checks or scenarios: decides the cases left open,
// prints the failures, writes the JUnit report at `junitPath` (when not
// empty; in a child, sends the cases to the parent instead). Returns 0
// when every case passed, kExitCheckFailed when one failed, 1 when the
// report could not be written.
int finishCases(const RunEnding& ending, const std::string& junitPath,
                const char* program);

}  // namespace sim

#endif
