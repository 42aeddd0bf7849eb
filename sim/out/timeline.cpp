// The timeline of a run: the state behind the hooks and its listeners.
#include "sim/out/timeline.h"

#include <array>
#include <cstring>

namespace sim::timeline {

bool on = false;
BlockHook blockHook = nullptr;
TurnsHook turnsHook = nullptr;

namespace {

constexpr int kExceptions = 16 + 35;
constexpr Time kNotPended = ~Time(0);
constexpr std::uint32_t kStackFill = 0xa5a5a5a5u;
constexpr std::size_t kNameBytes = 12;  // the kernel's task name length
constexpr std::size_t kMaxStackWords = 65536;

const char* const kQueueNames[kQueues] = {
    "qControlCommands", "qCommPIC", "qCommDev", "UART0Queue", "UART1Queue"};

// The kernel's task control block, as laid out by the compiler for a
// pointer size P: the top of stack (a pointer), two list items (a 32-bit
// value padded to a pointer, then four pointers), the priority (a long),
// the lowest word of the stack (a pointer), the depth in words (a short),
// then the name.
struct TcbLayout {
  std::size_t stack, depth, name;
};
TcbLayout tcbLayout(unsigned p) {
  // A list item: a 4-byte value padded to a pointer, then four pointers.
  const std::size_t listItem = std::size_t{5} * p;
  const std::size_t priority = p + 2 * listItem;
  const std::size_t stack = priority + p;
  return {stack, stack + p, stack + p + 2};
}

// A queue: four pointers, then the count of items waiting (a long).
std::size_t queueWaitingOffset(unsigned p) { return std::size_t{4} * p; }

struct State {
  Target target;
  std::vector<Listener*> listeners;
  std::vector<Task> tasks;
  int running = 0;
  std::uint64_t runningTcb = 0;
  std::vector<int> active;  // the exceptions being handled, innermost last
  std::array<Time, kExceptions> pendedAt{};
  std::array<std::uint64_t, kQueues> queueAddress{};  // the handles' globals
  std::array<std::int64_t, kQueues> levels{};
  std::uint64_t currentTcbAddress = 0;
  std::uint64_t heapFree = ~std::uint64_t(0);
  bool masked = false;
  std::vector<long> stackLeft;  // measured at the end, by task
};

State& state() {
  static State* instance = new State;
  return *instance;
}

std::uint64_t readPointer(std::uint64_t address) {
  State& s = state();
  std::uint64_t v = 0;
  if (address == 0 || !s.target.read ||
      !s.target.read(address, &v, s.target.pointerBytes)) {
    return 0;
  }
  return v;  // little-endian on both CPUs
}

std::string readName(std::uint64_t tcb) {
  State& s = state();
  char name[kNameBytes + 1] = {};
  if (!s.target.read(tcb + tcbLayout(s.target.pointerBytes).name, name,
                     kNameBytes)) {
    return "?";
  }
  name[kNameBytes] = '\0';
  std::string out(name, strnlen(name, kNameBytes));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 ||
        static_cast<unsigned char>(c) > 0x7e) {
      c = '?';
    }
  }
  return out.empty() ? "?" : out;
}

void sampleQueues(Time t) {
  State& s = state();
  const unsigned p = s.target.pointerBytes;
  for (int q = 0; q < kQueues; ++q) {
    const std::uint64_t handle = readPointer(s.queueAddress[q]);
    std::uint64_t waiting = 0;
    if (handle != 0) {
      if (!s.target.read(handle + queueWaitingOffset(p), &waiting, p)) {
        waiting = 0;
      }
    }
    const auto level = static_cast<std::int64_t>(waiting);
    if (level == s.levels[q]) continue;
    s.levels[q] = level;
    for (Listener* l : s.listeners) {
      l->queueLevel(t, q, static_cast<std::uint32_t>(waiting));
    }
  }
  std::uint64_t free = 0;
  std::uint64_t lowest = 0;
  // Before the first task runs the start-up code may not have set the
  // heap's figures up yet.
  if (s.running != 0 && s.target.heap && s.target.heap(&free, &lowest) &&
      free != s.heapFree) {
    s.heapFree = free;
    for (Listener* l : s.listeners) l->heapFree(t, free);
  }
}

long measureStack(int task);

void checkTask(Time t) {
  State& s = state();
  const std::uint64_t tcb = readPointer(s.currentTcbAddress);
  if (tcb == s.runningTcb) return;
  s.runningTcb = tcb;
  int task = 0;
  if (tcb != 0) {
    for (std::size_t i = 1; i < s.tasks.size(); ++i) {
      if (s.tasks[i].tcb == tcb) task = static_cast<int>(i);
    }
    if (task == 0) {
      s.tasks.push_back({readName(tcb), tcb});
      task = static_cast<int>(s.tasks.size() - 1);
    }
  }
  if (task == s.running) return;
  s.running = task;
  for (Listener* l : s.listeners) l->taskSwitched(t, task);
}

}  // namespace

const char* queueName(int queue) {
  return queue >= 0 && queue < kQueues ? kQueueNames[queue] : "?";
}

std::string exceptionName(int e) {
  static const char* const kSystem[16] = {
      "Thread",    "Reset",      "NMI",        "HardFault",
      "MemManage", "BusFault",   "UsageFault", "Reserved7",
      "Reserved8", "Reserved9",  "Reserved10", "SVCall",
      "DebugMon",  "Reserved13", "PendSV",     "SysTick"};
  static const char* const kIrq[35] = {
      "WDT",   "TIMER0", "TIMER1", "TIMER2",      "TIMER3",     "UART0",
      "UART1", "UART2",  "UART3",  "PWM1",        "I2C0",       "I2C1",
      "I2C2",  "SPI",    "SSP0",   "SSP1",        "PLL0",       "RTC",
      "EINT0", "EINT1",  "EINT2",  "EINT3",       "ADC",        "BOD",
      "USB",   "CAN",    "DMA",    "I2S",         "ENET",       "RIT",
      "MCPWM", "QEI",    "PLL1",   "USBActivity", "CANActivity"};
  if (e >= 0 && e < 16) return kSystem[e];
  if (e >= 16 && e < 16 + 35) return kIrq[e - 16];
  return "IRQ" + std::to_string(e - 16);
}

void addListener(Listener* listener) { state().listeners.push_back(listener); }

void begin(const Target& target, Time t) {
  State& s = state();
  s.target = target;
  s.tasks.assign(1, Task{"(start-up)", 0});
  s.running = 0;
  s.runningTcb = 0;
  s.active.clear();
  s.pendedAt.fill(kNotPended);
  s.levels.fill(-1);
  s.heapFree = ~std::uint64_t(0);
  s.masked = false;
  s.stackLeft.clear();
  s.currentTcbAddress = target.address ? target.address("pxCurrentTCB") : 0;
  for (int q = 0; q < kQueues; ++q) {
    s.queueAddress[q] = target.address ? target.address(kQueueNames[q]) : 0;
  }
  on = true;
  for (Listener* l : s.listeners) l->taskSwitched(t, 0);
  sampleQueues(t);
}

void end(Time t) {
  State& s = state();
  if (!on) return;
  // The stacks as they are at the end, while the memory can be read.
  s.stackLeft.assign(s.tasks.size(), -1);
  for (std::size_t i = 1; i < s.tasks.size(); ++i) {
    s.stackLeft[i] = measureStack(static_cast<int>(i));
  }
  for (Listener* l : s.listeners) l->finished(t);
  on = false;
}

const std::vector<Task>& tasks() { return state().tasks; }
int runningTask() { return state().running; }
int activeException() {
  const State& s = state();
  return s.active.empty() ? 0 : s.active.back();
}
const Target& target() { return state().target; }

long stackWordsNeverUsed(int task) {
  const State& s = state();
  if (task <= 0 || static_cast<std::size_t>(task) >= s.stackLeft.size()) {
    return -1;
  }
  return s.stackLeft[static_cast<std::size_t>(task)];
}

namespace {

long measureStack(int task) {
  State& s = state();
  const std::uint64_t tcb = s.tasks[static_cast<std::size_t>(task)].tcb;
  const TcbLayout layout = tcbLayout(s.target.pointerBytes);
  const std::uint64_t stack = readPointer(tcb + layout.stack);
  std::uint16_t depth = 0;
  if (stack == 0 || !s.target.read(tcb + layout.depth, &depth, sizeof depth)) {
    return -1;
  }
  long words = 0;
  for (std::size_t i = 0; i < depth && i < kMaxStackWords; ++i) {
    std::uint32_t w = 0;
    if (!s.target.read(stack + 4 * i, &w, sizeof w) || w != kStackFill) break;
    ++words;
  }
  return words;
}

}  // namespace

void pendedAt(int e, Time t) {
  State& s = state();
  if (e <= 0 || e >= kExceptions) return;
  if (s.pendedAt[static_cast<std::size_t>(e)] == kNotPended) {
    s.pendedAt[static_cast<std::size_t>(e)] = t;
  }
}

void enteredAt(int e, Time t) {
  State& s = state();
  Time latency = 0;
  if (e > 0 && e < kExceptions) {
    Time& since = s.pendedAt[static_cast<std::size_t>(e)];
    if (since != kNotPended && since <= t) latency = t - since;
    since = kNotPended;
  }
  s.active.push_back(e);
  for (Listener* l : s.listeners) l->exceptionEntered(t, e, latency);
}

void returnedAt(int e, Time t) {
  State& s = state();
  // A return names the innermost active exception; anything else (a run
  // that ended inside a handler) is closed on the way.
  while (!s.active.empty()) {
    const int top = s.active.back();
    s.active.pop_back();
    for (Listener* l : s.listeners) l->exceptionReturned(t, top);
    if (top == e) break;
  }
  checkTask(t);
  sampleQueues(t);
}

void switchedAt(Time t) {
  checkTask(t);
  sampleQueues(t);
}

void maskAt(bool masked, Time t) {
  State& s = state();
  if (masked == s.masked) return;
  s.masked = masked;
  for (Listener* l : s.listeners) l->masked(t, masked);
}

}  // namespace sim::timeline
