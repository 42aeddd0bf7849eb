// The host-port CPU: the firmware compiled for the host runs on contexts of
// its own (one per task and one for the main stack), and the kernel port
// tells this CPU where the firmware may be interrupted (kernel calls,
// register accesses, BASEPRI changes). There it charges the cost model's
// cycles, runs due events and takes exceptions through the firmware's
// vector table, by the NVIC model's rules.
#include <setjmp.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sim/core/board.h"
#include "sim/core/scheduler.h"
#include "sim/host/cpu.h"
#include "sim/host/firmware_calls.h"
#include "sim/models/nvic.h"
#include "sim/models/systick.h"
#include "sim/out/timeline.h"
#include "sim/run/firmware_view.h"
#include "sim/run/run.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELTOR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTOR_ASAN 1
#endif
#endif
#ifdef VELTOR_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

// A task switch on x86-64 is a switch of stacks, with no call into the C
// library: the registers the calling convention keeps across a call are
// pushed on the stack being left, its stack pointer saved, the other
// stack's loaded and its registers popped; `ret` resumes the other context
// where it left (or at the trampoline that starts a new one, its Context in
// r12). _setjmp/_longjmp, elsewhere, cost a C library's walk of the
// thread's clean-up handlers at every switch.
#if defined(__x86_64__) && defined(__linux__)
#define VELTOR_STACK_SWITCH 1
extern "C" {
[[gnu::visibility("hidden")]] void veltor_switch_stack(void** save, void* load);
[[gnu::visibility("hidden")]] void veltor_context_trampoline();
}
asm(R"(
  .text
  .p2align 4
  .globl veltor_switch_stack
  .hidden veltor_switch_stack
  .type veltor_switch_stack, @function
veltor_switch_stack:
  .cfi_startproc
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .cfi_endproc
  .size veltor_switch_stack, .-veltor_switch_stack

  .p2align 4
  .globl veltor_context_trampoline
  .hidden veltor_context_trampoline
  .type veltor_context_trampoline, @function
veltor_context_trampoline:
  .cfi_startproc
  .cfi_undefined rip
  movq %r12, %rdi
  call veltor_context_start
  ud2
  .cfi_endproc
  .size veltor_context_trampoline, .-veltor_context_trampoline
)");
#endif

namespace sim {
namespace {

constexpr std::size_t kContextStackBytes = std::size_t{512} * 1024;
// The simulator's own producers (runAsInterrupt) run at this priority: the
// lowest level that may call the kernel.
constexpr int kProducerPriority = 0xF0;
// Exception entry stacks eight registers: about twelve cycles, so that even
// a handler that never clears its cause lets time, and the stop time, come.
constexpr std::uint32_t kExceptionEntryCycles = 12;

struct Context {
#ifdef VELTOR_STACK_SWITCH
  // Where the context's stack pointer was left: its callee-saved registers
  // and the address it resumes at are on its stack, below it.
  void* sp = nullptr;
#else
  // A context starts from `uc` (made once) and afterwards switches with
  // _setjmp/_longjmp, which leave the signal mask alone: no system call per
  // task switch.
  ucontext_t uc;
  jmp_buf jb;
  bool started = false;
#endif
  void* stack = nullptr;
  std::size_t stackSize = 0;
  const void* asanBottom = nullptr;
  std::size_t asanSize = 0;
  void (*entry)(void*) = nullptr;
  void* parameter = nullptr;
};

void takeDue();
[[noreturn]] void busFault(std::uint32_t address);

class HostCpu : public BusClient {
 public:
  void beforeAccess() override {
    chargeAndTakeDue(costs().registerAccessCycles);
  }
  // What the write raises (a THRE interrupt after THR, say) may be taken
  // before the next instruction.
  void afterWrite() override { chargeAndTakeDue(0); }
  void unmapped(std::uint32_t address) override { busFault(address); }

  std::vector<Context*> contexts;
  Context runner;  // the host's own context: the caller of runFirmware
  Context* running = &runner;
  ContextOfCurrentTask contextOfCurrentTask = nullptr;
  bool schedulerStarted = false;

  std::uint32_t basePri = 0;
  int handlerDepth = 0;     // exceptions being handled
  int activeException = 0;  // the one whose handler runs; 0 in thread mode
  int producerDepth = 0;    // runAsInterrupt actions being run

  bool firmwareRunning = false;
  bool stopRequested = false;
  RunResult result;
};

HostCpu* makeCpu() {
  auto* c = new HostCpu;
  // The board's bus is served by this CPU unless another one takes it.
  setBusClient(c);
  onPowerOn([c] {
    c->basePri = 0;
    c->handlerDepth = 0;
    c->activeException = 0;
    c->producerDepth = 0;
  });
  return c;
}

HostCpu* const theCpu = makeCpu();

inline HostCpu& cpu() { return *theCpu; }

bool handling() {
  const HostCpu& c = cpu();
  return c.handlerDepth != 0 || c.producerDepth != 0;
}

// The NVIC's rule (active exceptions and BASEPRI by group priority); the
// firmware built for the host has no PRIMASK or FAULTMASK of its own. The
// simulator's own producers run as at kProducerPriority.
int executionPriority() {
  const HostCpu& c = cpu();
  const int p = nvic().executionPriority(c.basePri, false, false);
  return c.producerDepth > 0
             ? std::min(p, nvic().groupPriority(kProducerPriority))
             : p;
}

// ---- Exceptions

void takeException(int exception) {
  HostCpu& c = cpu();
  nvic().acknowledge(exception);
  ++c.handlerDepth;
  const int interrupted = c.activeException;
  c.activeException = exception;
  Scheduler& s = scheduler();
  s.charge(s.picosOf(kExceptionEntryCycles));
  timeline::entered(exception, s.cpuTime());
  g_pfnVectors[exception]();
  c.activeException = interrupted;
  --c.handlerDepth;
  nvic().complete(exception);
  timeline::returned(exception, s.cpuTime());
}

void takeDueExceptions() {
  while (nvic().anyReady()) {
    const int e = nvic().nextToTake(executionPriority());
    if (e == 0) return;
    takeException(e);
    if (cpu().stopRequested) return;
  }
}

// ---- Contexts

void startContext(Context* ctx) {
#ifdef VELTOR_ASAN
  const void* fromBottom = nullptr;
  std::size_t fromSize = 0;
  __sanitizer_finish_switch_fiber(nullptr, &fromBottom, &fromSize);
  if (cpu().runner.asanBottom == nullptr) {
    cpu().runner.asanBottom = fromBottom;
    cpu().runner.asanSize = fromSize;
  }
#endif
  ctx->entry(ctx->parameter);
  sim_firmware_halted("a task function that returned");
}

#ifndef VELTOR_STACK_SWITCH
void contextEntry(unsigned hi, unsigned lo) {
  const std::uintptr_t p =
      (static_cast<std::uintptr_t>(hi) << 32) | static_cast<std::uintptr_t>(lo);
  startContext(reinterpret_cast<Context*>(p));
}
#endif

void jumpTo(Context* from, Context* to) {
#ifdef VELTOR_STACK_SWITCH
  veltor_switch_stack(&from->sp, to->sp);
#else
  if (_setjmp(from->jb) == 0) {
    if (!to->started) {
      to->started = true;
      setcontext(&to->uc);
    }
    _longjmp(to->jb, 1);
  }
#endif
}

void switchContext(Context* to) {
  HostCpu& c = cpu();
  Context* from = c.running;
  if (from == to) return;
#ifndef VELTOR_STACK_SWITCH
  from->started = true;
#endif
  c.running = to;
  timeline::switched(scheduler().cpuTime());
#ifdef VELTOR_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, to->asanBottom, to->asanSize);
  jumpTo(from, to);
  const void* fromBottom = nullptr;
  std::size_t fromSize = 0;
  __sanitizer_finish_switch_fiber(fake, &fromBottom, &fromSize);
  if (c.runner.asanBottom == nullptr) {
    c.runner.asanBottom = fromBottom;
    c.runner.asanSize = fromSize;
  }
#else
  jumpTo(from, to);
#endif
}

void switchIfTaskChanged() {
  HostCpu& c = cpu();
  if (c.contextOfCurrentTask == nullptr) return;
  const ContextId id = c.contextOfCurrentTask();
  if (id < c.contexts.size() && c.contexts[id] != c.running) {
    switchContext(c.contexts[id]);
  }
}

[[noreturn]] void leaveFirmware() {
  HostCpu& c = cpu();
  c.firmwareRunning = false;
  c.result.at = scheduler().cpuTime();
  switchContext(&c.runner);
  // A firmware context is never resumed once the run has ended.
  for (;;) pause();
}

// ---- Taking what is due at a point

void takeDue() {
  HostCpu& c = cpu();
  Scheduler& s = scheduler();
  for (;;) {
    if (run::stopSignal) {
      c.stopRequested = true;
      c.result.end = RunEnd::Interrupted;
    }
    if (c.stopRequested && c.firmwareRunning) leaveFirmware();
    if (s.cpuTime() >= s.nextDeadline()) {
      const SysTickTimer& tick = sysTick();
      const std::uint64_t wraps = tick.wraps();
      s.runDue();
      if (tick.wraps() != wraps) run::atTick(s.cpuTime());
    }
    takeDueExceptions();
    // Whatever raised the flag until now has had its look: every event
    // due has run and every exception that may be taken has been.
    s.lower();
    if (c.stopRequested && c.firmwareRunning) leaveFirmware();
    if (!handling() && c.schedulerStarted) {
      const Context* before = c.running;
      switchIfTaskChanged();
      if (c.running != before) continue;
    }
    if (!s.mayBeDue()) return;
  }
}

[[noreturn]] void busFault(std::uint32_t address) {
  char where[96];
  std::snprintf(where, sizeof where,
                "BusFault_Handler (access to unmapped address 0x%08x)",
                address);
  sim_firmware_halted(where);
}

}  // namespace

CostModel& costs() {
  static CostModel model;
  return model;
}

void runFor(Time duration) {
  Scheduler& s = scheduler();
  const Time target = s.cpuTime() + duration;
  takeDue();
  while (s.cpuTime() < target) {
    s.advanceTo(std::min(s.nextDeadline(), target));
    takeDue();
  }
}

void busyWait() {
  Scheduler& s = scheduler();
  Time next = s.nextDeadline();
  if (next == kNever) next = s.cpuTime() + kPicosPerMilli;
  s.advanceTo(std::max(next, s.cpuTime() + kPicosPerSecond / coreClockHz()));
  takeDue();
}

ContextId createContext(void (*entry)(void*), void* parameter) {
  HostCpu& c = cpu();
  Context* ctx = new Context;
  ctx->entry = entry;
  ctx->parameter = parameter;
  ctx->stackSize = kContextStackBytes;
  ctx->stack = mmap(nullptr, ctx->stackSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (ctx->stack == MAP_FAILED) {
    std::fprintf(stderr, "simulator: no memory for a firmware context\n");
    std::abort();
  }
  ctx->asanBottom = ctx->stack;
  ctx->asanSize = ctx->stackSize;
#ifdef VELTOR_STACK_SWITCH
  // The frame veltor_switch_stack pops: r15, r14, r13, r12 (the context),
  // rbx, rbp, then the trampoline as the return address, which leaves the
  // stack 16-byte aligned for its call.
  auto* top = reinterpret_cast<std::uintptr_t*>(
      (reinterpret_cast<std::uintptr_t>(ctx->stack) + ctx->stackSize) &
      ~std::uintptr_t{15});
  std::uintptr_t* frame = top - 7;
  frame[0] = 0;
  frame[1] = 0;
  frame[2] = 0;
  frame[3] = reinterpret_cast<std::uintptr_t>(ctx);
  frame[4] = 0;
  frame[5] = 0;
  frame[6] = reinterpret_cast<std::uintptr_t>(&veltor_context_trampoline);
  ctx->sp = frame;
#else
  getcontext(&ctx->uc);
  ctx->uc.uc_stack.ss_sp = ctx->stack;
  ctx->uc.uc_stack.ss_size = ctx->stackSize;
  ctx->uc.uc_link = nullptr;
  const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(ctx);
  makecontext(&ctx->uc, reinterpret_cast<void (*)()>(contextEntry), 2,
              static_cast<unsigned>(p >> 32),
              static_cast<unsigned>(p & 0xFFFFFFFFu));
#endif
  c.contexts.push_back(ctx);
  return static_cast<ContextId>(c.contexts.size() - 1);
}

void switchTo(ContextId id) {
  HostCpu& c = cpu();
  if (id < c.contexts.size()) switchContext(c.contexts[id]);
}

ContextId runningContext() {
  HostCpu& c = cpu();
  for (ContextId i = 0; i < c.contexts.size(); ++i) {
    if (c.contexts[i] == c.running) return i;
  }
  return ~ContextId(0);
}

namespace {

// BASEPRI went down: what it held back is taken now. Inside a handler only
// an event that is due, a stop or an exception that may now preempt has
// anything to do (the flag alone, raised by the exception the handler
// pended, is looked at when the handler returns); in thread mode the flag
// also says the kernel's current task may have changed.
[[gnu::noinline]] void takeIfPreempting() {
  if (nvic().nextToTake(executionPriority()) != 0) takeDue();
}

// Only tail calls: nothing to save when nothing is held back.
[[gnu::noinline]] void maskLowered() {
  const Scheduler& s = scheduler();
  const bool due = handling() ? s.cpuTime() >= s.nextDeadline() : s.mayBeDue();
  if (due || run::stopSignal) {
    takeDue();
  } else if (nvic().anyReady()) {
    takeIfPreempting();
  }
}

// Out of line, so that a change of the mask with nobody listening saves
// and restores no registers.
[[gnu::noinline]] void tellMask(bool masked) {
  timeline::mask(masked, scheduler().cpuTime());
}

}  // namespace

void setBasePri(std::uint32_t value) {
  HostCpu& c = cpu();
  const std::uint32_t before = c.basePri;
  c.basePri = value & 0xF8;
  if (timeline::on) tellMask(c.basePri != 0);
  // Interrupts held back by the mask are taken as soon as it drops; raising
  // it (entering a critical section) has nothing more to do.
  if (value == 0 || (before != 0 && value > before)) maskLowered();
}

std::uint32_t basePri() { return cpu().basePri; }

bool inHandlerMode() { return handling(); }

int activeInterruptPriority() {
  const int e = cpu().activeException;
  constexpr int kFirstExternal = 16;
  return e >= kFirstExternal ? nvic().priority(e) : Nvic::kNone;
}

void pendPendSV() {
  nvic().setPending(14);
  if (cpu().basePri == 0) takeDue();
}

void takeDueUnlessMasked() {
  HostCpu& c = cpu();
  if (c.basePri != 0 && !handling() && !c.stopRequested) {
    // Inside a critical section: time passes, nothing is taken.
    return;
  }
  takeDue();
}

void setContextOfCurrentTask(ContextOfCurrentTask fn) {
  cpu().contextOfCurrentTask = fn;
}

void schedulerStarted() {
  cpu().schedulerStarted = true;
  scheduler().raise();
  runSchedulerStartHooks();
}

bool isSchedulerStarted() { return cpu().schedulerStarted; }

bool tickRunning() { return sysTick().running(); }

Time tickWrapAfter(std::uint32_t periods) {
  return sysTick().wrapAfter(periods);
}

void holdTicks() { sysTick().holdWraps(); }

std::uint32_t resumeTicks(Time reached, std::uint32_t maxPeriods) {
  return sysTick().resumeWraps(reached, maxPeriods);
}

Time sleepUntil(Time wake) {
  Scheduler& s = scheduler();
  Time target = std::min(wake, s.nextDeadline());
  if (target == kNever) target = s.cpuTime() + kPicosPerMilli;
  target = run::waitUntil(target, s.cpuTime());
  s.advanceTo(target);
  return s.cpuTime();
}

RunResult runFirmware(const RunOptions& options) {
  HostCpu& c = cpu();
  Scheduler& s = scheduler();
  c.result = RunResult{};
  c.stopRequested = false;
  run::begin(options);
  run::start(options.realTime, 0);
  powerOn();
  if (run::stopTime() != kNever) {
    schedule(run::stopTime(), [] {
      cpu().stopRequested = true;
      cpu().result.end = RunEnd::Stopped;
    });
  }
  if (options.afterPowerOn) options.afterPowerOn();
  run::start(options.realTime, s.cpuTime());
  // The reset vector runs on a context of its own, the chip's main stack.
  static std::function<void()> bootAction;
  bootAction = options.boot;
  const ContextId boot = createContext(
      [](void*) {
        if (bootAction) {
          bootAction();
          sim_firmware_halted("the boot function");
        }
        g_pfnVectors[1]();
        sim_firmware_halted("ResetISR");
      },
      nullptr);
  c.firmwareRunning = true;
  switchTo(boot);
  run::finish();
  flushConsole();
  flushLog();
  return c.result;
}

void runAsInterrupt(const std::function<void()>& action) {
  HostCpu& c = cpu();
  ++c.producerDepth;
  action();
  --c.producerDepth;
}

[[noreturn]] void haltFirmware(const char* where) {
  HostCpu& c = cpu();
  c.result.end = RunEnd::Halted;
  c.result.haltedIn = where;
  c.result.at = scheduler().cpuTime();
  logf("firmware stopped in %s", where);
  if (c.firmwareRunning) leaveFirmware();
  flushConsole();
  flushLog();
  std::fprintf(stderr, "simulator: firmware stopped in %s\n", where);
  std::abort();
}

}  // namespace sim

extern "C" {

#ifdef VELTOR_STACK_SWITCH
// Called by the trampoline on a new context's own stack.
[[gnu::used, gnu::visibility("hidden")]] void veltor_context_start(
    void* context) {
  sim::startContext(static_cast<sim::Context*>(context));
}
#endif

// The register accessors of the host build: one lookup of the host
// object's block, the access's cost, then the model.
std::uint32_t sim_reg_read(const void* reg, unsigned size) {
  sim::chargeAndTakeDue(sim::costs().registerAccessCycles);
  std::uint32_t offset = 0;
  sim::Device* device = sim::deviceOfHostRegister(reg, &offset);
  if (device == nullptr) sim::busFault(0);
  return device->read(offset, size);
}

void sim_reg_write(const void* reg, std::uint32_t value, unsigned size) {
  sim::chargeAndTakeDue(sim::costs().registerAccessCycles);
  std::uint32_t offset = 0;
  sim::Device* device = sim::deviceOfHostRegister(reg, &offset);
  if (device == nullptr) sim::busFault(0);
  device->write(offset, value, size);
  // What the write raises (a THRE interrupt after THR, say) may be taken
  // before the next instruction.
  sim::chargeAndTakeDue(0);
}

void sim_busy_wait(void) { sim::busyWait(); }

[[noreturn]] void sim_firmware_halted(const char* where) {
  sim::haltFirmware(where);
  std::abort();
}
}
