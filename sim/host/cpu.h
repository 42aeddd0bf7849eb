// The host-port CPU as the host kernel port calls it: firmware contexts,
// exception state, the cost model, sleeping, and running the firmware.
// What the run offers (stop time, pacing, outside inputs) is in
// sim/run/run.h; the console in sim/out/console.h.
#ifndef VELTOR_SIM_CPU_H
#define VELTOR_SIM_CPU_H

#include <cstdint>
#include <functional>
#include <string>

#include "sim/core/scheduler.h"
#include "sim/core/sim.h"
#include "sim/out/console.h"
#include "sim/run/run.h"

namespace sim {

// Cycles charged for one kernel call, one register access and one
// semihosting request (a console write).
struct CostModel {
  std::uint32_t kernelCallCycles = 60;
  std::uint32_t registerAccessCycles = 4;
  Time semihostingRequest = 100 * kPicosPerMicro;
};
CostModel& costs();

// ---- Firmware contexts -----------------------------------------------------
using ContextId = std::uint32_t;
ContextId createContext(void (*entry)(void*), void* parameter);
// Switches from the running context to `id` (no-op when it is running).
void switchTo(ContextId id);
ContextId runningContext();

// ---- Exception state -------------------------------------------------------
// BASEPRI as the kernel port sets it (0 = no masking).
void setBasePri(std::uint32_t value);
std::uint32_t basePri();
bool inHandlerMode();
// The priority register value of the external interrupt whose handler
// runs; Nvic::kNone (256) in thread mode and in a system handler.
int activeInterruptPriority();
void pendPendSV();
// Called by the port whenever the firmware may be interrupted: charges
// `cycles` and takes whatever is due (events, interrupts, a task switch).
// Most often nothing is: that is decided here, in a few loads.
void takeDueUnlessMasked();
inline void chargeAndTakeDue(std::uint32_t cycles) {
  Scheduler& s = scheduler();
  s.charge(s.picosOf(cycles));
  if (s.mayBeDue() || run::stopSignal) takeDueUnlessMasked();
}
// The kernel port tells the core how to find the context of a task.
using ContextOfCurrentTask = ContextId (*)();
void setContextOfCurrentTask(ContextOfCurrentTask fn);
void schedulerStarted();
bool isSchedulerStarted();

// ---- Sleeping: the host port's tickless idle ------------------------------
// While the idle task sleeps the port holds SysTick's wraps back, lets
// virtual time jump, and steps the kernel's tick count by the periods that
// passed unseen.
bool tickRunning();
// The time of SysTick's wrap `periods` periods after its next one.
Time tickWrapAfter(std::uint32_t periods);
void holdTicks();
// Resumes the wraps at time `reached`: those at or before it, at most
// `maxPeriods`, pass silently; returns their number.
std::uint32_t resumeTicks(Time reached, std::uint32_t maxPeriods);
// Lets virtual time jump to `wake` or the next event, whichever comes
// first (in paced mode waiting for the wall clock, and returning early when
// outside input arrives); takes nothing. Returns the time reached.
Time sleepUntil(Time wake);

// ---- Running the firmware ---------------------------------------------------
// Powers the board on and runs the firmware from its reset vector until
// the stop time, a halt, or an interrupt signal.
RunResult runFirmware(const RunOptions& options);

// The firmware reached an endless fault loop: ends the run.
[[noreturn]] void haltFirmware(const char* where);
bool hasSignalObservers();

// Runs `action` as if it were an interrupt handler at the lowest
// configurable priority above the kernel's (used by simulator-side
// producers that post to kernel queues).
void runAsInterrupt(const std::function<void()>& action);

}  // namespace sim

#endif
