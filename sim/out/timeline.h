// What happens inside a run, as both CPUs tell it: which task runs,
// exceptions pended, entered and returned from, the interrupt mask raised
// and lowered, and what that shows in the firmware's memory (the running
// task's name, the application queues' levels, the kernel heap's free
// bytes). The CPUs call the hooks below (one line each); the timeline
// keeps the state and passes each change to its listeners: the waveform
// dump, the trace file and the run statistics.
//
// The firmware is read the way a debugger reads it, through a Target that
// the CPU running it provides (the host build's own memory, or the
// emulated core's): the kernel's pxCurrentTCB, a task control block's
// name and stack, the queues' handles and counts. Nothing is written and
// nothing in the firmware is called.
//
// With no listener the hooks cost one load and a branch.
#ifndef VELTOR_SIM_OUT_TIMELINE_H
#define VELTOR_SIM_OUT_TIMELINE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/sim.h"

namespace sim::timeline {

// ---- The firmware's memory
// ---------------------------------------------------
struct Target {
  // 4 on the emulated Cortex-M3, 8 for the host build.
  unsigned pointerBytes = 4;
  // Copies n bytes at `address` (RAM only); false when it cannot.
  std::function<bool(std::uint64_t address, void* out, std::size_t n)> read;
  // The address of the firmware global `symbol`; 0 when there is none.
  std::function<std::uint64_t(const char* symbol)> address;
  // The kernel heap's free bytes now and the lowest ever; false when the
  // firmware has no such figures.
  std::function<bool(std::uint64_t* free, std::uint64_t* lowest)> heap;
};
// The host build's own memory (host_target.cpp).
Target hostTarget();
// Starts the timeline on `target` at virtual time `t` (after power-on):
// the listeners are told of the start-up "task" and every queue as empty.
void begin(const Target& target, Time t);
// The end of the run at `t`, while the firmware's memory can still be
// read: the stacks are measured and the listeners close what is open.
// Later calls do nothing.
void end(Time t);

// ---- Listeners -------------------------------------------------------------
// Tasks are numbered in the order they first run, from 1; 0 is the
// start-up code before the scheduler starts (its name "(start-up)").
struct Task {
  std::string name;
  std::uint64_t tcb = 0;  // the kernel's task control block
};
// The application queues, in this order.
constexpr int kQueues = 5;
const char* queueName(int queue);
// The name of exception `e` (16 + n for external interrupt n).
std::string exceptionName(int e);

class Listener {
 public:
  virtual ~Listener() = default;
  virtual void taskSwitched(Time /*t*/, int /*task*/) {}
  // `latency` is the time from pending to entry (0 when not seen pended).
  virtual void exceptionEntered(Time /*t*/, int /*e*/, Time /*latency*/) {}
  virtual void exceptionReturned(Time /*t*/, int /*e*/) {}
  virtual void queueLevel(Time /*t*/, int /*queue*/, std::uint32_t /*n*/) {}
  virtual void heapFree(Time /*t*/, std::uint64_t /*bytes*/) {}
  virtual void masked(Time /*t*/, bool /*on*/) {}
  virtual void finished(Time /*t*/) {}
};
// Listeners are added before begin() and live for the process.
void addListener(Listener* listener);

const std::vector<Task>& tasks();
int runningTask();
// The active exception (the innermost), 0 in thread mode.
int activeException();
const Target& target();
// Words at the bottom of task `task`'s stack still holding the kernel's fill
// pattern (never used), as end() found them; -1 when unknown.
long stackWordsNeverUsed(int task);

// ---- Hooks the CPUs and the NVIC call ----------------------------------
extern bool on;  // set by begin()

void pendedAt(int e, Time t);
void enteredAt(int e, Time t);
void returnedAt(int e, Time t);
void switchedAt(Time t);  // the running context may have changed
void maskAt(bool masked, Time t);

inline void pended(int e, Time t) {
  if (on) pendedAt(e, t);
}
inline void entered(int e, Time t) {
  if (on) enteredAt(e, t);
}
inline void returned(int e, Time t) {
  if (on) returnedAt(e, t);
}
inline void switched(Time t) {
  if (on) switchedAt(t);
}
inline void mask(bool masked, Time t) {
  if (on) maskAt(masked, t);
}

// The emulated CPU's block hook: each translated block about to run (its
// instructions counted), and the turns of a waiting loop counted without
// being run (`head` its first block). Null unless something needs them.
using BlockHook = void (*)(std::uint32_t address, std::uint32_t size, Time t);
using TurnsHook = void (*)(std::uint32_t head, std::uint64_t turns);
extern BlockHook blockHook;
extern TurnsHook turnsHook;

}  // namespace sim::timeline

#endif
