#include "sim/gdb/kernel_threads.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/gdb/gdb_server.h"

namespace sim::gdb {
namespace {

// The kernel's layout on the 32-bit image (platform/rtos: tasks.cpp's TCB,
// list.h's List and ListItem).
constexpr std::uint32_t kTcbTopOfStack = 0;
constexpr std::uint32_t kTcbPriority = 44;
constexpr std::uint32_t kTcbName = 54;
constexpr std::uint32_t kTaskNameLength = 12;
constexpr std::uint32_t kListEnd = 8;
constexpr std::uint32_t kItemNext = 4;
constexpr std::uint32_t kItemOwner = 12;
// Each ready list sits in a slot of its own (ReadyList, 32-byte aligned).
constexpr std::uint32_t kReadyListSlot = 32;
// The priorities a kernel may have (configMAX_PRIORITIES is at most 32).
constexpr std::uint32_t kMaxPriorities = 32;

// Words of a saved context: r4-r11, then r0-r3, r12, lr, pc, xPSR.
constexpr std::uint32_t kSavedWords = 16;
// xPSR bit 9: the core aligned the stack by one more word on entry.
constexpr std::uint32_t kXpsrStackAligned = 1u << 9;

bool word(Target& target, std::uint32_t address, std::uint32_t* value) {
  std::uint8_t b[4];
  if (!target.readMemory(address, b, 4)) return false;
  *value = static_cast<std::uint32_t>(b[0]) | (b[1] << 8) | (b[2] << 16) |
           (static_cast<std::uint32_t>(b[3]) << 24);
  return true;
}

// A kernel variable: by its plain name, else as the kernel's own
// (rtos::(anonymous namespace)::name, mangled).
bool kernelSymbol(Target& target, const char* name, std::uint32_t* address,
                  std::uint32_t* size) {
  if (target.symbol(name, address, size)) return true;
  char mangled[96];
  std::snprintf(mangled, sizeof mangled, "_ZN4rtos12_GLOBAL__N_1%zu%sE",
                std::strlen(name), name);
  return target.symbol(mangled, address, size);
}

// The slot of a thread's register in its saved context, or -1 for the
// registers the context does not hold.
int savedSlot(int n) {
  if (n >= 4 && n <= 11) return n - 4;  // r4-r11
  if (n >= 0 && n <= 3) return 8 + n;   // r0-r3
  switch (n) {
    case 12:
      return 12;  // r12
    case 14:
      return 13;  // lr
    case 15:
      return 14;  // pc
    case 16:
      return 15;  // xpsr
    default:
      return -1;
  }
}

}  // namespace

void KernelThreads::walk(Target& target, std::uint32_t list,
                         const char* state) {
  const std::uint32_t end = list + kListEnd;
  std::uint32_t item = 0;
  if (!word(target, end + kItemNext, &item)) return;
  for (std::size_t steps = 0; item != end && item != 0 && steps < kMaxTasks;
       ++steps) {
    std::uint32_t owner = 0;
    if (!word(target, item + kItemOwner, &owner)) return;
    if (owner != 0 && find(owner) == nullptr && count_ < kMaxTasks) {
      KernelTask& t = tasks_[count_];
      t = KernelTask();
      std::uint8_t name[kTaskNameLength] = {};
      std::uint32_t priority = 0;
      if (target.readMemory(owner + kTcbName, name, sizeof name) &&
          word(target, owner + kTcbPriority, &priority)) {
        t.tcb = owner;
        t.state = state;
        t.priority = priority;
        for (std::uint32_t i = 0; i < kTaskNameLength && name[i] != 0; ++i) {
          const char c = static_cast<char>(name[i]);
          t.name[i] = c >= 0x20 && c < 0x7f ? c : '?';
        }
        ++count_;
      }
    }
    if (!word(target, item + kItemNext, &item)) return;
  }
}

void KernelThreads::scan(Target& target) {
  count_ = 0;
  running_ = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint8_t running = 0;
  if (!kernelSymbol(target, "schedulerRunning", &address, &size) ||
      !target.readMemory(address, &running, 1) || running == 0) {
    return;
  }
  std::uint32_t currentTcb = 0;
  if (!kernelSymbol(target, "pxCurrentTCB", &address, &size) ||
      !word(target, address, &currentTcb) || currentTcb == 0) {
    return;
  }
  if (kernelSymbol(target, "readyLists", &address, &size)) {
    const std::uint32_t priorities = size / kReadyListSlot;
    // Most urgent first, as the kernel picks them.
    for (std::uint32_t p = priorities < kMaxPriorities ? priorities
                                                       : kMaxPriorities;
         p-- > 0;) {
      walk(target, address + p * kReadyListSlot, "ready");
    }
  }
  const struct {
    const char* name;
    const char* state;
  } lists[] = {{"pendingReadyList", "ready"},
               {"suspendedList", "suspended"},
               {"delayedListA", "blocked"},
               {"delayedListB", "blocked"},
               {"waitingForeverList", "blocked"}};
  for (const auto& l : lists) {
    if (kernelSymbol(target, l.name, &address, &size)) {
      walk(target, address, l.state);
    }
  }
  KernelTask* runningTask = nullptr;
  for (std::size_t i = 0; i < count_; ++i) {
    if (tasks_[i].tcb == currentTcb) runningTask = &tasks_[i];
  }
  if (runningTask == nullptr) {
    // Running, yet on no list (taken off to be moved): still a thread.
    if (count_ == kMaxTasks) --count_;
    runningTask = &tasks_[count_++];
    *runningTask = KernelTask();
    runningTask->tcb = currentTcb;
    std::uint8_t name[kTaskNameLength] = {};
    if (target.readMemory(currentTcb + kTcbName, name, sizeof name)) {
      for (std::uint32_t i = 0; i < kTaskNameLength && name[i] != 0; ++i) {
        runningTask->name[i] = static_cast<char>(name[i]);
      }
    }
    word(target, currentTcb + kTcbPriority, &runningTask->priority);
  }
  runningTask->state = "running";
  // The running task first: it is thread kCpuThread.
  std::rotate(tasks_, runningTask, runningTask + 1);
  running_ = currentTcb;
}

std::uint32_t KernelThreads::id(std::size_t i) const {
  if (i == 0 || i >= count_) return i == 0 ? kCpuThread : 0;
  return tasks_[i].tcb;
}

const KernelTask* KernelThreads::find(std::uint32_t id) const {
  if (count_ == 0) return nullptr;
  if (id == kCpuThread) return &tasks_[0];
  for (std::size_t i = 1; i < count_; ++i) {
    if (tasks_[i].tcb == id) return &tasks_[i];
  }
  return nullptr;
}

bool KernelThreads::savedContext(Target& target, std::uint32_t id,
                                 std::uint32_t* top) const {
  if (count_ == 0 || id == kCpuThread || find(id) == nullptr) return false;
  return word(target, id + kTcbTopOfStack, top);
}

bool KernelThreads::readRegister(Target& target, std::uint32_t id, int n,
                                 std::uint32_t* value) const {
  std::uint32_t top = 0;
  if (!savedContext(target, id, &top)) return false;
  const int slot = savedSlot(n);
  if (slot >= 0) {
    if (!word(target, top + 4 * static_cast<std::uint32_t>(slot), value)) {
      *value = 0;
    }
    if (n == 16) *value |= 1u << 24;  // Thumb state
    return true;
  }
  std::uint32_t xpsr = 0;
  word(target, top + 4 * 15, &xpsr);
  const std::uint32_t sp =
      top + 4 * kSavedWords + ((xpsr & kXpsrStackAligned) ? 4 : 0);
  switch (n) {
    case 13:  // sp: the task's, as it was before the switch
    case 18:  // psp
      *value = sp;
      return true;
    case 17:  // msp: the core's
      *value = target.readRegister(17);
      return true;
    case 22:  // control: thread mode on the process stack
      *value = 2;
      return true;
    default:  // primask, basepri, faultmask: open in a task
      *value = 0;
      return true;
  }
}

bool KernelThreads::writeRegister(Target& target, std::uint32_t id, int n,
                                  std::uint32_t value) const {
  std::uint32_t top = 0;
  if (!savedContext(target, id, &top)) return false;
  const int slot = savedSlot(n);
  if (slot < 0) return true;  // not kept for a task that does not run
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(value),
                             static_cast<std::uint8_t>(value >> 8),
                             static_cast<std::uint8_t>(value >> 16),
                             static_cast<std::uint8_t>(value >> 24)};
  target.writeMemory(top + 4 * static_cast<std::uint32_t>(slot), b, 4);
  return true;
}

}  // namespace sim::gdb
