// The debugger's side of the emulated Cortex-M3: halting, stepping,
// breakpoints and watchpoints, the probe's monitor commands, the memory
// map, and the end of the run, served through the GDB server.
#include <cinttypes>
#include <string>

#include "sim/cm3/cpu_impl.h"

namespace sim::cm3 {
namespace {

constexpr int kSigSegv = 11;

// The LPC1768's flash: sixteen 4 KB sectors, then fourteen of 32 KB.
constexpr std::uint32_t kSmallSectors = 0x10000;
constexpr std::uint32_t kSmallSector = 0x1000;
constexpr std::uint32_t kLargeSector = 0x8000;

// A watched range is hooked a little wider, so that an access that starts
// below it and reaches into it is seen (the hook then checks the overlap).
constexpr std::uint32_t kWatchSlack = 7;

std::uint64_t watchKey(const gdb::Watchpoint& w) {
  return (static_cast<std::uint64_t>(w.address) << 32) |
         (static_cast<std::uint64_t>(w.length & 0xFFFF) << 8) |
         static_cast<std::uint64_t>(w.kind);
}

// The board's peripheral blocks, with the register a board user looks at
// first in each; all read without side effects.
struct Block {
  const char* name;
  std::uint32_t base;
  std::uint32_t size;
  const char* registerName;
  std::uint32_t registerOffset;
  const char* what;
};
constexpr Block kBlocks[] = {
    {"SC", 0x400FC000, 0x4000, "PCONP", 0x0C4,
     "system control: oscillator, PLL0, clocks, power"},
    {"PINCON", 0x4002C000, 0x4000, "PINSEL0", 0x000, "pin functions"},
    {"GPIO0", 0x2009C000, 0x20, "FIODIR", 0x000, "port 0"},
    {"UART0", 0x4000C000, 0x4000, "LCR", 0x00C, "the console and PC link"},
    {"UART1", 0x40010000, 0x4000, "LCR", 0x00C, "the second serial port"},
    {"PWM1", 0x40018000, 0x4000, "TCR", 0x004, "the motor outputs"},
    {"SysTick", 0xE000E010, 0x10, "CSR", 0x000, "the kernel's tick"},
    {"NVIC", 0xE000E100, 0xE00, "ISER0", 0x000, "interrupt controller"},
};

}  // namespace

// One instruction. An exception due at this boundary is taken as the step
// instead, and the core halts at its handler's first instruction, as a
// halting debugger's step does (C1.5, DHCSR.C_STEP with C_MASKINTS clear):
// running through takes it at the same boundary.
// Inside a block that was charged whole (halted at a breakpoint there)
// the boundary is no block's: nothing is taken there when running
// through, so a step does not take it either.
// The next instruction's address is an exit for the step: unicorn's
// instruction count stops only at the end of an IT block, an exit inside
// one too, with the IT state kept. A branch, or an exception the
// instruction raises, ends the step by the count.
uc_err CpuImpl::step() {
  const std::uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
  const bool insideBlock = credit_.at == pc;
  if (!insideBlock && (check_ || scheduler().mayBeDue()) && takeDue(pc)) {
    return UC_ERR_OK;
  }
  const std::uint64_t next = pc + instructionLength(pc);
  uc_ctl_exits_enable(uc_);
  uc_ctl_set_exits(uc_, &next, 1);
  retranslate();  // blocks translated without the exit or the count
  stepping_ = true;
  stepRan_ = false;
  counted_ = true;
  const uc_err err = uc_emu_start(uc_, pc | 1, 0, 0, 1);
  stepping_ = false;
  useBreakpointExits();
  if (watchPending_ && stop_ == Stop::None) {
    // The stepped instruction made a watched access.
    watchPending_ = false;
    haltSignal_ = kSigTrap;
    stop_ = Stop::Debug;
  }
  return err;
}

struct CpuImpl::DebugTarget : gdb::Target {
  explicit DebugTarget(CpuImpl* c) : cpu(c) {}
  std::uint32_t readRegister(int n) override { return cpu->readRegister(n); }
  void writeRegister(int n, std::uint32_t value) override {
    cpu->writeRegister(n, value);
  }
  // An address no model answers is the debugger's error: no bus fault,
  // nothing of the run changed.
  bool readMemory(std::uint32_t address, std::uint8_t* out,
                  std::size_t n) override {
    cpu->debuggerAccess_ = true;
    cpu->debuggerMissed_ = false;
    const bool ok = cpu->readMemory(address, out, n);
    cpu->debuggerAccess_ = false;
    return ok && !cpu->debuggerMissed_;
  }
  bool writeMemory(std::uint32_t address, const std::uint8_t* in,
                   std::size_t n) override {
    cpu->debuggerAccess_ = true;
    cpu->debuggerMissed_ = false;
    const bool ok = cpu->writeMemory(address, in, n);
    cpu->debuggerAccess_ = false;
    return ok && !cpu->debuggerMissed_;
  }
  bool symbol(const char* name, std::uint32_t* address,
              std::uint32_t* size) override {
    const ElfSymbol* s = cpu->elf_.find(name);
    if (s == nullptr) return false;
    *address = s->value;
    *size = s->size;
    return true;
  }
  bool monitor(const std::string& command, std::string* output) override {
    return cpu->monitorCommand(command, output);
  }
  std::size_t memoryRegions(gdb::MemoryRegion* out, std::size_t max) override {
    using Type = gdb::MemoryRegion::Type;
    const gdb::MemoryRegion regions[] = {
        {Type::Flash, kFlashBase, kSmallSectors, kSmallSector},
        {Type::Flash, kFlashBase + kSmallSectors, kFlashSize - kSmallSectors,
         kLargeSector},
        {Type::Ram, kLocalRamBase, kLocalRamSize, 0},
        {Type::Ram, kAhbRamBase, kAhbRamSize, 0},
        // Peripherals: volatile, read through the models.
        {Type::Ram, kGpioBase, kGpioSize, 0},
        {Type::Ram, kApbBase, kApbSize, 0},
        {Type::Ram, kScsBase, kScsSize, 0},
    };
    std::size_t n = 0;
    for (const auto& r : regions) {
      if (n < max) out[n++] = r;
    }
    return n;
  }
  CpuImpl* cpu;
};

// The CPU is halted: virtual time stands still while the debugger looks.
void CpuImpl::serveDebugger() {
  run::holdWallClock();
  if (!watchObserved_) {
    watchObserved_ = true;
    gdb_->setWatchpointObserver([this](const gdb::Watchpoint& w, bool in) {
      watchpointChanged(w, in);
    });
  }
  DebugTarget target(this);
  const std::uint64_t epoch = epoch_;
  bool stepped = false;
  for (;;) {
    gdb::StopReason reason;
    reason.signal = haltSignal_;
    if (watchHit_) {
      reason.watch = &hitWatch_;
      reason.watchAddress = hitAddress_;
    }
    // A watched access not yet reported (another halt came first) is
    // reported now.
    watchHit_ = false;
    watchPending_ = false;
    const gdb::Resume r = gdb_->serveHalted(target, reason);
    if (r == gdb::Resume::Step) {
      stepped = true;
      step();
      if (stop_ == Stop::End) break;
      // A step may stop at a watchpoint or a fault: that is the reason.
      const bool halted = stop_ == Stop::Debug;
      stop_ = Stop::None;
      if (!halted) haltSignal_ = kSigTrap;
      continue;
    }
    if (r == gdb::Resume::Kill) {
      result_.end = RunEnd::Interrupted;
      stop_ = Stop::End;
    } else if (!faultHalt_.empty()) {
      // The debugger has seen the fault: the run ends there.
      const std::string where = faultHalt_;
      faultHalt_.clear();
      halt(where.c_str());
    }
    break;  // Continue, or Detach: runs on without a debugger
  }
  // The wall clock moved on while halted; paced runs do not catch up.
  run::resumeWallClock();
  // The block run last is run again only when nothing changed it: a halt
  // that only looked leaves the idle loop's sleep where it would be.
  if (stepped || epoch_ != epoch) lastBlock_ = ~0u;
  ++epoch_;
}

bool CpuImpl::haltForDebuggerFirst(const char* where) {
  if (faultShown_ || !gdb_ || !gdb_->connected()) return false;
  faultShown_ = true;
  faultHalt_ = where;
  logf("firmware stopped in %s: halted for the debugger", where);
  haltForDebugger(kSigSegv);
  return true;
}

void CpuImpl::tellDebuggerTheEnd() {
  if (!gdb_) return;
  switch (result_.end) {
    case RunEnd::Stopped:
      gdb_->reportExit('W', 0);
      break;
    case RunEnd::Interrupted: {
      // The run asked to end (a check decided it, an output failed): the
      // program exited; else a signal ended it.
      int status = 0;
      if (run::stopRequested(&status)) {
        gdb_->reportExit('W', status);
      } else {
        gdb_->reportExit('X', kSigInt);
      }
      break;
    }
    case RunEnd::Halted:
      gdb_->reportExit('X', kSigSegv);
      break;
  }
}

void CpuImpl::breakpointChanged(std::uint32_t address, bool inserted) {
  address &= ~1u;
  const auto it =
      std::lower_bound(breakpoints_.begin(), breakpoints_.end(), address);
  const bool present = it != breakpoints_.end() && *it == address;
  if (inserted && !present) {
    breakpoints_.insert(it, address);
  } else if (!inserted && present) {
    breakpoints_.erase(it);
  } else {
    return;
  }
  useBreakpointExits();
}

// unicorn looks at the exits when it translates: the code translated
// with others is dropped.
void CpuImpl::useBreakpointExits() {
  if (breakpoints_.empty()) {
    uc_ctl_exits_disable(uc_);
  } else {
    std::vector<std::uint64_t> exits(breakpoints_.begin(), breakpoints_.end());
    uc_ctl_exits_enable(uc_);
    uc_ctl_set_exits(uc_, exits.data(), exits.size());
  }
  retranslate();
}

void CpuImpl::retranslate() {
  uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
  uc_ctl_remove_cache(uc_, kLocalRamBase, kLocalRamBase + kLocalRamSize);
  uc_ctl_remove_cache(uc_, kAhbRamBase, kAhbRamBase + kAhbRamSize);
}

// The run reached the exit of the breakpoint at `at`. unicorn ended the
// block before it where a run without the breakpoint goes on, or the
// block beginning at it was not begun: the block that run translates
// there is charged as that run charges it (an exception taken, a deadline
// met at its start), and its instructions from `at` on are owed to the
// run (credit_). Continued, the session counts the instructions, takes
// exceptions and meets deadlines where the run without a debugger does.
void CpuImpl::haltAtBreakpoint(std::uint32_t at) {
  if (credit_.at == at) {
    // Still in a block an earlier halt left owing (gdb steps by
    // breakpoints): charged already.
    haltForDebugger(kSigTrap);
    return;
  }
  uc_tb tb{};
  uc_ctl_exits_disable(uc_);
  const bool cut =
      charged_.start != kNowhere && charged_.end == at &&
      uc_ctl_request_cache(uc_, static_cast<std::uint64_t>(charged_.start),
                           &tb) == UC_ERR_OK &&
      tb.pc + tb.size > at;
  const bool begins =
      !cut && uc_ctl_request_cache(uc_, static_cast<std::uint64_t>(at), &tb) ==
                  UC_ERR_OK;
  useBreakpointExits();
  if (cut) {
    // The rest of the block the exit cut short.
    const auto end = static_cast<std::uint32_t>(tb.pc + tb.size);
    const std::uint32_t more = instructionsIn(at, end);
    counters_.instructions += more;
    sinceBase_ += more;
    charged_.end = end;
    // The deadline that run meets at the block's start, charged whole.
    if (sinceBase_ >= deadlineCycles_) {
      reachDeadline();
      if (stop_ == Stop::End) return;
    }
  } else if (begins && tb.size != 0) {
    block(at, tb.size);
    // An exception taken there (the halt comes when it returns), or the
    // run halted or ended at a deadline.
    if (stop_ != Stop::None || (reg(UC_ARM_REG_PC) & ~1u) != at) return;
  }
  haltForDebugger(kSigTrap, at);
}

// A watchpoint is a memory hook on its range (the data watchpoint unit's
// comparator); the code translated so far is dropped, so that every access
// goes through the hooks.
void CpuImpl::watchpointChanged(const gdb::Watchpoint& w, bool inserted) {
  const std::uint64_t key = watchKey(w);
  auto it = watchHooks_.find(key);
  if (inserted && it == watchHooks_.end()) {
    int type = 0;
    if (w.kind != gdb::WatchKind::Read) type |= UC_HOOK_MEM_WRITE;
    if (w.kind != gdb::WatchKind::Write) type |= UC_HOOK_MEM_READ;
    const std::uint64_t begin =
        w.address > kWatchSlack ? w.address - kWatchSlack : 0;
    const std::uint64_t last = static_cast<std::uint64_t>(w.address) +
                               (w.length == 0 ? 0 : w.length - 1);
    uc_hook h = 0;
    if (uc_hook_add(uc_, &h, type,
                    reinterpret_cast<void*>(&CpuImpl::onWatchedAccess), this,
                    begin, last) == UC_ERR_OK) {
      watchHooks_[key] = h;
    }
  } else if (!inserted && it != watchHooks_.end()) {
    uc_hook_del(uc_, it->second);
    watchHooks_.erase(it);
  }
  retranslate();
}

void CpuImpl::onWatchedAccess(uc_engine*, uc_mem_type type,
                              std::uint64_t address, int size, std::int64_t,
                              void* user) {
  CpuImpl* self = static_cast<CpuImpl*>(user);
  if (!self->gdb_ || self->stop_ != Stop::None || size <= 0) return;
  const auto at = static_cast<std::uint32_t>(address);
  const gdb::Watchpoint* w = self->gdb_->watchHit(
      at, static_cast<std::uint32_t>(size), type == UC_MEM_WRITE);
  if (w == nullptr) return;
  // The core reports a data watchpoint after the access, as the DWT does:
  // the block that made it runs to its end and the CPU halts at the next
  // boundary. (Stopping the emulator here would end the block at once and
  // resume at its start: the instructions before the access would run
  // twice.)
  if (self->watchHit_) return;  // the first access is the one reported
  self->hitWatch_ = *w;
  self->hitAddress_ = std::max(at, w->address);
  self->watchHit_ = true;
  self->watchPending_ = true;
}

// Asks the debugger's connection about Ctrl-C at most every 20 ms of
// wall time.
void CpuImpl::pollDebugger() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::int64_t ms = ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
  if (ms - lastDebuggerPollMs_ < 20) return;
  lastDebuggerPollMs_ = ms;
  // At a deadline, at the start of the block just charged.
  if (gdb_->interruptRequested()) haltForDebugger(kSigInt, blockStart_);
}

void CpuImpl::debuggerReset() {
  faultHalt_.clear();
  faultShown_ = false;
  watchPending_ = false;
  credit_ = Credit{};
  charged_ = Range{};
  if (counters_.instructions == 0) {
    // Nothing has run since power-on: the board is in its reset state
    // (and what the run attached at power-on, its inputs, stays).
    resetCpu();
    return;
  }
  // A power cycle of the board: its time starts again from zero, and the
  // run's inputs (an input file, a scenario's steps, a time-out) are
  // attached again from their start, as at power-on.
  const std::vector<std::uint8_t> flash = flash_;
  powerOn();
  // A reset keeps what the flash holds (a debugger's load included).
  std::copy(flash.begin(), flash.end(), flash_.begin());
  uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
  std::fill(blockCounts_.begin(), blockCounts_.end(), 0);
  run::powerCycled();
  resetCpu();
  run::start(run::realTime(), now());
  planDeadline();
}

bool CpuImpl::monitorCommand(const std::string& command, std::string* out) {
  // Words separated by blanks, as a probe's command line takes them.
  std::string c;
  for (char ch : command) {
    if (ch == ' ' || ch == '\t') {
      if (!c.empty() && c.back() != ' ') c += ' ';
    } else {
      c += ch;
    }
  }
  if (!c.empty() && c.back() == ' ') c.pop_back();
  char line[160];
  if (c == "reset" || c == "reset run" || c == "reset halt" ||
      c == "reset init") {
    debuggerReset();
    const std::uint32_t pc = readRegister(gdb::kPcRegister) & ~1u;
    const ElfSymbol* at = elf_.symbolAt(pc);
    std::snprintf(line, sizeof line,
                  "reset: the board at power-on, the CPU at 0x%08x (%s)%s\n",
                  pc, at != nullptr ? at->name.c_str() : "?",
                  c == "reset" || c == "reset run"
                      ? "; it runs when the debugger continues"
                      : ", halted");
    *out = line;
    return true;
  }
  if (c == "halt") {
    *out = "the CPU is halted\n";
    return true;
  }
  if (c == "resume") {
    *out = "the CPU runs when the debugger continues (continue)\n";
    return true;
  }
  if (c == "time") {
    const Time t = now();
    std::snprintf(line, sizeof line,
                  "virtual time %" PRIu64 ".%012" PRIu64 " s, %" PRIu64
                  " instructions, core clock %u Hz\n",
                  static_cast<std::uint64_t>(t / kPicosPerSecond),
                  static_cast<std::uint64_t>(t % kPicosPerSecond),
                  static_cast<std::uint64_t>(counters_.instructions),
                  static_cast<unsigned>(hz_));
    *out = line;
    return true;
  }
  if (c == "peripherals") {
    out->clear();
    DebugTarget target(this);
    for (const Block& b : kBlocks) {
      std::uint8_t v[4] = {};
      char value[12] = "?";
      if (target.readMemory(b.base + b.registerOffset, v, 4)) {
        std::snprintf(value, sizeof value, "0x%08x",
                      static_cast<unsigned>(loadWord(v)));
      }
      std::snprintf(line, sizeof line, "%-8s 0x%08x-0x%08x  %-7s %-10s  %s\n",
                    b.name, static_cast<unsigned>(b.base),
                    static_cast<unsigned>(b.base + b.size - 1), b.registerName,
                    value, b.what);
      *out += line;
    }
    return true;
  }
  if (c == "help") {
    *out =
        "reset [run|halt|init]  the board and the CPU back to power-on\n"
        "halt, resume           the CPU halts and runs with the debugger\n"
        "time                   virtual time and instructions run\n"
        "peripherals            the board's peripheral blocks\n";
    return true;
  }
  return false;
}

}  // namespace sim::cm3
