// Runs the firmware (or a set of tasks of a test's own) on the simulated
// board in a child process, in virtual time, and hands back what it wrote:
// every console line with the virtual time at which it was written.
#ifndef VELTOR_TESTS_FIRMWARE_RUN_H
#define VELTOR_TESTS_FIRMWARE_RUN_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/sim.h"
#include "sim/host/cpu.h"

namespace harness {

struct Line {
  double ms;         // virtual time in milliseconds
  std::string text;  // without the line end
  bool note;         // written by the test, not the firmware
};

struct Outcome {
  std::vector<Line> lines;  // firmware lines and notes, in order
  std::string console;      // the firmware's console, byte for byte
  std::string end;          // "stopped", "halted" or "interrupted"
  std::string haltedIn;
  bool childOk = false;  // the child ran to its end
};

struct Scenario {
  double stopAtSeconds = 1.0;
  // Runs after power-on, before the reset vector: schedule events, queue
  // input, attach observers.
  std::function<void()> setup;
  // Replaces the reset vector (a test's own tasks); empty: the firmware.
  std::function<void()> boot;
  // An ELF image to run on the emulated Cortex-M3 instead of the firmware
  // built into the test; empty: the built-in firmware.
  std::string image;
  bool semihosting = true;  // with `image`: a debugger serves semihosting
};

Outcome run(const Scenario& scenario);

// From inside a scenario: adds a line of the test's own to the transcript.
void note(const std::string& text);

// From inside a scenario: runs `action` at virtual time `ms`, as an
// interrupt would (it may post to queues with the FromISR calls).
void at(double ms, const std::function<void()>& action);

// Lines of the firmware only (no notes) whose text starts with `prefix`.
std::vector<Line> linesStartingWith(const Outcome& o,
                                    const std::string& prefix);

}  // namespace harness

#endif
