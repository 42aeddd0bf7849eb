// A small board behind the GDB server, for its tests: registers, a flash
// and a RAM array, and a CPU that runs a loop of code two bytes per
// instruction, stopping where the server says.
#ifndef VELTOR_TESTS_GDB_FAKE_BOARD_H
#define VELTOR_TESTS_GDB_FAKE_BOARD_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/gdb/gdb_server.h"

namespace gdbtest {

class FakeBoard : public sim::gdb::Target {
 public:
  static constexpr std::uint32_t kFlashBase = 0;
  static constexpr std::uint32_t kFlashSize = 0x1000;
  static constexpr std::uint32_t kRamBase = 0x20000000;
  static constexpr std::uint32_t kRamSize = 0x100;
  // The CPU runs the code in [kLoopStart, kLoopEnd) round and round.
  static constexpr std::uint32_t kLoopStart = 0x100;
  static constexpr std::uint32_t kLoopEnd = 0x200;
  static constexpr std::uint32_t kFlashBlock = 0x400;
  // While a watchpoint is set, each instruction stores its address here.
  static constexpr std::uint32_t kStoreAddress = 0x20000040;

  FakeBoard();
  std::uint32_t readRegister(int n) override;
  void writeRegister(int n, std::uint32_t value) override;
  bool readMemory(std::uint32_t address, std::uint8_t* out,
                  std::size_t n) override;
  bool writeMemory(std::uint32_t address, const std::uint8_t* in,
                   std::size_t n) override;
  // A flash of kFlashBlock blocks and the RAM.
  std::size_t memoryRegions(sim::gdb::MemoryRegion* out,
                            std::size_t max) override;
  // "steps": the instructions run so far.
  bool monitor(const std::string& command, std::string* output) override;
  // Executes one instruction.
  void step();

 private:
  std::uint8_t* map(std::uint32_t address, std::size_t n);

  std::uint32_t regs_[sim::gdb::kRegisterCount] = {};
  std::uint64_t steps_ = 0;
  std::uint8_t flash_[kFlashSize] = {};
  std::uint8_t ram_[kRamSize] = {};
};

// The CPU in a thread of its own: it waits for a debugger, then serves it
// whenever it halts, and runs on after the debugger leaves.
class FakeCpu {
 public:
  // endAfter: the run ends after this many instructions (0: never).
  explicit FakeCpu(std::uint64_t endAfter = 0);
  ~FakeCpu();
  std::uint16_t port() const { return server_.port(); }
  // Breakpoint insertions and removals the server told of, in order.
  std::vector<std::pair<std::uint32_t, bool>> observed();
  int detaches() const { return detaches_; }
  bool killed() const { return killed_; }

 private:
  void run();
  // An instruction while running; true when the CPU stops after it.
  bool runOne(sim::gdb::StopReason* reason);

  FakeBoard board_;
  sim::gdb::Server server_;
  std::atomic<bool> stop_{false};
  std::atomic<int> detaches_{0};
  std::atomic<bool> killed_{false};
  std::uint64_t endAfter_ = 0;
  std::uint64_t ran_ = 0;
  std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, bool>> observed_;
  std::thread thread_;
};

}  // namespace gdbtest

#endif  // VELTOR_TESTS_GDB_FAKE_BOARD_H
