// The kernel's tasks as the debugger's threads, read from the image's
// memory through its symbols: the control blocks on the kernel's ready,
// pending-ready, delayed and waiting-forever lists, and the running one
// (pxCurrentTCB). A task that does not run has its registers where the
// port's context switch saved them, on its own stack: r4-r11 at its saved
// top of stack, then the frame the core stacked on exception entry (r0-r3,
// r12, lr, the return address, xPSR).
//
// Thread kCpuThread is what runs on the CPU: before the scheduler starts
// the CPU itself, afterwards the running task. Every other task is a
// thread named by the address of its control block. So the thread the
// debugger has selected after a stop is still there after a reset.
#ifndef VELTOR_SIM_GDB_KERNEL_THREADS_H
#define VELTOR_SIM_GDB_KERNEL_THREADS_H

#include <cstddef>
#include <cstdint>

namespace sim::gdb {

struct Target;

constexpr std::uint32_t kCpuThread = 1;

struct KernelTask {
  std::uint32_t tcb = 0;  // the thread's id
  char name[16] = {};
  const char* state = "";  // running, ready, blocked
  std::uint32_t priority = 0;
};

class KernelThreads {
 public:
  // The kernels lists hold at most this many tasks (more: a damaged list).
  static constexpr std::size_t kMaxTasks = 32;

  // Reads the tasks again from the target's memory. Without the kernel's
  // symbols, or before its scheduler starts, there is only kCpuThread.
  void scan(Target& target);

  std::size_t count() const { return count_ == 0 ? 1 : count_; }
  // Whether the kernel's tasks were found (more than the CPU's thread).
  bool tasks() const { return count_ > 0; }
  // The id of thread i (0 <= i < count()); thread 0 is kCpuThread.
  std::uint32_t id(std::size_t i) const;
  // The thread that runs on the CPU: its registers are the CPU's.
  std::uint32_t current() const { return kCpuThread; }
  bool known(std::uint32_t id) const {
    return id == kCpuThread || find(id) != nullptr;
  }
  // The task of a thread; null for the CPU before the scheduler starts.
  const KernelTask* find(std::uint32_t id) const;

  // A register of a thread that does not run, from its saved context;
  // false when it cannot be read (the CPU's own register is meant).
  bool readRegister(Target& target, std::uint32_t id, int n,
                    std::uint32_t* value) const;
  bool writeRegister(Target& target, std::uint32_t id, int n,
                     std::uint32_t value) const;

 private:
  bool savedContext(Target& target, std::uint32_t id, std::uint32_t* top) const;
  void walk(Target& target, std::uint32_t list, const char* state);

  KernelTask tasks_[kMaxTasks];
  std::size_t count_ = 0;
  std::uint32_t running_ = 0;  // the running task's control block
};

}  // namespace sim::gdb

#endif  // VELTOR_SIM_GDB_KERNEL_THREADS_H
