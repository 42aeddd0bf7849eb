#include "fake_board.h"

#include <gtest/gtest.h>

#include <cstring>

namespace gdbtest {

FakeBoard::FakeBoard() {
  for (int i = 0; i < 13; ++i) {
    regs_[i] = 0x10203000u + static_cast<std::uint32_t>(i);
  }
  regs_[0] = 0x12345678;
  regs_[13] = kRamBase + kRamSize;  // sp
  regs_[14] = 0xfffffff9;           // lr
  regs_[15] = kLoopStart;           // pc
  regs_[16] = 0x01000000;           // xpsr: Thumb
  regs_[17] = kRamBase + kRamSize;  // msp
  regs_[18] = kRamBase + 0x80;      // psp
  for (std::uint32_t i = 0; i < kRamSize; ++i) {
    ram_[i] = static_cast<std::uint8_t>(i);
  }
}

std::uint32_t FakeBoard::readRegister(int n) {
  EXPECT_TRUE(n >= 0 && n < sim::gdb::kRegisterCount) << n;
  return n >= 0 && n < sim::gdb::kRegisterCount ? regs_[n] : 0;
}

void FakeBoard::writeRegister(int n, std::uint32_t value) {
  EXPECT_TRUE(n >= 0 && n < sim::gdb::kRegisterCount) << n;
  if (n >= 0 && n < sim::gdb::kRegisterCount) regs_[n] = value;
}

std::uint8_t* FakeBoard::map(std::uint32_t address, std::size_t n) {
  if (address >= kFlashBase && n <= kFlashSize &&
      address - kFlashBase <= kFlashSize - n) {
    return flash_ + (address - kFlashBase);
  }
  if (address >= kRamBase && n <= kRamSize &&
      address - kRamBase <= kRamSize - n) {
    return ram_ + (address - kRamBase);
  }
  return nullptr;
}

bool FakeBoard::readMemory(std::uint32_t address, std::uint8_t* out,
                           std::size_t n) {
  std::uint8_t* p = map(address, n);
  if (p) std::memcpy(out, p, n);
  return p != nullptr;
}

bool FakeBoard::writeMemory(std::uint32_t address, const std::uint8_t* in,
                            std::size_t n) {
  std::uint8_t* p = map(address, n);
  if (p) std::memcpy(p, in, n);
  return p != nullptr;
}

std::size_t FakeBoard::memoryRegions(sim::gdb::MemoryRegion* out,
                                     std::size_t max) {
  using sim::gdb::MemoryRegion;
  const MemoryRegion regions[] = {
      {MemoryRegion::Type::Flash, kFlashBase, kFlashSize, kFlashBlock},
      {MemoryRegion::Type::Ram, kRamBase, kRamSize, 0}};
  std::size_t n = 0;
  for (const MemoryRegion& r : regions) {
    if (n < max) out[n++] = r;
  }
  return n;
}

bool FakeBoard::monitor(const std::string& command, std::string* output) {
  if (command != "steps") return false;
  *output = "steps " + std::to_string(steps_) + "\n";
  return true;
}

void FakeBoard::step() {
  ++steps_;
  std::uint32_t pc = regs_[sim::gdb::kPcRegister] + 2;
  if (pc < kLoopStart || pc >= kLoopEnd) pc = kLoopStart;
  regs_[sim::gdb::kPcRegister] = pc;
}

FakeCpu::FakeCpu(std::uint64_t endAfter) : endAfter_(endAfter) {
  std::string error;
  if (!server_.listen(0, &error)) ADD_FAILURE() << error;
  server_.setCancel([this] { return stop_.load(); });
  server_.setBreakpointObserver([this](std::uint32_t address, bool inserted) {
    std::lock_guard<std::mutex> lock(mutex_);
    observed_.emplace_back(address, inserted);
  });
  server_.setWatchpointObserver([](const sim::gdb::Watchpoint&, bool) {});
  thread_ = std::thread([this] { run(); });
}

FakeCpu::~FakeCpu() {
  stop_ = true;
  thread_.join();
}

std::vector<std::pair<std::uint32_t, bool>> FakeCpu::observed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return observed_;
}

bool FakeCpu::runOne(sim::gdb::StopReason* reason) {
  board_.step();
  ++ran_;
  const std::uint32_t pc = board_.readRegister(sim::gdb::kPcRegister);
  if (server_.watchpointCount() > 0) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(pc),
                                   static_cast<std::uint8_t>(pc >> 8), 0, 0};
    board_.writeMemory(FakeBoard::kStoreAddress, bytes, 4);
    if (const sim::gdb::Watchpoint* w =
            server_.watchHit(FakeBoard::kStoreAddress, 4, true)) {
      reason->signal = 5;
      reason->watch = w;
      reason->watchAddress = FakeBoard::kStoreAddress;
      return true;
    }
  }
  if (server_.isBreakpoint(pc)) {
    reason->signal = 5;
    return true;
  }
  if (server_.interruptRequested()) {
    reason->signal = 2;
    return true;
  }
  return false;
}

void FakeCpu::run() {
  using sim::gdb::Resume;
  if (!server_.waitForDebugger()) return;
  sim::gdb::StopReason reason;
  for (;;) {
    Resume resume = server_.serveHalted(board_, reason);
    reason = sim::gdb::StopReason();
    if (resume == Resume::Kill) {
      killed_ = true;
      return;
    }
    if (resume == Resume::Step) {
      board_.step();
      continue;
    }
    if (resume == Resume::Detach) ++detaches_;
    // Run until a breakpoint or watchpoint, until a debugger asks the CPU
    // to stop, or to the end of the run.
    for (;;) {
      if (stop_) return;
      if (endAfter_ != 0 && ran_ >= endAfter_) {
        server_.reportExit('W', 0);
        return;
      }
      if (runOne(&reason)) break;
    }
  }
}

}  // namespace gdbtest
