// The simulator core: virtual time, events, the bus that carries register
// accesses to the models, the NVIC, SCB and SysTick, exception dispatch
// through the firmware's vector table, firmware contexts and the run loop.
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <queue>
#include <unordered_set>
#include <vector>

#include "LPC17xx.h"
#include "cpu.h"
#include "firmware_view.h"
#include "sim.h"
#include "task.h"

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

extern "C" void (*const g_pfnVectors[])(void);

// The host objects that stand for the chip's register blocks.
LPC_SC_TypeDef sim_block_SC{};
LPC_PINCON_TypeDef sim_block_PINCON{};
LPC_GPIO_TypeDef sim_block_GPIO0{};
LPC_UART_TypeDef sim_block_UART0{};
LPC_UART1_TypeDef sim_block_UART1{};
LPC_PWM_TypeDef sim_block_PWM1{};
NVIC_Type sim_block_NVIC{};
SCB_Type sim_block_SCB{};
SysTick_Type sim_block_SysTick{};

namespace sim {
namespace {

constexpr int kExternalInterrupts = 35;
constexpr int kExcPendSV = 14;
constexpr int kExcSysTick = 15;
constexpr std::size_t kContextStackBytes = 512 * 1024;

// ---- Time and events
// ---------------------------------------------------------

struct Event {
  Time when;
  std::uint64_t seq;
  EventId id;
  std::function<void()> action;
};
struct EventLater {
  bool operator()(const Event& a, const Event& b) const {
    return a.when != b.when ? a.when > b.when : a.seq > b.seq;
  }
};

struct Mapping {
  const char* hostStart;
  std::size_t hostSize;
  std::uint32_t base;
  std::uint32_t size;
  Device* device;
};

struct Context {
  // A context starts from `uc` (made once) and afterwards switches with
  // _setjmp/_longjmp, which leave the signal mask alone: no system call per
  // task switch.
  ucontext_t uc;
  jmp_buf jb;
  bool started = false;
  void* stack = nullptr;
  std::size_t stackSize = 0;
  const void* asanBottom = nullptr;
  std::size_t asanSize = 0;
  void (*entry)(void*) = nullptr;
  void* parameter = nullptr;
};

class NvicModel;
class ScbModel;
class SysTickModel;

struct Core {
  Time cpuNow = 0;
  Time eventNow = 0;
  bool inEvent = false;
  std::uint64_t seq = 0;
  EventId nextId = 1;
  std::priority_queue<Event, std::vector<Event>, EventLater> events;
  std::unordered_set<EventId> cancelled;

  std::vector<Mapping> mappings;
  const Mapping* lastHit = nullptr;

  std::uint32_t coreHz = 4'000'000;
  Time picosPerCycle = kPicosPerSecond / 4'000'000;
  PclkProvider pclk;

  // NVIC and system exceptions.
  std::uint64_t enabled = 0;
  std::uint64_t pending = 0;
  std::uint64_t lineHigh = 0;
  std::uint64_t activeExt = 0;
  std::uint8_t priority[kExternalInterrupts] = {};
  std::uint8_t shp[12] = {};
  bool pendSVPending = false;
  bool sysTickPending = false;
  std::vector<int> active;  // exception numbers, innermost last
  std::uint32_t basePri = 0;

  // SysTick.
  std::uint32_t stCtrl = 0;
  std::uint32_t stLoad = 0;
  bool stRunning = false;
  Time nextTick = 0;

  // Contexts.
  std::vector<Context*> contexts;
  Context runner;  // the host's own context: the caller of runFirmware
  Context* running = &runner;
  ContextOfCurrentTask contextOfCurrentTask = nullptr;
  bool schedulerStarted = false;

  // Running.
  bool firmwareRunning = false;
  bool realTime = false;
  bool stopRequested = false;
  RunResult result;
  Time stopAt = ~Time(0);
  struct timespec wallStart = {};
  Time virtualStart = 0;
  std::vector<InputSource> inputs;

  // Console.
  int consoleFd = 1;
  std::string consoleBuffer;
  std::vector<ConsoleObserver> consoleObservers;
  std::vector<SignalObserver> signalObservers;
  std::vector<std::function<void()>> powerOnActions;
};

Core& core() {
  static Core* instance = new Core;
  return *instance;
}

volatile sig_atomic_t signalStop = 0;

Time periodOfTick(const Core& c) {
  // Exact to the picosecond: a 1 ms tick at 72 MHz is 10^9 ps, not
  // 72,000 rounded cycle lengths.
  return static_cast<Time>(c.stLoad + 1) * kPicosPerSecond / c.coreHz;
}

// ---- NVIC, SCB and SysTick registers
// -----------------------------------------------

int highestActivePriority();

class NvicModel : public Device {
 public:
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    Core& c = core();
    if (offset >= 0x300 && offset < 0x300 + kExternalInterrupts) {
      return readPriorityBytes(offset - 0x300, size);
    }
    if (offset >= 0x300 && offset < 0x3F0) {
      return 0;
    }
    const unsigned group = offset / 0x80;
    const unsigned word = (offset % 0x80) / 4;
    if (word > 1) return 0;
    std::uint64_t value = 0;
    switch (group) {
      case 0:
      case 1:
        value = c.enabled;
        break;
      case 2:
      case 3:
        value = c.pending | c.lineHigh;
        break;
      case 4:
        value = c.activeExt;
        break;
      default:
        return 0;
    }
    return static_cast<std::uint32_t>(value >> (32 * word));
  }
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned size) override {
    Core& c = core();
    if (offset >= 0x300 && offset < 0x300 + kExternalInterrupts) {
      writePriorityBytes(offset - 0x300, value, size);
      return;
    }
    if (offset == 0xE00) {  // STIR
      if (value < kExternalInterrupts) c.pending |= 1ULL << value;
      return;
    }
    const unsigned group = offset / 0x80;
    const unsigned word = (offset % 0x80) / 4;
    if (word > 1) return;
    std::uint64_t mask = static_cast<std::uint64_t>(value) << (32 * word);
    mask &= (1ULL << kExternalInterrupts) - 1;
    switch (group) {
      case 0:
        c.enabled |= mask;
        break;
      case 1:
        c.enabled &= ~mask;
        break;
      case 2:
        c.pending |= mask;
        break;
      case 3:
        c.pending &= ~mask;
        break;
      default:
        break;
    }
  }

 private:
  static std::uint32_t readPriorityBytes(std::uint32_t first, unsigned size) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) {
      const std::uint32_t n = first + i;
      if (n < kExternalInterrupts) {
        v |= static_cast<std::uint32_t>(core().priority[n]) << (8 * i);
      }
    }
    return v;
  }
  static void writePriorityBytes(std::uint32_t first, std::uint32_t value,
                                 unsigned size) {
    for (unsigned i = 0; i < size; ++i) {
      const std::uint32_t n = first + i;
      if (n < kExternalInterrupts) {
        // Five priority bits are implemented, the top ones of the byte.
        core().priority[n] =
            static_cast<std::uint8_t>((value >> (8 * i)) & 0xF8);
      }
    }
  }
};

class ScbModel : public Device {
 public:
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    Core& c = core();
    switch (offset) {
      case 0x00:
        return 0x412FC230;  // Cortex-M3 r2p0
      case 0x04:
        return (c.pendSVPending ? 1u << 28 : 0u) |
               (c.sysTickPending ? 1u << 26 : 0u);
      case 0x08:
        return vtor_;
      default:
        break;
    }
    if (offset >= 0x18 && offset < 0x24) {
      std::uint32_t v = 0;
      for (unsigned i = 0; i < size && offset - 0x18 + i < 12; ++i) {
        v |= static_cast<std::uint32_t>(c.shp[offset - 0x18 + i]) << (8 * i);
      }
      return v;
    }
    return 0;
  }
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned size) override {
    Core& c = core();
    if (offset == 0x04) {
      if (value & (1u << 28)) c.pendSVPending = true;
      if (value & (1u << 27)) c.pendSVPending = false;
      if (value & (1u << 26)) c.sysTickPending = true;
      if (value & (1u << 25)) c.sysTickPending = false;
    } else if (offset == 0x08) {
      vtor_ = value & 0x3FFFFF80u;
    } else if (offset >= 0x18 && offset < 0x24) {
      for (unsigned i = 0; i < size && offset - 0x18 + i < 12; ++i) {
        c.shp[offset - 0x18 + i] =
            static_cast<std::uint8_t>((value >> (8 * i)) & 0xF8);
      }
    }
  }
  void reset() { vtor_ = 0; }

 private:
  std::uint32_t vtor_ = 0;
};

class SysTickModel : public Device {
 public:
  std::uint32_t read(std::uint32_t offset, unsigned) override {
    Core& c = core();
    switch (offset) {
      case 0x0: {
        std::uint32_t v = c.stCtrl;
        c.stCtrl &= ~(1u << 16);  // COUNTFLAG clears on read
        return v;
      }
      case 0x4:
        return c.stLoad;
      case 0x8: {
        if (!c.stRunning || c.picosPerCycle == 0) return 0;
        const Time left = c.nextTick > c.cpuNow ? c.nextTick - c.cpuNow : 0;
        return static_cast<std::uint32_t>(left / c.picosPerCycle);
      }
      default:
        return 0;
    }
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned) override {
    Core& c = core();
    switch (offset) {
      case 0x0:
        c.stCtrl = (c.stCtrl & (1u << 16)) | (value & 0x7);
        if ((value & 1) && !c.stRunning) {
          c.stRunning = true;
          c.nextTick = c.cpuNow + periodOfTick(c);
        } else if (!(value & 1)) {
          c.stRunning = false;
        }
        break;
      case 0x4:
        c.stLoad = value & 0x00FFFFFF;
        break;
      case 0x8:
        if (c.stRunning) c.nextTick = c.cpuNow + periodOfTick(c);
        break;
      default:
        break;
    }
  }
};

NvicModel nvicModel;
ScbModel scbModel;
SysTickModel sysTickModel;

// ---- Exceptions
// ---------------------------------------------------------------

std::uint32_t priorityOf(int exception) {
  Core& c = core();
  // The simulator's own producers run at level 30, above the kernel's.
  if (exception >= 16 + kExternalInterrupts) return 0xF0;
  if (exception >= 16) return c.priority[exception - 16];
  if (exception >= 4) return c.shp[exception - 4];
  return 0;
}

int highestActivePriority() {
  Core& c = core();
  int best = 256;
  for (int e : c.active) {
    best = std::min(best, static_cast<int>(priorityOf(e)));
  }
  return best;
}

int executionPriority() {
  Core& c = core();
  int p = highestActivePriority();
  if (c.basePri != 0) p = std::min(p, static_cast<int>(c.basePri));
  return p;
}

// The most urgent pending exception, or -1.
int mostUrgentPending(std::uint32_t* prio) {
  Core& c = core();
  int best = -1;
  std::uint32_t bestPrio = 1000;
  std::uint64_t ready = c.pending & c.enabled;
  while (ready != 0) {
    const int n = __builtin_ctzll(ready);
    ready &= ready - 1;
    if (c.priority[n] < bestPrio) {
      bestPrio = c.priority[n];
      best = 16 + n;
    }
  }
  // Among equal priorities the lower exception number wins: system
  // exceptions come before external interrupts.
  if (c.sysTickPending && priorityOf(kExcSysTick) <= bestPrio) {
    bestPrio = priorityOf(kExcSysTick);
    best = kExcSysTick;
  }
  if (c.pendSVPending && priorityOf(kExcPendSV) <= bestPrio) {
    bestPrio = priorityOf(kExcPendSV);
    best = kExcPendSV;
  }
  *prio = bestPrio;
  return best;
}

void leaveFirmware();

void takeException(int exception) {
  Core& c = core();
  if (exception >= 16) {
    const std::uint64_t bit = 1ULL << (exception - 16);
    c.pending &= ~bit;
    c.activeExt |= bit;
  } else if (exception == kExcPendSV) {
    c.pendSVPending = false;
  } else if (exception == kExcSysTick) {
    c.sysTickPending = false;
  }
  c.active.push_back(exception);
  // Exception entry stacks eight registers: about twelve cycles, so that
  // even a handler that never clears its cause lets time, and the stop
  // time, come.
  c.cpuNow += 12 * kPicosPerSecond / c.coreHz;
  g_pfnVectors[exception]();
  c.active.pop_back();
  if (exception >= 16) {
    const std::uint64_t bit = 1ULL << (exception - 16);
    c.activeExt &= ~bit;
    if (c.lineHigh & bit) c.pending |= bit;
  }
}

void takeDueExceptions() {
  Core& c = core();
  for (;;) {
    if ((c.pending & c.enabled) == 0 && !c.pendSVPending && !c.sysTickPending)
      return;
    std::uint32_t prio = 0;
    const int e = mostUrgentPending(&prio);
    if (e < 0 || static_cast<int>(prio) >= executionPriority()) return;
    takeException(e);
    if (c.stopRequested) return;
  }
}

// ---- Events
// -------------------------------------------------------------------

Time nextEventTime() {
  Core& c = core();
  while (!c.events.empty() && !c.cancelled.empty() &&
         c.cancelled.count(c.events.top().id) != 0) {
    c.cancelled.erase(c.events.top().id);
    c.events.pop();
  }
  return c.events.empty() ? ~Time(0) : c.events.top().when;
}

void runDueEvents() {
  Core& c = core();
  while (nextEventTime() <= c.cpuNow) {
    Event ev = c.events.top();
    c.events.pop();
    const bool outer = !c.inEvent;
    const Time saved = c.eventNow;
    c.inEvent = true;
    c.eventNow = ev.when;
    ev.action();
    c.eventNow = saved;
    if (outer) c.inEvent = false;
  }
}

// ---- Wall clock pacing
// ---------------------------------------------------------

std::int64_t wallNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::int64_t wallNanosAtStart() {
  const Core& c = core();
  return static_cast<std::int64_t>(c.wallStart.tv_sec) * 1000000000LL +
         c.wallStart.tv_nsec;
}

// Polls the outside inputs, waiting at most `timeoutMs`; true when one of
// them was readable.
bool pollInputs(int timeoutMs) {
  Core& c = core();
  if (c.inputs.empty()) {
    if (timeoutMs > 0) {
      struct timespec ts = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
      nanosleep(&ts, nullptr);
    }
    return false;
  }
  std::vector<pollfd> fds;
  for (const auto& in : c.inputs) fds.push_back({in.fd, POLLIN, 0});
  const int n = ::poll(fds.data(), fds.size(), timeoutMs);
  if (n <= 0) return false;
  std::vector<InputSource> keep;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
        !c.inputs[i].onReadable()) {
      continue;
    }
    keep.push_back(c.inputs[i]);
  }
  c.inputs.swap(keep);
  return true;
}

// In paced mode, waits until the wall clock reaches virtual time `target`
// or outside input arrives; returns the virtual time reached.
Time waitForWallClock(Time target) {
  Core& c = core();
  for (;;) {
    if (signalStop) return c.cpuNow;
    const std::int64_t elapsed = wallNanos() - wallNanosAtStart();
    const Time wallVirtual =
        c.virtualStart +
        static_cast<Time>(std::max<std::int64_t>(0, elapsed)) * 1000;
    if (wallVirtual >= target) return target;
    const Time remaining = target - wallVirtual;
    const int timeoutMs =
        static_cast<int>(std::min<Time>(remaining / kPicosPerMilli + 1, 50));
    if (pollInputs(timeoutMs)) {
      return std::max(c.cpuNow, std::min(target, wallVirtual));
    }
  }
}

// ---- Taking what is due at a point
// -------------------------------------------------

void switchIfTaskChanged();

void serviceSysTick() {
  Core& c = core();
  if (!c.stRunning) return;
  while (c.nextTick <= c.cpuNow) {
    c.stCtrl |= 1u << 16;
    if (c.stCtrl & 2) c.sysTickPending = true;
    c.nextTick += periodOfTick(c);
    if (c.realTime) {
      const Time reached = waitForWallClock(c.cpuNow);
      (void)reached;
    } else if (!c.inputs.empty()) {
      pollInputs(0);
    }
  }
}

void service() {
  Core& c = core();
  for (;;) {
    if (signalStop) {
      c.stopRequested = true;
      c.result.end = RunEnd::Interrupted;
    }
    if (c.stopRequested && c.firmwareRunning) leaveFirmware();
    runDueEvents();
    serviceSysTick();
    takeDueExceptions();
    if (c.stopRequested && c.firmwareRunning) leaveFirmware();
    if (c.active.empty() && c.schedulerStarted) {
      const Context* before = c.running;
      switchIfTaskChanged();
      if (c.running != before) continue;
    }
    if (nextEventTime() > c.cpuNow && (!c.stRunning || c.nextTick > c.cpuNow))
      return;
  }
}

void advanceTo(Time t) {
  Core& c = core();
  if (t > c.cpuNow) c.cpuNow = t;
}

// ---- Contexts
// --------------------------------------------------------------------

void contextEntry(unsigned hi, unsigned lo) {
  const std::uintptr_t p =
      (static_cast<std::uintptr_t>(hi) << 32) | static_cast<std::uintptr_t>(lo);
  Context* ctx = reinterpret_cast<Context*>(p);
#ifdef VELTOR_ASAN
  const void* fromBottom = nullptr;
  std::size_t fromSize = 0;
  __sanitizer_finish_switch_fiber(nullptr, &fromBottom, &fromSize);
  if (core().runner.asanBottom == nullptr) {
    core().runner.asanBottom = fromBottom;
    core().runner.asanSize = fromSize;
  }
#endif
  ctx->entry(ctx->parameter);
  sim_firmware_halted("a task function that returned");
}

void jumpTo(Context* from, Context* to) {
  if (_setjmp(from->jb) == 0) {
    if (!to->started) {
      to->started = true;
      setcontext(&to->uc);
    }
    _longjmp(to->jb, 1);
  }
}

void switchContext(Context* to) {
  Core& c = core();
  Context* from = c.running;
  if (from == to) return;
  from->started = true;
  c.running = to;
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
  Core& c = core();
  if (c.contextOfCurrentTask == nullptr) return;
  const ContextId id = c.contextOfCurrentTask();
  if (id < c.contexts.size() && c.contexts[id] != c.running) {
    switchContext(c.contexts[id]);
  }
}

void leaveFirmware() {
  Core& c = core();
  c.firmwareRunning = false;
  c.result.at = c.cpuNow;
  switchContext(&c.runner);
  // A firmware context is never resumed once the run has ended.
  for (;;) pause();
}

void onSignal(int) { signalStop = 1; }

}  // namespace

// ---- Public interface
// ----------------------------------------------------------------

Time now() {
  const Core& c = core();
  return c.inEvent ? c.eventNow : c.cpuNow;
}

CostModel& costs() {
  static CostModel model;
  return model;
}

void mapDevice(std::uint32_t base, std::uint32_t size, Device* dev,
               void* hostBlock) {
  struct Known {
    const void* block;
    std::size_t size;
  };
  static const Known known[] = {
      {&sim_block_SC, sizeof sim_block_SC},
      {&sim_block_PINCON, sizeof sim_block_PINCON},
      {&sim_block_GPIO0, sizeof sim_block_GPIO0},
      {&sim_block_UART0, sizeof sim_block_UART0},
      {&sim_block_UART1, sizeof sim_block_UART1},
      {&sim_block_PWM1, sizeof sim_block_PWM1},
      {&sim_block_NVIC, sizeof sim_block_NVIC},
      {&sim_block_SCB, sizeof sim_block_SCB},
      {&sim_block_SysTick, sizeof sim_block_SysTick},
  };
  std::size_t hostSize = 0;
  for (const auto& k : known) {
    if (k.block == hostBlock) hostSize = k.size;
  }
  Core& c = core();
  c.mappings.erase(std::remove_if(c.mappings.begin(), c.mappings.end(),
                                  [&](const Mapping& m) {
                                    return m.base == base ||
                                           m.hostStart == hostBlock;
                                  }),
                   c.mappings.end());
  c.mappings.push_back(
      {static_cast<const char*>(hostBlock), hostSize, base, size, dev});
  c.lastHit = nullptr;
}

std::uint32_t chipAddressOf(const void* hostRegister) {
  Core& c = core();
  const char* p = static_cast<const char*>(hostRegister);
  if (c.lastHit != nullptr && p >= c.lastHit->hostStart &&
      p < c.lastHit->hostStart + c.lastHit->hostSize) {
    return c.lastHit->base +
           static_cast<std::uint32_t>(p - c.lastHit->hostStart);
  }
  for (const auto& m : c.mappings) {
    if (p >= m.hostStart && p < m.hostStart + m.hostSize) {
      c.lastHit = &m;
      return m.base + static_cast<std::uint32_t>(p - m.hostStart);
    }
  }
  return 0;
}

namespace {
const Mapping* mappingAt(std::uint32_t address) {
  for (const auto& m : core().mappings) {
    if (address >= m.base && address - m.base < m.size) return &m;
  }
  return nullptr;
}

[[noreturn]] void busFault(std::uint32_t address) {
  char where[96];
  std::snprintf(where, sizeof where,
                "BusFault_Handler (access to unmapped address 0x%08x)",
                address);
  sim_firmware_halted(where);
}
}  // namespace

std::uint32_t busRead(std::uint32_t address, unsigned size) {
  point(costs().registerAccessCycles);
  const Mapping* m = mappingAt(address);
  if (m == nullptr) busFault(address);
  return m->device->read(address - m->base, size);
}

void busWrite(std::uint32_t address, std::uint32_t value, unsigned size) {
  point(costs().registerAccessCycles);
  const Mapping* m = mappingAt(address);
  if (m == nullptr) busFault(address);
  m->device->write(address - m->base, value, size);
  // What the write raises (a THRE interrupt after THR, say) may be taken
  // before the next instruction.
  point(0);
}

EventId schedule(Time when, std::function<void()> action) {
  Core& c = core();
  const EventId id = c.nextId++;
  c.events.push({std::max(when, now()), c.seq++, id, std::move(action)});
  return id;
}

void cancel(EventId id) { core().cancelled.insert(id); }

void setIrqLine(int irq, bool high) {
  if (irq < 0 || irq >= kExternalInterrupts) return;
  Core& c = core();
  const std::uint64_t bit = 1ULL << irq;
  if (high) {
    c.lineHigh |= bit;
    if ((c.activeExt & bit) == 0) c.pending |= bit;
  } else {
    c.lineHigh &= ~bit;
  }
}

void pulseIrq(int irq) {
  if (irq < 0 || irq >= kExternalInterrupts) return;
  core().pending |= 1ULL << irq;
}

void setCoreClockHz(std::uint32_t hz) {
  Core& c = core();
  if (hz == 0) hz = 1;
  c.coreHz = hz;
  c.picosPerCycle = kPicosPerSecond / hz;
}

std::uint32_t coreClockHz() { return core().coreHz; }

std::uint32_t peripheralClockHz(unsigned index) {
  const Core& c = core();
  return c.pclk ? c.pclk(index) : c.coreHz / 4;
}

void setPeripheralClockProvider(PclkProvider provider) {
  core().pclk = std::move(provider);
}

void busyWait() {
  Core& c = core();
  Time next = nextEventTime();
  if (c.stRunning) next = std::min(next, c.nextTick);
  if (next == ~Time(0)) next = c.cpuNow + kPicosPerMilli;
  advanceTo(std::max(next, c.cpuNow + c.picosPerCycle));
  service();
}

void logf(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  const double t = static_cast<double>(now()) / kPicosPerSecond;
  std::fprintf(stderr, "[sim %10.6f] %s\n", t, buf);
}

void addSignalObserver(SignalObserver observer) {
  core().signalObservers.push_back(std::move(observer));
}

void signalChanged(const std::string& name, std::uint32_t value) {
  for (auto& o : core().signalObservers) o(now(), name, value);
}

bool hasSignalObservers() { return !core().signalObservers.empty(); }

void onPowerOn(std::function<void()> resetAction) {
  core().powerOnActions.push_back(std::move(resetAction));
}

void powerOn() {
  Core& c = core();
  c.cpuNow = 0;
  c.eventNow = 0;
  c.inEvent = false;
  while (!c.events.empty()) c.events.pop();
  c.cancelled.clear();
  c.enabled = c.pending = c.lineHigh = c.activeExt = 0;
  std::fill(std::begin(c.priority), std::end(c.priority), 0);
  std::fill(std::begin(c.shp), std::end(c.shp), 0);
  c.pendSVPending = c.sysTickPending = false;
  c.active.clear();
  c.basePri = 0;
  c.stCtrl = c.stLoad = 0;
  c.stRunning = false;
  scbModel.reset();
  setCoreClockHz(4'000'000);
  mapDevice(NVIC_BASE, 0xE00 + 4, &nvicModel, &sim_block_NVIC);
  mapDevice(SCB_BASE, 0x40, &scbModel, &sim_block_SCB);
  mapDevice(SysTick_BASE, 0x10, &sysTickModel, &sim_block_SysTick);
  for (auto& action : c.powerOnActions) action();
}

void runFor(Time duration) {
  Core& c = core();
  const Time target = c.cpuNow + duration;
  service();
  while (c.cpuNow < target) {
    Time next = nextEventTime();
    if (c.stRunning) next = std::min(next, c.nextTick);
    advanceTo(std::min(next, target));
    service();
  }
}

// ---- CPU interface for the kernel port and the runner
// ----------------------------------

ContextId createContext(void (*entry)(void*), void* parameter) {
  Core& c = core();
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
  getcontext(&ctx->uc);
  ctx->uc.uc_stack.ss_sp = ctx->stack;
  ctx->uc.uc_stack.ss_size = ctx->stackSize;
  ctx->uc.uc_link = nullptr;
  const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(ctx);
  makecontext(&ctx->uc, reinterpret_cast<void (*)()>(contextEntry), 2,
              static_cast<unsigned>(p >> 32),
              static_cast<unsigned>(p & 0xFFFFFFFFu));
  c.contexts.push_back(ctx);
  return static_cast<ContextId>(c.contexts.size() - 1);
}

void switchTo(ContextId id) {
  Core& c = core();
  if (id < c.contexts.size()) switchContext(c.contexts[id]);
}

ContextId runningContext() {
  Core& c = core();
  for (ContextId i = 0; i < c.contexts.size(); ++i) {
    if (c.contexts[i] == c.running) return i;
  }
  return ~ContextId(0);
}

void setBasePri(std::uint32_t value) {
  Core& c = core();
  const bool lowered = value == 0 || (c.basePri != 0 && value > c.basePri);
  c.basePri = value & 0xF8;
  if (lowered) {
    // Interrupts held back by the mask are taken as soon as it drops.
    service();
  }
}

std::uint32_t basePri() { return core().basePri; }

bool inHandlerMode() { return !core().active.empty(); }

void pendPendSV() {
  core().pendSVPending = true;
  if (core().basePri == 0) service();
}

void point(std::uint32_t cycles) {
  Core& c = core();
  c.cpuNow += static_cast<Time>(cycles) * kPicosPerSecond / c.coreHz;
  if (c.basePri != 0 && c.active.empty() && !c.stopRequested) {
    // Inside a critical section: time passes, nothing is taken.
    return;
  }
  service();
}

void setContextOfCurrentTask(ContextOfCurrentTask fn) {
  core().contextOfCurrentTask = fn;
}

void schedulerStarted() {
  core().schedulerStarted = true;
  runSchedulerStartHooks();
}

bool isSchedulerStarted() { return core().schedulerStarted; }

void idle() {
  Core& c = core();
  if (!c.schedulerStarted || !c.active.empty()) return;
  if (uxTaskReadyBesidesIdle() > 0) return;
  const portTickType skippable = xTaskGetExpectedIdleTime();
  Time target = std::min(nextEventTime(), c.stopAt);
  Time wakeTick = ~Time(0);
  if (c.stRunning) {
    const Time period = periodOfTick(c);
    wakeTick = c.nextTick + static_cast<Time>(skippable) * period;
    target = std::min(target, wakeTick);
  }
  if (target == ~Time(0)) target = c.cpuNow + kPicosPerMilli;
  if (c.realTime) {
    target = waitForWallClock(target);
  } else if (!c.inputs.empty()) {
    pollInputs(0);
  }
  if (c.stRunning && target >= c.nextTick) {
    const Time period = periodOfTick(c);
    Time due = (target - c.nextTick) / period + 1;
    Time step = std::min<Time>(due, skippable);
    if (step > 0) {
      vTaskStepTick(static_cast<portTickType>(step));
      c.nextTick += step * period;
    }
  }
  advanceTo(target);
  service();
}

RunResult runFirmware(const RunOptions& options) {
  Core& c = core();
  c.realTime = options.realTime;
  c.stopAt = options.stopAtSeconds < 0
                 ? ~Time(0)
                 : static_cast<Time>(options.stopAtSeconds * kPicosPerSecond);
  c.result = RunResult{};
  c.stopRequested = false;
  signalStop = 0;
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  powerOn();
  if (c.stopAt != ~Time(0)) {
    schedule(c.stopAt, [] {
      core().stopRequested = true;
      core().result.end = RunEnd::Stopped;
    });
  }
  if (options.afterPowerOn) options.afterPowerOn();
  clock_gettime(CLOCK_MONOTONIC, &c.wallStart);
  c.virtualStart = c.cpuNow;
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
  flushConsole();
  return c.result;
}

void requestStop() { signalStop = 1; }

void addInputSource(const InputSource& source) {
  core().inputs.push_back(source);
}

void setConsoleFd(int fd) { core().consoleFd = fd; }

void addConsoleObserver(ConsoleObserver observer) {
  core().consoleObservers.push_back(std::move(observer));
}

void flushConsole() {
  Core& c = core();
  std::size_t done = 0;
  while (done < c.consoleBuffer.size()) {
    const ssize_t n = ::write(c.consoleFd, c.consoleBuffer.data() + done,
                              c.consoleBuffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  c.consoleBuffer.clear();
}

void consoleWrite(const char* data, std::size_t n) {
  Core& c = core();
  c.cpuNow += costs().semihostingRequest;
  for (auto& o : c.consoleObservers) o(data, n);
  c.consoleBuffer.append(data, n);
  if (c.realTime || c.consoleBuffer.size() > 64 * 1024) flushConsole();
}

void runAsInterrupt(const std::function<void()>& action) {
  Core& c = core();
  // Stands for an interrupt at the lowest level that may call the kernel.
  c.active.push_back(16 + kExternalInterrupts);
  action();
  c.active.pop_back();
}

[[noreturn]] void haltFirmware(const char* where) {
  Core& c = core();
  c.result.end = RunEnd::Halted;
  c.result.haltedIn = where;
  c.result.at = c.cpuNow;
  logf("firmware stopped in %s", where);
  if (c.firmwareRunning) leaveFirmware();
  std::fprintf(stderr, "simulator: firmware stopped in %s\n", where);
  std::abort();
}

}  // namespace sim

extern "C" {

std::uint32_t sim_reg_read(const void* reg, unsigned size) {
  const std::uint32_t address = sim::chipAddressOf(reg);
  if (address == 0) sim::busFault(0);
  return sim::busRead(address, size);
}

void sim_reg_write(const void* reg, std::uint32_t value, unsigned size) {
  const std::uint32_t address = sim::chipAddressOf(reg);
  if (address == 0) sim::busFault(0);
  sim::busWrite(address, value, size);
}

void sim_busy_wait(void) { sim::busyWait(); }

[[noreturn]] void sim_firmware_halted(const char* where) {
  sim::haltFirmware(where);
  std::abort();
}
}
