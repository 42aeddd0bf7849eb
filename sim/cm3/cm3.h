// The emulated Cortex-M3: the unmodified chip image, instruction by
// instruction, on the simulated LPC1768's models.
#ifndef VELTOR_SIM_CM3_CM3_H
#define VELTOR_SIM_CM3_CM3_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/gdb/gdb_server.h"
#include "sim/host/cpu.h"

namespace sim::cm3 {

struct ImageOptions {
  std::string path;  // ELF for the LPC1768 memory map
  // Serve semihosting requests as a debugger does; false: a BKPT finds no
  // debugger and escalates to HardFault.
  bool semihosting = true;
  // Serve a debugger (GDB remote protocol) on 127.0.0.1:gdbPort, halted at
  // reset until it continues; 0 takes a free port; -1: no debugger.
  int gdbPort = -1;
};

class Cpu;

// Loads the image, powers the board on and runs it as `options` say (stop
// time, pacing, what runs after power-on). False, with the reason in
// *error, when the image cannot be loaded.
bool runImage(const ImageOptions& image, const RunOptions& options,
              RunResult* result, std::string* error);

// What the emulated CPU counts; tests and benchmarks read it.
struct Counters {
  std::uint64_t instructions = 0;
  std::uint64_t exceptionsTaken = 0;
  std::uint64_t tailChains = 0;
  std::uint64_t idleSkips = 0;
  // Waiting loops whose remaining turns before a deadline were counted
  // without being run, and the instructions of those turns (part of
  // `instructions`).
  std::uint64_t loopSkips = 0;
  std::uint64_t loopInstructions = 0;
};

// The CPU that runImage uses, for the length of a run (null outside one).
Cpu* activeCpu();
// What the last run of runImage counted.
Counters lastRunCounters();

class Cpu : public gdb::Target {
 public:
  virtual const Counters& counters() const = 0;
  // Registers and memory as the debugger sees them (gdb::Target): the
  // registers numbered as the server's target description lists them,
  // memory with the peripheral ranges through the models.
  // The address of a symbol of the image; 0 when it has none.
  virtual std::uint32_t symbolAddress(const char* name) const = 0;
  virtual std::uint32_t symbolSize(const char* name) const = 0;
  // As an interrupt handler of the board would, posts `byte` to the
  // image's queue `handle` (xQueueGenericSendFromISR, to the back), and
  // asks for a task switch when the post woke a more urgent task. The
  // call is made at the first instruction boundary where the core is in
  // thread mode with nothing masked, on the stack of what runs there, as
  // a debugger makes a call; `done` gets whether the queue took the byte.
  // One post at a time: false while one is in flight, or when the image
  // has no such function.
  virtual bool postToQueue(std::uint32_t handle, std::uint8_t byte,
                           std::function<void(bool taken)> done) = 0;
  // Told at every exception entry (`entry` true) and return, with the
  // exception number and the instruction count at that point.
  std::function<void(int exception, bool entry, std::uint64_t instructions)>
      exceptionObserver;
};

}  // namespace sim::cm3

#endif
