// Virtual time from the instruction count, the deadlines where the CPU
// stops and looks, the block hook, and the skipping of loops that only
// wait.
#include "sim/cm3/cpu_impl.h"
#include "sim/out/timeline.h"

namespace sim::cm3 {

std::uint64_t CpuImpl::cyclesUntil(Time t) const {
  if (t <= base_) return 0;
  const unsigned __int128 c =
      (static_cast<unsigned __int128>(t - base_) * hz_ + kPicosPerSecond - 1) /
      kPicosPerSecond;
  return c > ~std::uint64_t(0) ? ~std::uint64_t(0)
                               : static_cast<std::uint64_t>(c);
}

void CpuImpl::reachDeadline() {
  ++epoch_;
  syncBoard();
  if (scheduler().mayBeDue()) check_ = true;
  if (run::mustEnd(now(), &result_.end)) {
    end();
    return;
  }
  // Paced: the wall clock catches up; the outside inputs are served.
  run::atTick(now());
  if (run::mustEnd(now(), &result_.end)) {
    end();
    return;
  }
  // A debugger that connects later is served at once.
  if (gdb_) pollDebugger();
  planDeadline();
}

void CpuImpl::block(std::uint32_t address, std::uint32_t size) {
  if (stepping_) {
    // A step that ends a block reaches the next one's start before the
    // emulator stops: nothing of that block runs, and its start comes
    // again when the run goes on.
    if (stepRan_) return;
    stepRan_ = true;
  }
  blockStart_ = address;  // where a data access fault is stacked
  charged_ = Range{};
  if (stop_ != Stop::None) return;
  if (watchPending_) {
    // The block that made a watched access has run whole: the halt comes
    // at the boundary, before anything of this block is done.
    watchPending_ = false;
    haltForDebugger(kSigTrap);
    return;
  }
  if (credit_.at != kNowhere && resumeCharged(address, size)) return;
  if ((call_.state != Call::None || check_ || scheduler().mayBeDue()) &&
      beforeBlock(address)) {
    return;
  }
  // The block's instruction count, and whether it only reads (0x8000),
  // cached for flash blocks.
  const std::uint32_t entry = address < kFlashSize && size < 0x10000 &&
                                      (blockCounts_[address >> 1] >> 16) == size
                                  ? blockCounts_[address >> 1]
                                  : countBlock(address, size);
  if (stepping_) {
    ++counters_.instructions;
    ++sinceBase_;
    if (address == schedulerStart_) schedulerStarts();
    return;
  }
  const std::uint32_t n = entry & 0x7FFF;
  counters_.instructions += n;
  sinceBase_ += n;
  charged_ = Range{address, address + size};
  if (timeline::blockHook) timeline::blockHook(address, size, now());
  const std::uint32_t previous = lastBlock_;
  if (address == previous && sameBlockAgain(address, size)) return;
  lastBlock_ = address;
  if (sinceBase_ >= deadlineCycles_) {
    reachDeadline();
    if (address == schedulerStart_ && stop_ == Stop::None) {
      schedulerStarts();
    }
    return;
  }
  if (address == schedulerStart_) schedulerStarts();
  if ((entry & 0x8000) == 0) {
    ++impureBlocks_;
    return;
  }
  watchLoop(address, previous);
}

// A halt inside a block (a breakpoint, or gdb stepping by breakpoints)
// stops before an instruction the block's start has charged, and the run
// resumes there in a block of its own. That block charges only what lies
// past the instructions owed, and nothing else happens at its start (no
// exception, no deadline): without the halt it would be no boundary at
// all. So a run that halts and continues counts the instructions, and so
// the time, of the run that does not.
bool CpuImpl::resumeCharged(std::uint32_t address, std::uint32_t size) {
  const Credit owed = credit_;
  credit_ = Credit{};
  if (address != owed.at) return false;  // the debugger moved the PC
  if (stepping_) {
    // One of the instructions owed.
    const std::uint32_t next = address + instructionLength(address);
    if (next < owed.end) credit_ = Credit{next, owed.end};
    return true;
  }
  const std::uint32_t end = address + size;
  if (end < owed.end) {
    credit_ = Credit{end, owed.end};  // the rest is owed to the next block
  } else if (end > owed.end) {
    const std::uint32_t more = instructionsIn(owed.end, end);
    counters_.instructions += more;
    sinceBase_ += more;
  }
  charged_ = Range{address, end};
  // Halted at a deadline at the scheduler's first block: it starts now.
  if (address == schedulerStart_) schedulerStarts();
  return true;
}

std::uint32_t CpuImpl::instructionsIn(std::uint32_t from, std::uint32_t to) {
  std::uint32_t n = 0;
  for (std::uint32_t at = from; at < to; at += instructionLength(at)) ++n;
  return n;
}

// What may happen before a block: the end of a call into the image, an
// exception taken, the start of a call. True when the block is not run.
bool CpuImpl::beforeBlock(std::uint32_t address) {
  if (call_.state == Call::Running && address == kCallReturn) {
    finishCall();
    return true;
  }
  if ((check_ || scheduler().mayBeDue()) && takeDue(address)) return true;
  return call_.state == Call::Wanted && startCall(address);
}

// Counts the block's instructions (Thumb-2: a halfword whose top five
// bits are 11101, 11110 or 11111 starts a 32-bit instruction), and
// caches the count with whether it only reads for a flash block.
std::uint32_t CpuImpl::countBlock(std::uint32_t address, std::uint32_t size) {
  const std::uint8_t* p = hostPointer(address, size);
  if (p == nullptr) return 0;
  if (address >= kLocalRamBase) ramRunsCode();
  std::uint32_t n = 0;
  for (std::uint32_t off = 0; off + 1 < size;) {
    const unsigned top = p[off + 1] >> 3;
    off += top >= 0x1D ? 4 : 2;
    ++n;
  }
  if (address >= kFlashSize || size >= 0x10000) return n;
  const std::uint32_t entry =
      (size << 16) | (onlyLoads(p, size) ? 0x8000 : 0) | n;
  blockCounts_[address >> 1] = entry;
  return entry;
}

// The block that ran last begins again: the idle task's loop sleeps to
// the next deadline; a branch to itself in a handler (or at reset) is
// where the firmware stopped. True when the block is not run.
bool CpuImpl::sameBlockAgain(std::uint32_t address, std::uint32_t size) {
  if (address >= idleStart_ && address < idleEnd_ && !nvic().anyActive()) {
    skipToDeadline();
    return true;
  }
  if (size != 2 || halfword(address) != 0xE7FE) return false;
  if (nvic().anyActive() || (address >= resetStart_ && address < resetEnd_)) {
    const std::string name = handlerName(address);
    halt(name.c_str());
    return true;
  }
  // The kernel port's assertion stop: interrupts masked, then a branch to
  // itself. Nothing but a debugger ends it.
  if ((address >= assertStart_ && address < assertEnd_) ||
      (reg(UC_ARM_REG_PRIMASK) & 1) != 0) {
    const std::string where = assertionWhere(address);
    halt(where.c_str());
    return true;
  }
  return false;
}

// Where the kernel's assertion failed, as the port noted it
// (pcPortAssertFile, iPortAssertLine): "file:line", as the host CPU says
// it. Without those notes, the loop's own address.
std::string CpuImpl::assertionWhere(std::uint32_t pc) {
  std::uint32_t file = 0;
  std::uint32_t line = 0;
  std::string name;
  if (view_.read("pcPortAssertFile", 0, &file, sizeof file) &&
      view_.read("iPortAssertLine", 0, &line, sizeof line) && file != 0) {
    for (std::uint32_t at = file; name.size() < 80; ++at) {
      std::uint8_t c = 0;
      if (hostPointer(at, 1) == nullptr || !readMemory(at, &c, 1) || c == 0) {
        break;
      }
      name.push_back(static_cast<char>(c));
    }
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
  }
  if (name.empty()) {
    char buf[96];
    std::snprintf(buf, sizeof buf,
                  "an endless loop with interrupts masked at 0x%08x", pc);
    return buf;
  }
  return name + ":" + std::to_string(static_cast<std::int32_t>(line));
}

// ---- Loops that only wait ---------------------------------------------
// A loop whose blocks store nothing and touch no peripheral, and that
// comes back to its first block with every register as it was, repeats
// itself until something from outside changes what it reads: an
// exception, a board event at the next deadline, the debugger. Its
// remaining turns before the deadline are counted without running them:
// the instruction count, and so virtual time, is the same as if they ran.

// True when the block's instructions only read memory and write
// registers: no store, no system instruction (blocks outside flash are
// never taken as such).
bool CpuImpl::onlyLoads(const std::uint8_t* p, std::uint32_t size) {
  for (std::uint32_t off = 0; off + 1 < size;) {
    const std::uint32_t hw = p[off] | (p[off + 1] << 8);
    if ((hw >> 11) >= 0x1D) {
      if (off + 3 >= size) return false;
      const std::uint32_t hw2 = p[off + 2] | (p[off + 3] << 8);
      if (!readsOnly32(hw, hw2)) return false;
      off += 4;
    } else {
      if (!readsOnly16(hw)) return false;
      off += 2;
    }
  }
  return size != 0;
}

bool CpuImpl::readsOnly16(std::uint32_t hw) {
  const std::uint32_t top5 = hw & 0xF800;
  if (top5 == 0x6000 || top5 == 0x7000 || top5 == 0x8000 || top5 == 0x9000 ||
      top5 == 0xC000) {
    return false;  // STR, STRB, STRH, STR (SP), STM
  }
  const std::uint32_t top7 = hw & 0xFE00;
  if (top7 == 0x5000 || top7 == 0x5200 || top7 == 0x5400 || top7 == 0xB400) {
    return false;  // STR, STRH, STRB (register), PUSH
  }
  const std::uint32_t top8 = hw & 0xFF00;
  if (top8 == 0xDF00 || top8 == 0xDE00 || top8 == 0xBE00) {
    return false;  // SVC, UDF, BKPT
  }
  if ((hw & 0xFFE0) == 0xB660) return false;  // CPS
  // WFE, WFI, SEV (NOP, YIELD and IT are plain).
  if ((hw & 0xFF0F) == 0xBF00 && (hw & 0x00F0) >= 0x20) return false;
  return true;
}

bool CpuImpl::readsOnly32(std::uint32_t hw1, std::uint32_t hw2) {
  // Load/store multiple, dual, exclusive and table branch.
  if ((hw1 & 0xFE00) == 0xE800) return false;
  // Coprocessor instructions.
  if ((hw1 & 0xEC00) == 0xEC00) return false;
  if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000) != 0) {
    // Branches and miscellaneous control: only B and BL pass.
    const std::uint32_t op = hw2 & 0xD000;
    if (op == 0x9000 || op == 0xD000) return true;
    return op == 0x8000 && ((hw1 >> 6) & 0xE) != 0xE;
  }
  // Single loads pass, single stores do not.
  if ((hw1 & 0xFE00) == 0xF800) return (hw1 & 0x0010) != 0;
  return true;
}

void CpuImpl::loopState(std::uint32_t* out) {
  readRegs({UC_ARM_REG_R0,      UC_ARM_REG_R1,        UC_ARM_REG_R2,
            UC_ARM_REG_R3,      UC_ARM_REG_R4,        UC_ARM_REG_R5,
            UC_ARM_REG_R6,      UC_ARM_REG_R7,        UC_ARM_REG_R8,
            UC_ARM_REG_R9,      UC_ARM_REG_R10,       UC_ARM_REG_R11,
            UC_ARM_REG_R12,     UC_ARM_REG_SP,        UC_ARM_REG_LR,
            UC_ARM_REG_XPSR,    UC_ARM_REG_CONTROL,   UC_ARM_REG_PRIMASK,
            UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_PSP},
           out);
}

// At the boundary of the block at `address`, which only reads (counted,
// not yet run).
void CpuImpl::watchLoop(std::uint32_t address, std::uint32_t previous) {
  if (loop_.armed) {
    if (loop_.epoch != epoch_ || loop_.impure != impureBlocks_) {
      loop_.armed = false;
    } else if (address == loop_.address) {
      loop_.armed = false;
      skipTurns();
      return;
    } else {
      return;  // within a turn
    }
  }
  // A loop comes back to its head from a block further on.
  if (address >= previous) return;
  // Back at a block met before with only reading blocks in between?
  Seen& seen = seen_[(address >> 1) & (kSeen - 1)];
  if (seen.address != address) seen.fails = 0;
  const bool again = seen.address == address && seen.epoch == epoch_ &&
                     seen.impure == impureBlocks_;
  seen.address = address;
  seen.epoch = epoch_;
  seen.impure = impureBlocks_;
  if (!again || seen.fails >= kMaxFails || !mayWatch()) return;
  loop_.armed = true;
  loop_.address = address;
  loop_.epoch = epoch_;
  loop_.impure = impureBlocks_;
  loop_.instructions = counters_.instructions;
  loopState(loop_.regs);
}

// One turn of the watched loop has run: when it left every register as
// it found them, the turns that end before the deadline's block are
// counted as run.
void CpuImpl::skipTurns() {
  if (!mayWatch()) return;
  std::uint32_t now[kLoopRegs];
  loopState(now);
  if (!std::equal(now, now + kLoopRegs, loop_.regs)) {
    // A loop that computes: after a few such turns it is left alone.
    Seen& seen = seen_[(loop_.address >> 1) & (kSeen - 1)];
    if (seen.address == loop_.address) ++seen.fails;
    return;
  }
  const std::uint64_t turn = counters_.instructions - loop_.instructions;
  if (turn == 0 || sinceBase_ >= deadlineCycles_) return;
  const std::uint64_t turns = (deadlineCycles_ - 1 - sinceBase_) / turn;
  if (turns == 0) return;
  counters_.instructions += turns * turn;
  counters_.loopInstructions += turns * turn;
  sinceBase_ += turns * turn;
  ++counters_.loopSkips;
  if (timeline::turnsHook) timeline::turnsHook(loop_.address, turns);
}

}  // namespace sim::cm3
