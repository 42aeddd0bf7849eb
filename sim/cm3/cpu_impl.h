// The emulated Cortex-M3's parts, private to sim/cm3: one class whose
// members are defined by job in the files beside this one:
//   core.cpp         unicorn, the memory map, registers, the run, reset
//   exceptions.cpp   exception entry, return, tail-chaining, faults
//   scs.cpp          the system control space's registers
//   timing.cpp       instruction time, deadlines, waiting loops, the block hook
//   semihosting.cpp  the debugger console's requests
//   calls.cpp        calls into the image, the firmware's globals by symbol
//   debug.cpp        the debugger: the CPU as the GDB server's target
#ifndef VELTOR_SIM_CM3_CPU_IMPL_H
#define VELTOR_SIM_CM3_CPU_IMPL_H

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "sim/cm3/cm3.h"
#include "sim/cm3/elf_image.h"
#include "sim/core/board.h"
#include "sim/core/scheduler.h"
#include "sim/core/sim.h"
#include "sim/gdb/gdb_server.h"
#include "sim/models/nvic.h"
#include "sim/models/systick.h"
#include "sim/run/firmware_view.h"
#include "sim/run/run.h"

namespace sim::cm3 {

constexpr std::uint32_t kFlashBase = 0x00000000;
constexpr std::uint32_t kFlashSize = 512 * 1024;
constexpr std::uint32_t kLocalRamBase = 0x10000000;
constexpr std::uint32_t kLocalRamSize = 32 * 1024;
constexpr std::uint32_t kAhbRamBase = 0x2007C000;
constexpr std::uint32_t kAhbRamSize = 32 * 1024;
constexpr std::uint32_t kGpioBase = 0x2009C000;
constexpr std::uint32_t kGpioSize = 0x4000;
constexpr std::uint32_t kApbBase = 0x40000000;
constexpr std::uint32_t kApbSize = 0x100000;
constexpr std::uint32_t kScsBase = 0xE000E000;
constexpr std::uint32_t kScsSize = 0x1000;

constexpr int kExcHardFault = 3;
constexpr int kExcSVCall = 11;

// unicorn's numbers for what reaches the interrupt hook.
constexpr std::uint32_t kIntrUndefined = 1;
constexpr std::uint32_t kIntrSvc = 2;
constexpr std::uint32_t kIntrPrefetchAbort = 3;
constexpr std::uint32_t kIntrDataAbort = 4;
constexpr std::uint32_t kIntrBkpt = 7;
constexpr std::uint32_t kIntrExceptionExit = 8;

// Fault status bits.
constexpr std::uint32_t kHfsrForced = 1u << 30;
constexpr std::uint32_t kHfsrDebugEvent = 1u << 31;
constexpr std::uint32_t kCfsrUndefInstr = 1u << 16;
constexpr std::uint32_t kCfsrPreciseErr = 1u << 9;
constexpr std::uint32_t kCfsrBfarValid = 1u << 15;
constexpr std::uint32_t kCfsrInvState = 1u << 17;
constexpr std::uint32_t kDfsrBkpt = 1u << 1;

constexpr std::uint16_t kSemihostingBkpt = 0xBEAB;

// Where a call made by the simulator returns to: the last halfword of flash,
// past any image. Reaching it ends the call; it is never executed.
constexpr std::uint32_t kCallReturn = kFlashBase + kFlashSize - 2;
// xPSR's execution state bits of an IT block in flight.
constexpr std::uint32_t kXpsrItBits = 0x0600FC00u;
constexpr int kExcPendSV = 14;

enum class Stop { None, End, Fault, Debug };

constexpr int kSigInt = 2;
constexpr int kSigTrap = 5;

class CpuImpl : public Cpu, public BusClient {
 public:
  CpuImpl() {
    flash_.assign(kFlashSize, 0);
    blockCounts_.assign(kFlashSize / 2, 0);
    localRam_.assign(kLocalRamSize, 0);
    ahbRam_.assign(kAhbRamSize, 0);
  }
  ~CpuImpl() override {
    if (uc_ != nullptr) uc_close(uc_);
  }

  bool open(const ImageOptions& image, std::string* error);

  RunResult run(const RunOptions& options);

  const Counters& counters() const override { return counters_; }

  std::uint32_t readRegister(int n) override;

  void writeRegister(int n, std::uint32_t value) override;

  bool readMemory(std::uint32_t address, std::uint8_t* out,
                  std::size_t n) override;

  bool writeMemory(std::uint32_t address, const std::uint8_t* in,
                   std::size_t n) override;

  std::uint32_t symbolAddress(const char* name) const override {
    const ElfSymbol* s = elf_.find(name);
    return s != nullptr ? s->value : 0;
  }
  std::uint32_t symbolSize(const char* name) const override {
    const ElfSymbol* s = elf_.find(name);
    return s != nullptr ? s->size : 0;
  }

 private:
  // ---- Debugger -----------------------------------------------------------

  // The CPU is halted: virtual time stands still while the debugger looks.
  void serveDebugger();

  // One instruction (or the entry of an exception due before it): the
  // next instruction's address is the exit (exact inside an IT block, where
  // unicorn's instruction count stops only at the block's end), and a count
  // of one stops a branch or an exception entry at its first instruction.
  uc_err step();

  // Halts before the instruction at `at` when it lies in the block charged
  // last (a breakpoint there, a deadline at the block's start): the rest
  // of that block is owed to it (credit_).
  void haltForDebugger(int signal, std::uint32_t at = kNowhere) {
    haltSignal_ = signal;
    stop_ = Stop::Debug;
    if (at >= charged_.start && at < charged_.end) {
      credit_.at = at;
      credit_.end = charged_.end;
    }
    uc_emu_stop(uc_);
  }

  // Breakpoints are unicorn's exits: its translator ends a block before
  // an exit address, inside an IT block too, with the IT state kept, so the
  // core halts before the instruction with the state of running through.
  void breakpointChanged(std::uint32_t address, bool inserted);
  bool isBreakpoint(std::uint32_t pc) const {
    return std::binary_search(breakpoints_.begin(), breakpoints_.end(), pc);
  }
  // unicorn's exits: the breakpoints, or none (`until` then applies).
  void useBreakpointExits();
  // Drops the code unicorn translated from flash and both RAMs, to be
  // translated again with the exits and hooks now in force. Not unicorn's
  // own flush: in 2.0.1 that touches all of its 1 GB code buffer (a
  // gigabyte of resident memory and a quarter of a second each time).
  void retranslate();
  // The instruction count a run passes to unicorn: none, until a step has
  // counted one; from then on a count no run reaches. unicorn 2.0.1
  // removes its counting hook when a run passes no count, and flushes all
  // its translated code on the way (as above).
  std::size_t runCount() const { return counted_ ? SIZE_MAX : 0; }
  // The run reached the breakpoint at `at` (an exit).
  void haltAtBreakpoint(std::uint32_t at);

  // Asks the debugger's connection about Ctrl-C at most every 20 ms of
  // wall time.
  void pollDebugger();

  // The CPU as the debugger's target (debug.cpp): its accesses to an
  // address no model answers are errors that leave the run as it was.
  struct DebugTarget;
  // A fault ends the run: with a debugger attached the CPU halts first,
  // where it stopped, for the debugger to look (true: halted).
  bool haltForDebuggerFirst(const char* where);
  // The run has ended: the debugger is told how.
  void tellDebuggerTheEnd();
  void watchpointChanged(const gdb::Watchpoint& w, bool inserted);
  static void onWatchedAccess(uc_engine*, uc_mem_type type,
                              std::uint64_t address, int size, std::int64_t,
                              void* user);
  bool monitorCommand(const std::string& command, std::string* output);
  // `monitor reset`: the board and the CPU as at power-on, the flash kept.
  void debuggerReset();

  // The first instruction of vTaskStartScheduler is about to run.
  [[gnu::noinline]] void schedulerStarts() {
    if (schedulerStartSeen_) return;
    schedulerStartSeen_ = true;
    syncBoard();
    runSchedulerStartHooks();
    rebase(sim::now());
  }

  // The firmware's globals by their ELF symbols.
  struct View : FirmwareView {
    explicit View(CpuImpl* c) : cpu(c) {}
    // The address of bytes [offset, offset + n) of the object `symbol`,
    // when it is one and lies in RAM (calls.cpp).
    bool range(const char* symbol, std::size_t offset, std::size_t n,
               std::uint32_t* address);
    bool read(const char* symbol, std::size_t offset, void* out,
              std::size_t n) override {
      std::uint32_t address = 0;
      return range(symbol, offset, n, &address) &&
             cpu->readMemory(address, static_cast<std::uint8_t*>(out), n);
    }
    bool write(const char* symbol, std::size_t offset, const void* in,
               std::size_t n) override {
      std::uint32_t address = 0;
      return range(symbol, offset, n, &address) &&
             cpu->hostPointer(address, n) != nullptr &&
             cpu->writeMemory(address, static_cast<const std::uint8_t*>(in), n);
    }
    bool isSet(const char* symbol) override {
      std::uint32_t v = 0;
      return read(symbol, 0, &v, sizeof v) && v != 0;
    }
    bool post(const char* queueSymbol, const char* bytes, std::size_t n,
              std::function<void(std::size_t)> done) override {
      std::uint32_t handle = 0;
      if (!read(queueSymbol, 0, &handle, sizeof handle) || handle == 0) {
        return false;
      }
      if (cpu->postFunction_ == 0) {
        if (!toldNoPost) {
          logf(
              "the image has no xQueueGenericSendFromISR: its %s gets no "
              "input",
              queueSymbol);
          toldNoPost = true;
        }
        return false;
      }
      return cpu->postFrom(
          handle, std::make_shared<const std::string>(bytes, n), 0, done);
    }
    CpuImpl* cpu;
    bool toldNoPost = false;
    std::vector<std::string> refused;  // symbols not in RAM, told once
  };

  // An image without a symbol table runs, but what the simulator finds by
  // symbol is lost: each such feature is named once.
  void warnWithoutSymbols();

  // Posts bytes[taken..] one call at a time until the queue refuses one.
  bool postFrom(std::uint32_t handle,
                const std::shared_ptr<const std::string>& bytes,
                std::size_t taken,
                const std::function<void(std::size_t)>& done);

  // ---- Memory -------------------------------------------------------------

  std::uint8_t* hostPointer(std::uint32_t address, std::size_t n);

  // The bytes of `n` at `address` in one of the RAMs, else null.
  std::uint8_t* ramPointer(std::uint32_t address, std::uint32_t n);

  // Code run from RAM: its stores must reach the emulator, which then
  // drops the code it translated from the bytes they change.
  void ramRunsCode() {
    if (ramRunsCode_) return;
    ramRunsCode_ = true;
    uc_mem_protect(uc_, kLocalRamBase, kLocalRamSize, UC_PROT_ALL);
    uc_mem_protect(uc_, kAhbRamBase, kAhbRamSize, UC_PROT_ALL);
  }

  static void storeWord(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  static std::uint32_t loadWord(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (p[1] << 8) | (p[2] << 16) |
           (static_cast<std::uint32_t>(p[3]) << 24);
  }

  std::uint32_t word(std::uint32_t address) {
    std::uint8_t b[4] = {};
    readMemory(address, b, 4);
    return static_cast<std::uint32_t>(b[0]) | (b[1] << 8) | (b[2] << 16) |
           (static_cast<std::uint32_t>(b[3]) << 24);
  }
  bool putWord(std::uint32_t address, std::uint32_t v);
  std::uint16_t halfword(std::uint32_t address) {
    const std::uint8_t* p = hostPointer(address, 2);
    return p == nullptr ? 0 : static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }

  std::uint32_t reg(int r) {
    std::uint32_t v = 0;
    uc_reg_read(uc_, r, &v);
    return v;
  }
  void setReg(int r, std::uint32_t v) { uc_reg_write(uc_, r, &v); }

  // ---- Time ---------------------------------------------------------------
  // Virtual time is `base_` plus the instructions counted since, one core
  // clock each at the clock the system-control model reports.

  Time now() const {
    const unsigned __int128 t =
        static_cast<unsigned __int128>(sinceBase_) * kPicosPerSecond / hz_;
    return base_ + static_cast<Time>(t);
  }

  // Restarts the count from time `t` (at least the present).
  void rebase(Time t) {
    base_ = std::max(t, now());
    sinceBase_ = 0;
    const std::uint32_t hz = coreClockHz();
    hz_ = hz == 0 ? 1 : hz;
  }

  // Brings the board's time up to the CPU's and lets due events run; takes
  // back any time the board charged (a console write, a register access).
  void syncBoard() {
    Scheduler& sched = scheduler();
    sched.advanceTo(now());
    sched.runDue();
    rebase(sched.cpuTime());
  }

  std::uint64_t cyclesUntil(Time t) const;

  // The next moment the CPU must stop and look: a SysTick wrap, the stop
  // time, the next board event (at most one millisecond ahead).
  void planDeadline() {
    Time d = std::min(run::stopTime(), now() + kPicosPerMilli);
    d = std::min(d, scheduler().nextDeadline());
    deadlineCycles_ = cyclesUntil(d);
  }

  [[gnu::noinline]] void reachDeadline();

  // Jumps to the next deadline: nothing runs before it but a loop that only
  // an interrupt ends.
  void skipToDeadline() {
    ++counters_.idleSkips;
    sinceBase_ = std::max(sinceBase_, deadlineCycles_);
    reachDeadline();
  }

  // ---- Exceptions -----------------------------------------------------------

  int executionPriority();

  template <std::size_t N>
  void readRegs(const int (&ids)[N], std::uint32_t* out) {
    int regs[N];
    void* ptrs[N];
    for (std::size_t i = 0; i < N; ++i) {
      regs[i] = ids[i];
      out[i] = 0;
      ptrs[i] = &out[i];
    }
    uc_reg_read_batch(uc_, regs, ptrs, static_cast<int>(N));
  }
  template <std::size_t N>
  void writeRegs(const int (&ids)[N], const std::uint32_t* in) {
    int regs[N];
    void* ptrs[N];
    std::uint32_t copy[N];
    for (std::size_t i = 0; i < N; ++i) {
      regs[i] = ids[i];
      copy[i] = in[i];
      ptrs[i] = &copy[i];
    }
    uc_reg_write_batch(uc_, regs, ptrs, static_cast<int>(N));
  }

  // Register writes made in one call, in order.
  struct RegWrites {
    static constexpr int kMax = 16;
    int ids[kMax] = {};
    std::uint32_t values[kMax] = {};
    int n = 0;
    void add(int id, std::uint32_t v) {
      ids[n] = id;
      values[n] = v;
      ++n;
    }
  };
  void writeAll(RegWrites& w) {
    void* ptrs[RegWrites::kMax];
    for (int i = 0; i < w.n; ++i) ptrs[i] = &w.values[i];
    uc_reg_write_batch(uc_, w.ids, ptrs, w.n);
  }

  // Takes the most urgent exception that may preempt, with `returnAddress`
  // as the interrupted instruction. False when none is due.
  bool takeDue(std::uint32_t returnAddress);

  // Stacks a frame (`thumb`: the T bit it holds) and takes the most urgent
  // pending exception that may preempt, `exception` normally.
  void enter(int exception, std::uint32_t returnAddress, bool thumb = true);

  // Handler mode for `exception`, with LR = excReturn; the frame is stacked.
  // `w` holds register writes to make first.
  void activate(int exception, std::uint32_t excReturn, RegWrites* w = nullptr);

  // The exception the core is handling: IPSR.
  int currentException() {
    return static_cast<int>(reg(UC_ARM_REG_IPSR) & 0x1FF);
  }

  bool anyPending() const { return nvic().nextToTake(Nvic::kNone + 1) != 0; }

  void exceptionReturn(std::uint32_t excReturn);

  // A fault: HardFault when it may be taken, else the core locks up.
  // A fault of the kind the CFSR bits `cfsr` name (HardFault with none):
  // its own handler when enabled and able to preempt, else HardFault with
  // `hfsr` (FORCED when escalated), else a lockup. `onFrame`: taken on the
  // frame already stacked, with LR = `onFrame` (a failed exception return).
  void takeFault(int exception, std::uint32_t returnAddress, std::uint32_t hfsr,
                 const char* what, bool thumb = true,
                 std::uint32_t onFrame = 0);
  // An INVSTATE UsageFault at `address`: a reset vector or an exception
  // return with the Thumb bit clear.
  void invalidState(std::uint32_t address);
  // CCR's trap enables looked at after a write (a code hook while one is
  // set).
  void updateTraps();
  static void onTrapCheck(uc_engine*, std::uint64_t address, std::uint32_t size,
                          void* user);
  void fault(std::uint32_t returnAddress, std::uint32_t cfsr,
             std::uint32_t hfsr, const char* what);

  // ---- Ending the run -------------------------------------------------------

  void end() {
    stop_ = Stop::End;
    uc_emu_stop(uc_);
  }

  void halt(const char* where) {
    if (haltForDebuggerFirst(where)) return;
    result_.end = RunEnd::Halted;
    result_.haltedIn = where;
    result_.at = now();
    logf("firmware stopped in %s", where);
    end();
  }

  // The name of the handler the core is stuck in.
  std::string handlerName(std::uint32_t pc);

  // ---- Hooks ------------------------------------------------------------

  static void onBlock(uc_engine*, std::uint64_t address, std::uint32_t size,
                      void* user) {
    static_cast<CpuImpl*>(user)->block(static_cast<std::uint32_t>(address),
                                       size);
  }

  void block(std::uint32_t address, std::uint32_t size);

  // The block at `address` resumes a halt inside a block charged when it
  // began: what it holds of that block's instructions is not charged
  // again. True when nothing else is done at its start.
  [[gnu::noinline]] bool resumeCharged(std::uint32_t address,
                                       std::uint32_t size);

  // Instructions in [from, to), and the length of the one at `address`.
  std::uint32_t instructionsIn(std::uint32_t from, std::uint32_t to);
  std::uint32_t instructionLength(std::uint32_t address) {
    return (halfword(address) >> 11) >= 0x1D ? 4 : 2;
  }

  // What may happen before a block: the end of a call into the image, an
  // exception taken, the start of a call. True when the block is not run.
  [[gnu::noinline]] bool beforeBlock(std::uint32_t address);

  // Counts the block's instructions (Thumb-2: a halfword whose top five
  // bits are 11101, 11110 or 11111 starts a 32-bit instruction), and
  // caches the count with whether it only reads for a flash block.
  [[gnu::noinline]] std::uint32_t countBlock(std::uint32_t address,
                                             std::uint32_t size);

  // The block that ran last begins again: the idle task's loop sleeps to
  // the next deadline; a branch to itself in a handler (or at reset) is
  // where the firmware stopped. True when the block is not run.
  std::string assertionWhere(std::uint32_t pc);
  [[gnu::noinline]] bool sameBlockAgain(std::uint32_t address,
                                        std::uint32_t size);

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
  static bool onlyLoads(const std::uint8_t* p, std::uint32_t size);

  static bool readsOnly16(std::uint32_t hw);

  static bool readsOnly32(std::uint32_t hw1, std::uint32_t hw2);

  static constexpr int kLoopRegs = 21;
  void loopState(std::uint32_t* out);

  // At the boundary of the block at `address`, which only reads (counted,
  // not yet run).
  void watchLoop(std::uint32_t address, std::uint32_t previous);

  // Nothing may break into the loop but what comes at the deadline.
  bool mayWatch() {
    return !stepping_ && breakpoints_.empty() && !check_ &&
           call_.state == Call::None && !scheduler().mayBeDue();
  }

  // One turn of the watched loop has run: when it left every register as
  // it found them, the turns that end before the deadline's block are
  // counted as run.
  void skipTurns();

  static void onInterrupt(uc_engine*, std::uint32_t intno, void* user) {
    static_cast<CpuImpl*>(user)->interrupt(intno);
  }

  void interrupt(std::uint32_t intno);

  static bool onInvalidMemory(uc_engine*, uc_mem_type type,
                              std::uint64_t address, int size,
                              std::int64_t value, void* user);

  void invalidAccess(std::uint32_t address, bool fetch);

  void breakpoint(std::uint32_t pc);

  // ---- Calls into the image ------------------------------------------------

  bool postToQueue(std::uint32_t handle, std::uint8_t byte,
                   std::function<void(bool)> done) override;

  // Starts the wanted call at the boundary of the block at `address` when
  // the core is in thread mode, unmasked and outside an IT block.
  bool startCall(std::uint32_t address);

  // The call has returned: what ran before it goes on as if nothing had
  // happened, and the switch the post asked for is pended.
  void finishCall();

  // ---- Semihosting ----------------------------------------------------------

  void console(const char* data, std::size_t n) {
    syncBoard();
    consoleWrite(data, n);
    if (run::realTime()) flushConsole();  // paced runs show it at once
    rebase(sim::now());
    planDeadline();
  }

  bool isConsole(std::uint32_t handle) const {
    return handle == 0 || (handle < 4 && consoleOpen_[handle]);
  }

  std::uint32_t semihost(std::uint32_t op, std::uint32_t arg);

  // ---- Buses ------------------------------------------------------------

  // The callbacks of one peripheral range mapped at `Base`: unicorn hands
  // them offsets into the range, the board takes chip addresses.
  template <std::uint32_t Base>
  static std::uint64_t rangeRead(uc_engine*, std::uint64_t offset,
                                 unsigned size, void* user) {
    return static_cast<CpuImpl*>(user)->peripheralRead(
        Base + static_cast<std::uint32_t>(offset), size);
  }
  template <std::uint32_t Base>
  static void rangeWrite(uc_engine*, std::uint64_t offset, unsigned size,
                         std::uint64_t value, void* user) {
    static_cast<CpuImpl*>(user)->peripheralWrite(
        Base + static_cast<std::uint32_t>(offset),
        static_cast<std::uint32_t>(value), size);
  }

  // Ends the access: the fault is taken with the accessing instruction as
  // the return address once the emulation has stopped.
  void busFault(std::uint32_t address) {
    ++epoch_;
    busFaultAddress_ = address;
    busFaultPending_ = true;
    stop_ = Stop::Fault;
    uc_emu_stop(uc_);
  }

  // ---- The board's bus client -----------------------------------------------

  // Before an access the board sees the CPU's time and runs what is due.
  void beforeAccess() override { syncBoard(); }
  // What the write raised (a pending interrupt, a clock change) is looked
  // at before the next block.
  void afterWrite() override { check_ = true; }
  void unmapped(std::uint32_t address) override {
    if (debuggerAccess_) {
      debuggerMissed_ = true;  // the debugger's, not the CPU's
      return;
    }
    busFault(address);
  }

  std::uint32_t peripheralRead(std::uint32_t address, unsigned size) {
    const std::uint32_t v = busRead(address, size);
    afterAccess();
    return v;
  }

  void peripheralWrite(std::uint32_t address, std::uint32_t value,
                       unsigned size) {
    busWrite(address, value, size);
    afterAccess();
  }

  // The board may have charged time (and the write changed the clock).
  void afterAccess() {
    ++epoch_;
    rebase(scheduler().cpuTime());
    if (scheduler().mayBeDue()) check_ = true;
    planDeadline();
  }

  static std::uint64_t scsRead(uc_engine*, std::uint64_t offset, unsigned size,
                               void* user) {
    return static_cast<CpuImpl*>(user)->systemRead(
        static_cast<std::uint32_t>(offset), size);
  }
  static void scsWrite(uc_engine*, std::uint64_t offset, unsigned size,
                       std::uint64_t value, void* user) {
    static_cast<CpuImpl*>(user)->systemWrite(static_cast<std::uint32_t>(offset),
                                             static_cast<std::uint32_t>(value),
                                             size);
  }

  static bool faultStatus(std::uint32_t offset) {
    return offset >= 0xD28 && offset < 0xD3C;
  }

  // The NVIC's and the SCB's registers are the exception state model's
  // register views; SysTick is a model on the bus.
  std::uint32_t systemRead(std::uint32_t offset, unsigned size);

  void systemWrite(std::uint32_t offset, std::uint32_t value, unsigned size);

  // ---- Reset ----------------------------------------------------------------

  void powerOn();

  // As the chip does: the main stack pointer from word 0 of the vector
  // table, the program counter from word 1, thread mode, privileged.
  void resetCpu();

  uc_engine* uc_ = nullptr;
  ElfImage elf_;
  View view_{this};
  std::unique_ptr<gdb::Server> gdb_;
  // The debugger's breakpoints (sorted, Thumb bit clear).
  std::vector<std::uint32_t> breakpoints_;
  int haltSignal_ = kSigTrap;
  // The debugger's watchpoints as unicorn hooks; the one that stopped the
  // CPU; the fault it halted at before the run ends; its accesses.
  std::map<std::uint64_t, uc_hook> watchHooks_;
  bool watchObserved_ = false;
  bool watchHit_ = false;
  // A watched access was made: the CPU halts at the next block boundary.
  bool watchPending_ = false;
  // The block whose instructions were charged last, while it runs: its
  // instructions are charged when it begins.
  static constexpr std::uint32_t kNowhere = ~0u;
  struct Range {
    std::uint32_t start = kNowhere;
    std::uint32_t end = 0;
  };
  Range charged_;
  // A halt inside the block charged last: its instructions from `at` to
  // `end` are charged and have not run. The block that next begins at
  // `at` runs them without charging them again; a block elsewhere (the
  // debugger moved the PC) drops them.
  struct Credit {
    std::uint32_t at = kNowhere;
    std::uint32_t end = 0;
  };
  Credit credit_;
  gdb::Watchpoint hitWatch_;
  std::uint32_t hitAddress_ = 0;
  std::string faultHalt_;
  bool faultShown_ = false;
  bool debuggerAccess_ = false;
  bool debuggerMissed_ = false;
  bool stepping_ = false;
  bool counted_ = false;  // a step has passed unicorn a count
  bool stepRan_ = false;  // the stepped instruction's block has begun
  bool schedulerStartSeen_ = false;
  std::int64_t lastDebuggerPollMs_ = 0;
  bool semihosting_ = true;
  std::vector<std::uint8_t> flash_;
  // Instructions of the block starting at each flash halfword, with the
  // block's size in bytes in the upper half and whether it only reads in
  // bit 15.
  std::vector<std::uint32_t> blockCounts_;
  std::vector<std::uint8_t> localRam_;
  std::vector<std::uint8_t> ahbRam_;
  bool ramRunsCode_ = false;

  bool check_ = false;
  // A call into the image made by the simulator (postToQueue).
  struct Call {
    enum State { None, Wanted, Running } state = None;
    std::uint32_t handle = 0;
    std::uint8_t byte = 0;
    std::function<void(bool)> done;
    std::uint32_t saved[16] = {};  // r0-r12, sp, lr, xpsr
    std::uint32_t pc = 0;
    std::uint32_t scratch = 0;
  };
  Call call_;
  std::uint32_t postFunction_ = 0;
  std::uint32_t cfsr_ = 0, hfsr_ = 0, dfsr_ = 0, bfar_ = 0, mmfar_ = 0;
  // The code hook of CCR's traps while one is enabled.
  uc_hook trapHook_ = 0;
  // The first address of the translated block running: unicorn keeps the
  // program counter of the instruction within it from nobody.
  std::uint32_t blockStart_ = 0;

  Time base_ = 0;
  std::uint64_t sinceBase_ = 0;
  std::uint32_t hz_ = 4'000'000;
  std::uint64_t deadlineCycles_ = 0;

  std::uint32_t lastBlock_ = ~0u;
  // Counts the moments the core's state may have changed from outside the
  // instructions it runs (an exception, a deadline, a peripheral access, a
  // debugger or a call of the simulator).
  std::uint64_t epoch_ = 0;
  std::uint64_t impureBlocks_ = 0;
  // The last time each block (by a few address bits) began after a block
  // further on.
  struct Seen {
    std::uint32_t address = ~0u;
    std::uint32_t fails = 0;  // turns that changed a register
    std::uint64_t epoch = 0;
    std::uint64_t impure = 0;
  };
  static constexpr std::uint32_t kMaxFails = 4;
  static constexpr std::size_t kSeen = 256;
  Seen seen_[kSeen];
  // A loop being watched: the state at its first block one turn ago.
  struct Loop {
    bool armed = false;
    std::uint32_t address = 0;
    std::uint64_t epoch = 0;
    std::uint64_t impure = 0;
    std::uint64_t instructions = 0;
    std::uint32_t regs[kLoopRegs] = {};
  };
  Loop loop_;
  std::uint32_t idleStart_ = 0, idleEnd_ = 0;
  std::uint32_t schedulerStart_ = ~0u;
  std::uint32_t resetStart_ = 0, resetEnd_ = 0;
  std::uint32_t assertStart_ = 0, assertEnd_ = 0;

  bool consoleOpen_[4] = {};
  int errno_ = 0;
  bool busFaultPending_ = false;
  std::uint32_t busFaultAddress_ = 0;

  Counters counters_;
  Stop stop_ = Stop::None;
  RunResult result_;
};

// The CPU of the run under way (null outside one).
extern CpuImpl* active;

}  // namespace sim::cm3

#endif
