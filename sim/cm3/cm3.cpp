// The emulated Cortex-M3 on unicorn: memory map, ARMv7-M exception entry
// and return, virtual time from the instruction count, idle skipping,
// semihosting and the system registers (NVIC, SCB, SysTick).
#include "sim/cm3/cm3.h"

#include <signal.h>
#include <time.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "sim/cm3/elf_image.h"
#include "sim/core/board.h"
#include "sim/core/scheduler.h"
#include "sim/core/sim.h"
#include "sim/gdb/gdb_server.h"
#include "sim/models/nvic.h"
#include "sim/models/systick.h"
#include "sim/run/bridge.h"
#include "sim/run/firmware_view.h"

namespace sim::cm3 {
namespace {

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

// Semihosting operations.
constexpr std::uint32_t kSysOpen = 0x01;
constexpr std::uint32_t kSysClose = 0x02;
constexpr std::uint32_t kSysWriteC = 0x03;
constexpr std::uint32_t kSysWrite0 = 0x04;
constexpr std::uint32_t kSysWrite = 0x05;
constexpr std::uint32_t kSysRead = 0x06;
constexpr std::uint32_t kSysIsTty = 0x09;
constexpr std::uint32_t kSysSeek = 0x0A;
constexpr std::uint32_t kSysFlen = 0x0C;
constexpr std::uint32_t kSysClock = 0x10;
constexpr std::uint32_t kSysTime = 0x11;
constexpr std::uint32_t kSysErrno = 0x13;
constexpr std::uint32_t kSysElapsed = 0x30;
constexpr std::uint32_t kSysTickFreq = 0x31;

constexpr int kEbadf = 9;
constexpr int kEspipe = 29;
constexpr int kEnoent = 2;

volatile sig_atomic_t signalStop = 0;
void onSignal(int) { signalStop = 1; }

class CpuImpl;
CpuImpl* active = nullptr;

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

  bool open(const ImageOptions& image, std::string* error) {
    if (!elf_.load(image.path, error)) return false;
    semihosting_ = image.semihosting;
    for (const auto& seg : elf_.segments()) {
      std::uint8_t* p = hostPointer(seg.address, seg.bytes.size());
      if (p == nullptr) {
        char buf[96];
        std::snprintf(buf, sizeof buf,
                      "a segment at 0x%08x (%zu bytes) lies outside the "
                      "chip's memory",
                      seg.address, seg.bytes.size());
        *error = image.path + ": " + buf;
        return false;
      }
    }
    uc_err err =
        uc_open(UC_ARCH_ARM,
                static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_);
    if (err == UC_ERR_OK) {
      err = uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3);
    }
    if (err == UC_ERR_OK) {
      err = uc_mem_map_ptr(uc_, kFlashBase, kFlashSize,
                           UC_PROT_READ | UC_PROT_EXEC, flash_.data());
    }
    if (err == UC_ERR_OK) {
      err = uc_mem_map_ptr(uc_, kLocalRamBase, kLocalRamSize, UC_PROT_ALL,
                           localRam_.data());
    }
    if (err == UC_ERR_OK) {
      err = uc_mem_map_ptr(uc_, kAhbRamBase, kAhbRamSize, UC_PROT_ALL,
                           ahbRam_.data());
    }
    // unicorn takes a slow path on every store to a RAM page, looking for
    // code translated from it (with allocations). The RAMs are mapped
    // read-only instead: a store goes to the write-protection hook, which
    // makes it (onInvalidMemory), and the emulator discards it. Code run
    // from RAM turns this off (ramRunsCode).
    if (err == UC_ERR_OK) {
      err = uc_mem_protect(uc_, kLocalRamBase, kLocalRamSize,
                           UC_PROT_READ | UC_PROT_EXEC);
    }
    if (err == UC_ERR_OK) {
      err = uc_mem_protect(uc_, kAhbRamBase, kAhbRamSize,
                           UC_PROT_READ | UC_PROT_EXEC);
    }
    if (err == UC_ERR_OK) {
      err =
          uc_mmio_map(uc_, kGpioBase, kGpioSize, &CpuImpl::rangeRead<kGpioBase>,
                      this, &CpuImpl::rangeWrite<kGpioBase>, this);
    }
    if (err == UC_ERR_OK) {
      err = uc_mmio_map(uc_, kApbBase, kApbSize, &CpuImpl::rangeRead<kApbBase>,
                        this, &CpuImpl::rangeWrite<kApbBase>, this);
    }
    if (err == UC_ERR_OK) {
      err = uc_mmio_map(uc_, kScsBase, kScsSize, &CpuImpl::scsRead, this,
                        &CpuImpl::scsWrite, this);
    }
    uc_hook h;
    if (err == UC_ERR_OK) {
      err = uc_hook_add(uc_, &h, UC_HOOK_BLOCK,
                        reinterpret_cast<void*>(&CpuImpl::onBlock), this, 1, 0);
    }
    if (err == UC_ERR_OK) {
      err = uc_hook_add(uc_, &h, UC_HOOK_INTR,
                        reinterpret_cast<void*>(&CpuImpl::onInterrupt), this, 1,
                        0);
    }
    if (err == UC_ERR_OK) {
      err = uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID,
                        reinterpret_cast<void*>(&CpuImpl::onInvalidMemory),
                        this, 1, 0);
    }
    if (err != UC_ERR_OK) {
      *error =
          std::string("cannot set up the emulated CPU: ") + uc_strerror(err);
      return false;
    }
    // The scheduler's start is seen at the block that begins it (a code
    // hook, even on one address, costs every block).
    if (const ElfSymbol* start = elf_.find("vTaskStartScheduler")) {
      schedulerStart_ = start->value;
    }
    if (image.gdbPort >= 0) {
      gdb_ = std::make_unique<gdb::Server>();
      if (!gdb_->listen(static_cast<std::uint16_t>(image.gdbPort), error)) {
        *error = "--gdb " + std::to_string(image.gdbPort) + ": " + *error;
        return false;
      }
      gdb_->setCancel([] { return signalStop != 0; });
      gdb_->setBreakpointObserver([this](std::uint32_t address, bool inserted) {
        breakpointChanged(address, inserted);
      });
    }
    postFunction_ = symbolAddress("xQueueGenericSendFromISR") & ~1u;
    if (const ElfSymbol* idle = elf_.findFunctionContaining("idleTaskBody")) {
      idleStart_ = idle->value;
      idleEnd_ = idle->value + idle->size;
    }
    if (const ElfSymbol* reset = elf_.find("ResetISR")) {
      resetStart_ = reset->value;
      resetEnd_ = reset->value + reset->size;
    }
    return true;
  }

  RunResult run(const RunOptions& options) {
    realTime_ = options.realTime;
    stopAt_ = options.stopAtSeconds < 0
                  ? ~Time(0)
                  : static_cast<Time>(options.stopAtSeconds *
                                      static_cast<double>(kPicosPerSecond));
    signalStop = 0;
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    powerOn();
    // The host-port CPU takes the bus when it first comes up: let it come up
    // now, then take the bus for this run.
    (void)isSchedulerStarted();
    BusClient* previousClient = busClient();
    setBusClient(this);
    if (options.afterPowerOn) options.afterPowerOn();
    clock_gettime(CLOCK_MONOTONIC, &wallStart_);
    resetCpu();
    planDeadline();
    setFirmwareView(&view_);
    if (gdb_) {
      std::fprintf(stderr, "gdb: 127.0.0.1:%u\n",
                   static_cast<unsigned>(gdb_->port()));
      std::fflush(stderr);
      if (!gdb_->waitForDebugger()) {
        result_.end = RunEnd::Interrupted;
        stop_ = Stop::End;
      } else {
        // Halted at reset until the debugger continues.
        stop_ = Stop::Debug;
        haltSignal_ = kSigTrap;
      }
    }

    while (stop_ != Stop::End) {
      if (stop_ == Stop::Debug) {
        stop_ = Stop::None;
        serveDebugger();
        continue;
      }
      std::uint32_t pc = reg(UC_ARM_REG_PC);
      const uc_err err = uc_emu_start(uc_, pc | 1, 0, 0, 0);
      if (stop_ == Stop::End || stop_ == Stop::Debug) continue;
      if (stop_ == Stop::Fault) {
        stop_ = Stop::None;
        if (busFaultPending_) {
          busFaultPending_ = false;
          bfar_ = busFaultAddress_;
          fault(reg(UC_ARM_REG_PC), kCfsrPreciseErr | kCfsrBfarValid,
                kHfsrForced, "an access to a peripheral address with no model");
        }
        continue;
      }
      if (err == UC_ERR_INSN_INVALID) {
        // An undefined instruction: a usage fault, escalated.
        fault(reg(UC_ARM_REG_PC), kCfsrUndefInstr, kHfsrForced,
              "an undefined instruction");
        continue;
      }
      if (err != UC_ERR_OK) {
        // An access the hooks did not turn into a fault.
        pc = reg(UC_ARM_REG_PC);
        char where[128];
        std::snprintf(where, sizeof where, "the emulated CPU at 0x%08x (%s)",
                      pc, uc_strerror(err));
        halt(where);
        break;
      }
    }
    setFirmwareView(nullptr);
    setBusClient(previousClient);
    flushConsole();
    result_.at = now();
    return result_;
  }

  const Counters& counters() const override { return counters_; }

  std::uint32_t readRegister(int n) override {
    static const int map[] = {
        UC_ARM_REG_R0,        UC_ARM_REG_R1,      UC_ARM_REG_R2,
        UC_ARM_REG_R3,        UC_ARM_REG_R4,      UC_ARM_REG_R5,
        UC_ARM_REG_R6,        UC_ARM_REG_R7,      UC_ARM_REG_R8,
        UC_ARM_REG_R9,        UC_ARM_REG_R10,     UC_ARM_REG_R11,
        UC_ARM_REG_R12,       UC_ARM_REG_SP,      UC_ARM_REG_LR,
        UC_ARM_REG_PC,        UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,
        UC_ARM_REG_PSP,       UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
        UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
    if (n < 0 || n >= static_cast<int>(sizeof map / sizeof map[0])) return 0;
    std::uint32_t v = reg(map[n]);
    if (n == 16) v |= 1u << 24;  // Thumb state, always on this core
    return v;
  }

  void writeRegister(int n, std::uint32_t value) override {
    static const int map[] = {
        UC_ARM_REG_R0,        UC_ARM_REG_R1,      UC_ARM_REG_R2,
        UC_ARM_REG_R3,        UC_ARM_REG_R4,      UC_ARM_REG_R5,
        UC_ARM_REG_R6,        UC_ARM_REG_R7,      UC_ARM_REG_R8,
        UC_ARM_REG_R9,        UC_ARM_REG_R10,     UC_ARM_REG_R11,
        UC_ARM_REG_R12,       UC_ARM_REG_SP,      UC_ARM_REG_LR,
        UC_ARM_REG_PC,        UC_ARM_REG_APSR,    UC_ARM_REG_MSP,
        UC_ARM_REG_PSP,       UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
        UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
    if (n < 0 || n >= static_cast<int>(sizeof map / sizeof map[0])) return;
    ++epoch_;
    if (n == 15) value |= 1;
    setReg(map[n], value);
  }

  bool readMemory(std::uint32_t address, std::uint8_t* out,
                  std::size_t n) override {
    if (const std::uint8_t* p = hostPointer(address, n)) {
      std::memcpy(out, p, n);
      return true;
    }
    return uc_mem_read(uc_, address, out, n) == UC_ERR_OK;
  }

  bool writeMemory(std::uint32_t address, const std::uint8_t* in,
                   std::size_t n) override {
    ++epoch_;
    if (std::uint8_t* p = hostPointer(address, n)) {
      std::memcpy(p, in, n);
      if (address < kFlashBase + kFlashSize) {
        uc_ctl_remove_cache(uc_, address, address + n);
        std::fill(blockCounts_.begin(), blockCounts_.end(), 0);
      }
      return true;
    }
    // Registers: whole words go to the models as the CPU would write them.
    if (n == 4 && (address & 3) == 0) {
      std::uint32_t v = 0;
      std::memcpy(&v, in, 4);
      if (address >= kScsBase && address - kScsBase < kScsSize) {
        systemWrite(address - kScsBase, v, 4);
        return true;
      }
      if ((address >= kApbBase && address - kApbBase < kApbSize) ||
          (address >= kGpioBase && address - kGpioBase < kGpioSize)) {
        peripheralWrite(address, v, 4);
        return true;
      }
    }
    return uc_mem_write(uc_, address, in, n) == UC_ERR_OK;
  }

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

  struct Target : gdb::Target {
    explicit Target(CpuImpl* c) : cpu(c) {}
    std::uint32_t readRegister(int n) override { return cpu->readRegister(n); }
    void writeRegister(int n, std::uint32_t value) override {
      cpu->writeRegister(n, value);
    }
    bool readMemory(std::uint32_t address, std::uint8_t* out,
                    std::size_t n) override {
      return cpu->readMemory(address, out, n);
    }
    bool writeMemory(std::uint32_t address, const std::uint8_t* in,
                     std::size_t n) override {
      return cpu->writeMemory(address, in, n);
    }
    CpuImpl* cpu;
  };

  // The CPU is halted: virtual time stands still while the debugger looks.
  void serveDebugger() {
    struct timespec haltedAt;
    clock_gettime(CLOCK_MONOTONIC, &haltedAt);
    Target target(this);
    for (;;) {
      const gdb::Resume r = gdb_->serveHalted(target, haltSignal_);
      if (r == gdb::Resume::Step) {
        step();
        if (stop_ == Stop::End) break;
        stop_ = Stop::None;
        haltSignal_ = kSigTrap;
        continue;
      }
      if (r == gdb::Resume::Kill) {
        result_.end = RunEnd::Interrupted;
        stop_ = Stop::End;
      }
      break;  // Continue, or Detach: runs on without a debugger
    }
    // The wall clock moved on while halted; paced runs do not catch up.
    struct timespec resumed;
    clock_gettime(CLOCK_MONOTONIC, &resumed);
    wallStart_.tv_sec += resumed.tv_sec - haltedAt.tv_sec;
    wallStart_.tv_nsec += resumed.tv_nsec - haltedAt.tv_nsec;
    while (wallStart_.tv_nsec >= 1000000000L) {
      wallStart_.tv_nsec -= 1000000000L;
      ++wallStart_.tv_sec;
    }
    while (wallStart_.tv_nsec < 0) {
      wallStart_.tv_nsec += 1000000000L;
      --wallStart_.tv_sec;
    }
    lastBlock_ = ~0u;
    ++epoch_;
  }

  // One instruction (or the entry of an exception due before it).
  void step() {
    stepping_ = true;
    const std::uint32_t pc = reg(UC_ARM_REG_PC);
    uc_emu_start(uc_, pc | 1, 0, 0, 1);
    stepping_ = false;
  }

  void haltForDebugger(int signal) {
    haltSignal_ = signal;
    stop_ = Stop::Debug;
    uc_emu_stop(uc_);
  }

  void breakpointChanged(std::uint32_t address, bool inserted) {
    address &= ~1u;
    auto it = breakpointHooks_.find(address);
    if (inserted && it == breakpointHooks_.end()) {
      uc_hook h = 0;
      if (uc_hook_add(uc_, &h, UC_HOOK_CODE,
                      reinterpret_cast<void*>(&CpuImpl::onBreakpoint), this,
                      address, address) == UC_ERR_OK) {
        breakpointHooks_[address] = h;
      }
    } else if (!inserted && it != breakpointHooks_.end()) {
      uc_hook_del(uc_, it->second);
      breakpointHooks_.erase(it);
    }
    uc_ctl_remove_cache(uc_, address, static_cast<std::uint64_t>(address) + 4);
  }

  static void onBreakpoint(uc_engine*, std::uint64_t address, std::uint32_t,
                           void* user) {
    CpuImpl* self = static_cast<CpuImpl*>(user);
    if (self->stepping_ || !self->gdb_ || self->stop_ != Stop::None) return;
    if (self->gdb_->isBreakpoint(static_cast<std::uint32_t>(address))) {
      self->haltForDebugger(kSigTrap);
    }
  }

  // Asks the debugger's connection about Ctrl-C at most every 20 ms of
  // wall time.
  void pollDebugger() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::int64_t ms = ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
    if (ms - lastDebuggerPollMs_ < 20) return;
    lastDebuggerPollMs_ = ms;
    if (gdb_->interruptRequested()) haltForDebugger(kSigInt);
  }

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
    bool range(const char* symbol, std::size_t offset, std::size_t n,
               std::uint32_t* address) const {
      const ElfSymbol* s = cpu->elf_.find(symbol);
      if (s == nullptr || s->function || offset > s->size ||
          n > s->size - offset) {
        return false;
      }
      *address = s->value + static_cast<std::uint32_t>(offset);
      return true;
    }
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
  };

  // Posts bytes[taken..] one call at a time until the queue refuses one.
  bool postFrom(std::uint32_t handle,
                const std::shared_ptr<const std::string>& bytes,
                std::size_t taken,
                const std::function<void(std::size_t)>& done) {
    if (taken == bytes->size()) {
      if (done) done(taken);
      return true;
    }
    return postToQueue(
        handle, static_cast<std::uint8_t>((*bytes)[taken]),
        [this, handle, bytes, taken, done](bool ok) {
          if (!ok) {
            if (done) done(taken);
          } else if (!postFrom(handle, bytes, taken + 1, done) && done) {
            done(taken + 1);
          }
        });
  }

  // ---- Memory -------------------------------------------------------------

  std::uint8_t* hostPointer(std::uint32_t address, std::size_t n) {
    struct Region {
      std::uint32_t base;
      std::vector<std::uint8_t>* bytes;
    };
    const Region regions[] = {{kFlashBase, &flash_},
                              {kLocalRamBase, &localRam_},
                              {kAhbRamBase, &ahbRam_}};
    for (const auto& r : regions) {
      if (address >= r.base && address - r.base <= r.bytes->size() &&
          n <= r.bytes->size() - (address - r.base)) {
        return r.bytes->data() + (address - r.base);
      }
    }
    return nullptr;
  }

  // The bytes of `n` at `address` in one of the RAMs, else null.
  std::uint8_t* ramPointer(std::uint32_t address, std::uint32_t n) {
    if (address - kLocalRamBase < kLocalRamSize &&
        n <= kLocalRamSize - (address - kLocalRamBase)) {
      return localRam_.data() + (address - kLocalRamBase);
    }
    if (address - kAhbRamBase < kAhbRamSize &&
        n <= kAhbRamSize - (address - kAhbRamBase)) {
      return ahbRam_.data() + (address - kAhbRamBase);
    }
    return nullptr;
  }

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
  bool putWord(std::uint32_t address, std::uint32_t v) {
    const std::uint8_t b[4] = {
        static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
        static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    std::uint8_t* p = hostPointer(address, 4);
    if (p == nullptr || address < kLocalRamBase) return false;
    std::memcpy(p, b, 4);
    return true;
  }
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

  std::uint64_t cyclesUntil(Time t) const {
    if (t <= base_) return 0;
    const unsigned __int128 c =
        (static_cast<unsigned __int128>(t - base_) * hz_ + kPicosPerSecond -
         1) /
        kPicosPerSecond;
    return c > ~std::uint64_t(0) ? ~std::uint64_t(0)
                                 : static_cast<std::uint64_t>(c);
  }

  // The next moment the CPU must stop and look: a SysTick wrap, the stop
  // time, the next board event (at most one millisecond ahead).
  void planDeadline() {
    Time d = std::min(stopAt_, now() + kPicosPerMilli);
    d = std::min(d, scheduler().nextDeadline());
    deadline_ = d;
    deadlineCycles_ = cyclesUntil(d);
  }

  [[gnu::noinline]] void reachDeadline() {
    ++epoch_;
    syncBoard();
    if (scheduler().mayBeDue()) check_ = true;
    if (signalStop) {
      result_.end = RunEnd::Interrupted;
      end();
      return;
    }
    if (now() >= stopAt_) {
      result_.end = RunEnd::Stopped;
      end();
      return;
    }
    if (realTime_) pace();
    // The bridges move their bytes at least once a millisecond of virtual
    // time (paced runs also while they wait for the wall clock).
    if (bridgePollFd() >= 0) pollBridges(0);
    if (gdb_ && gdb_->connected()) pollDebugger();
    if (gdb_ && !gdb_->connected()) {
      // A debugger that connects later is served at once.
      pollDebugger();
    }
    planDeadline();
  }

  // Jumps to the next deadline: nothing runs before it but a loop that only
  // an interrupt ends.
  void skipToDeadline() {
    ++counters_.idleSkips;
    sinceBase_ = std::max(sinceBase_, deadlineCycles_);
    reachDeadline();
  }

  void pace() {
    for (;;) {
      struct timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      const std::int64_t elapsedNs =
          (ts.tv_sec - wallStart_.tv_sec) * 1000000000LL +
          (ts.tv_nsec - wallStart_.tv_nsec);
      const Time wall =
          static_cast<Time>(std::max<std::int64_t>(0, elapsedNs)) * 1000;
      const Time t = now();
      if (wall >= t || signalStop) return;
      const Time ahead = t - wall;
      const int ms =
          static_cast<int>(std::min<Time>(ahead / kPicosPerMilli + 1, 50));
      if (bridgePollFd() >= 0) {
        pollBridges(ms);
      } else {
        struct timespec d = {0, ms * 1000000L};
        nanosleep(&d, nullptr);
      }
    }
  }

  // ---- Exceptions -----------------------------------------------------------

  int executionPriority() {
    int p = nvic().activePriority();
    std::uint32_t masks[3] = {};
    readRegs({UC_ARM_REG_BASEPRI, UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK},
             masks);
    const std::uint32_t basepri = masks[0] & 0xF8;
    if (basepri != 0) p = std::min(p, static_cast<int>(basepri));
    if (masks[1] & 1) p = std::min(p, 0);
    if (masks[2] & 1) p = std::min(p, -1);
    return p;
  }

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
  bool takeDue(std::uint32_t returnAddress) {
    scheduler().lower();
    // Nothing pending and enabled: no need to look at the masks.
    if (nvic().nextToTake(Nvic::kNone + 1) == 0) {
      check_ = false;
      return false;
    }
    const int e = nvic().nextToTake(executionPriority());
    if (e == 0) return false;
    enter(e, returnAddress);
    return true;
  }

  void enter(int exception, std::uint32_t returnAddress) {
    const bool handler = nvic().anyActive();
    std::uint32_t r[9];
    readRegs({UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
              UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_XPSR,
              UC_ARM_REG_CONTROL, UC_ARM_REG_SP},
             r);
    const std::uint32_t control = r[7];
    const bool onPsp = !handler && (control & 2) != 0;
    std::uint32_t sp = r[8];
    const bool realign = (sp & 4) != 0;
    const std::uint32_t frame = (sp & ~7u) - 32;
    const std::uint32_t xpsr = r[6];
    const std::uint32_t values[8] = {
        r[0],
        r[1],
        r[2],
        r[3],
        r[4],
        r[5],
        returnAddress & ~1u,
        (xpsr & ~(1u << 9)) | (realign ? 1u << 9 : 0) | (1u << 24)};
    // The frame in one RAM is written at once, else word by word up to
    // the first that cannot be.
    std::uint8_t* stack = ramPointer(frame, 32);
    for (int i = 0; i < 8; ++i) {
      if (stack != nullptr) {
        storeWord(stack + 4 * static_cast<std::size_t>(i), values[i]);
      } else if (!putWord(frame + 4 * i, values[i])) {
        char where[96];
        std::snprintf(where, sizeof where,
                      "a fault while stacking at 0x%08x (stack overflow?)",
                      frame);
        halt(where);
        return;
      }
    }
    RegWrites w;
    w.add(UC_ARM_REG_SP, frame);  // the process stack when onPsp
    if (onPsp) w.add(UC_ARM_REG_CONTROL, control & ~2u);  // handlers use MSP
    const std::uint32_t excReturn =
        handler ? 0xFFFFFFF1u : (onPsp ? 0xFFFFFFFDu : 0xFFFFFFF9u);
    activate(exception, excReturn, &w);
  }

  // Handler mode for `exception`, with LR = excReturn; the frame is stacked.
  // `w` holds register writes to make first.
  void activate(int exception, std::uint32_t excReturn,
                RegWrites* w = nullptr) {
    nvic().acknowledge(exception);
    const std::uint32_t vector =
        word(nvic().vectorTableOffset() + 4u * exception);
    RegWrites none;
    RegWrites& all = w != nullptr ? *w : none;
    all.add(UC_ARM_REG_IPSR, static_cast<std::uint32_t>(exception));
    all.add(UC_ARM_REG_LR, excReturn);
    all.add(UC_ARM_REG_PC, vector | 1);
    writeAll(all);
    ++counters_.exceptionsTaken;
    lastBlock_ = ~0u;
    ++epoch_;
    check_ = anyPending();
    if (exceptionObserver) {
      exceptionObserver(exception, true, counters_.instructions);
    }
  }

  // The exception the core is handling: IPSR.
  int currentException() {
    return static_cast<int>(reg(UC_ARM_REG_IPSR) & 0x1FF);
  }

  bool anyPending() const { return nvic().nextToTake(Nvic::kNone + 1) != 0; }

  void exceptionReturn(std::uint32_t excReturn) {
    const int e = static_cast<int>(reg(UC_ARM_REG_IPSR) & 0x1FF);
    nvic().complete(e);
    if (exceptionObserver) {
      exceptionObserver(e, false, counters_.instructions);
    }
    const bool toThread = (excReturn & 8) != 0;
    const bool usePsp = (excReturn & 4) != 0;
    std::uint32_t r[5];
    readRegs({UC_ARM_REG_BASEPRI, UC_ARM_REG_PRIMASK, UC_ARM_REG_PSP,
              UC_ARM_REG_MSP, UC_ARM_REG_CONTROL},
             r);
    // Tail-chaining: a pending exception that may preempt what we return
    // to is taken at once, without unstacking.
    int priority = nvic().activePriority();
    const std::uint32_t basepri = r[0] & 0xF8;
    if (basepri != 0) priority = std::min(priority, static_cast<int>(basepri));
    if (r[1] & 1) priority = std::min(priority, 0);
    const int next = nvic().nextToTake(priority);
    if (next != 0) {
      ++counters_.tailChains;
      activate(next, excReturn);
      return;
    }
    if (toThread && nvic().anyActive()) {
      faultAndHalt("an exception return to thread mode with handlers active");
      return;
    }
    const std::uint32_t frame = usePsp ? r[2] : r[3];
    std::uint32_t v[8];
    if (const std::uint8_t* p = ramPointer(frame, 32)) {
      for (std::size_t i = 0; i < 8; ++i) v[i] = loadWord(p + 4 * i);
    } else {
      for (int i = 0; i < 8; ++i) v[i] = word(frame + 4 * i);
    }
    const std::uint32_t sp = frame + 32 + ((v[7] & (1u << 9)) ? 4 : 0);
    RegWrites w;
    w.add(UC_ARM_REG_R0, v[0]);
    w.add(UC_ARM_REG_R1, v[1]);
    w.add(UC_ARM_REG_R2, v[2]);
    w.add(UC_ARM_REG_R3, v[3]);
    w.add(UC_ARM_REG_R12, v[4]);
    w.add(UC_ARM_REG_LR, v[5]);
    if (usePsp) {
      w.add(UC_ARM_REG_PSP, sp);
      w.add(UC_ARM_REG_MSP, r[3]);
    } else {
      w.add(UC_ARM_REG_SP, sp);
    }
    w.add(UC_ARM_REG_APSR, v[7] & 0xF8000000u);
    w.add(UC_ARM_REG_IPSR, toThread ? 0 : (v[7] & 0x1FF));
    if (toThread && usePsp) w.add(UC_ARM_REG_CONTROL, r[4] | 2u);
    w.add(UC_ARM_REG_PC, v[6] | 1);
    writeAll(w);
    lastBlock_ = ~0u;
    ++epoch_;
    check_ = anyPending();
  }

  // A fault: HardFault when it may be taken, else the core locks up.
  void fault(std::uint32_t returnAddress, std::uint32_t cfsr,
             std::uint32_t hfsr, const char* what) {
    cfsr_ |= cfsr;
    hfsr_ |= hfsr;
    if (nvic().isActive(kExcHardFault) || executionPriority() < 0) {
      char where[128];
      std::snprintf(where, sizeof where, "a lockup (%s in HardFault_Handler)",
                    what);
      halt(where);
      return;
    }
    nvic().setPending(kExcHardFault);
    enter(kExcHardFault, returnAddress);
  }

  void faultAndHalt(const char* what) { halt(what); }

  // ---- Ending the run -------------------------------------------------------

  void end() {
    stop_ = Stop::End;
    uc_emu_stop(uc_);
  }

  void halt(const char* where) {
    result_.end = RunEnd::Halted;
    result_.haltedIn = where;
    result_.at = now();
    logf("firmware stopped in %s", where);
    end();
  }

  // The name of the handler the core is stuck in.
  std::string handlerName(std::uint32_t pc) {
    const int e = currentException();
    if (e != 0) {
      const std::uint32_t vector =
          word(nvic().vectorTableOffset() + 4u * e) & ~1u;
      std::string best;
      for (const char* preferred :
           {"IntDefaultHandler", "HardFault_Handler", "NMI_Handler",
            "MemManage_Handler", "BusFault_Handler", "UsageFault_Handler",
            "DebugMon_Handler"}) {
        const ElfSymbol* s = elf_.find(preferred);
        if (s != nullptr && s->value == vector) return preferred;
      }
      if (const ElfSymbol* s = elf_.symbolAt(vector)) return s->name;
    }
    if (const ElfSymbol* s = elf_.symbolAt(pc)) return s->name;
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08x", pc);
    return buf;
  }

  // ---- Hooks ------------------------------------------------------------

  static void onBlock(uc_engine*, std::uint64_t address, std::uint32_t size,
                      void* user) {
    static_cast<CpuImpl*>(user)->block(static_cast<std::uint32_t>(address),
                                       size);
  }

  void block(std::uint32_t address, std::uint32_t size) {
    if (stop_ != Stop::None) return;
    if ((call_.state != Call::None || check_ || scheduler().mayBeDue()) &&
        beforeBlock(address)) {
      return;
    }
    // The block's instruction count, and whether it only reads (0x8000),
    // cached for flash blocks.
    const std::uint32_t entry =
        address < kFlashSize && size < 0x10000 &&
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

  // What may happen before a block: the end of a call into the image, an
  // exception taken, the start of a call. True when the block is not run.
  [[gnu::noinline]] bool beforeBlock(std::uint32_t address) {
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
  [[gnu::noinline]] std::uint32_t countBlock(std::uint32_t address,
                                             std::uint32_t size) {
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
  [[gnu::noinline]] bool sameBlockAgain(std::uint32_t address,
                                        std::uint32_t size) {
    if (address >= idleStart_ && address < idleEnd_ && !nvic().anyActive()) {
      skipToDeadline();
      return true;
    }
    if (size == 2 && halfword(address) == 0xE7FE &&
        (nvic().anyActive() ||
         (address >= resetStart_ && address < resetEnd_))) {
      const std::string name = handlerName(address);
      halt(name.c_str());
      return true;
    }
    return false;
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
  static bool onlyLoads(const std::uint8_t* p, std::uint32_t size) {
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

  static bool readsOnly16(std::uint32_t hw) {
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

  static bool readsOnly32(std::uint32_t hw1, std::uint32_t hw2) {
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

  static constexpr int kLoopRegs = 21;
  void loopState(std::uint32_t* out) {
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
  void watchLoop(std::uint32_t address, std::uint32_t previous) {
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

  // Nothing may break into the loop but what comes at the deadline.
  bool mayWatch() {
    return !stepping_ && breakpointHooks_.empty() && !check_ &&
           call_.state == Call::None && !scheduler().mayBeDue();
  }

  // One turn of the watched loop has run: when it left every register as
  // it found them, the turns that end before the deadline's block are
  // counted as run.
  void skipTurns() {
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
  }

  static void onInterrupt(uc_engine*, std::uint32_t intno, void* user) {
    static_cast<CpuImpl*>(user)->interrupt(intno);
  }

  void interrupt(std::uint32_t intno) {
    ++epoch_;
    const std::uint32_t pc = reg(UC_ARM_REG_PC);
    switch (intno) {
      case kIntrSvc:
        nvic().setPending(kExcSVCall);
        if (nvic().nextToTake(executionPriority()) == kExcSVCall) {
          enter(kExcSVCall, pc);
        } else {
          nvic().clearPending(kExcSVCall);
          fault(pc - 2, 0, kHfsrForced, "an SVC that could not be taken");
        }
        return;
      case kIntrExceptionExit:
        exceptionReturn(pc | 1);
        return;
      case kIntrBkpt:
        breakpoint(pc);
        return;
      case kIntrUndefined:
        fault(pc, kCfsrUndefInstr, kHfsrForced, "an undefined instruction");
        return;
      case kIntrPrefetchAbort:
      case kIntrDataAbort:
        fault(pc, kCfsrPreciseErr, kHfsrForced, "a bus error");
        return;
      default: {
        char what[64];
        std::snprintf(what, sizeof what, "an exception the CPU raised (%u)",
                      intno);
        fault(pc, kCfsrInvState, kHfsrForced, what);
        return;
      }
    }
  }

  static bool onInvalidMemory(uc_engine*, uc_mem_type type,
                              std::uint64_t address, int size,
                              std::int64_t value, void* user) {
    CpuImpl* self = static_cast<CpuImpl*>(user);
    if (type == UC_MEM_WRITE_PROT && size > 0 && size <= 8) {
      // A store to RAM, which the emulator sees read-only (see open): it
      // is made here, and the emulator discards it.
      if (std::uint8_t* p =
              self->ramPointer(static_cast<std::uint32_t>(address),
                               static_cast<std::uint32_t>(size))) {
        const auto v = static_cast<std::uint64_t>(value);
        for (int i = 0; i < size; ++i) {
          p[i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
        return true;
      }
    }
    self->invalidAccess(static_cast<std::uint32_t>(address));
    return false;
  }

  void invalidAccess(std::uint32_t address) {
    ++epoch_;
    // The access ends the emulation; the fault is taken when it returns.
    bfar_ = address;
    const std::uint32_t pc = reg(UC_ARM_REG_PC);
    stop_ = Stop::Fault;
    fault(pc, kCfsrPreciseErr | kCfsrBfarValid, kHfsrForced,
          "an access to unmapped memory");
    if (stop_ == Stop::End) return;
    stop_ = Stop::Fault;
  }

  void breakpoint(std::uint32_t pc) {
    if (semihosting_ && halfword(pc) == kSemihostingBkpt) {
      const std::uint32_t result =
          semihost(reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1));
      setReg(UC_ARM_REG_R0, result);
      setReg(UC_ARM_REG_PC, (pc + 2) | 1);
      lastBlock_ = ~0u;
      ++epoch_;
      return;
    }
    if (gdb_ && gdb_->connected()) {
      haltForDebugger(kSigTrap);
      return;
    }
    // No debugger: the breakpoint escalates to HardFault.
    dfsr_ |= kDfsrBkpt;
    fault(pc, 0, kHfsrDebugEvent, "a breakpoint with no debugger");
  }

  // ---- Calls into the image ------------------------------------------------

  bool postToQueue(std::uint32_t handle, std::uint8_t byte,
                   std::function<void(bool)> done) override {
    if (call_.state != Call::None || postFunction_ == 0) return false;
    call_.state = Call::Wanted;
    call_.handle = handle;
    call_.byte = byte;
    call_.done = std::move(done);
    return true;
  }

  // Starts the wanted call at the boundary of the block at `address` when
  // the core is in thread mode, unmasked and outside an IT block.
  bool startCall(std::uint32_t address) {
    if (nvic().anyActive()) return false;
    std::uint32_t r[16];
    readRegs({UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
              UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,
              UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
              UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR},
             r);
    if ((r[15] & kXpsrItBits) != 0 || reg(UC_ARM_REG_BASEPRI) != 0 ||
        (reg(UC_ARM_REG_PRIMASK) & 1) != 0) {
      return false;
    }
    // Eight bytes below the stack hold the byte and the "woken" flag.
    const std::uint32_t scratch = (r[13] - 8) & ~7u;
    if (!putWord(scratch, call_.byte) || !putWord(scratch + 4, 0)) {
      return false;
    }
    std::copy(std::begin(r), std::end(r), std::begin(call_.saved));
    call_.pc = address;
    call_.scratch = scratch;
    call_.state = Call::Running;
    const std::uint32_t v[7] = {call_.handle,        scratch, scratch + 4,
                                0 /* to the back */, scratch, kCallReturn | 1,
                                postFunction_ | 1};
    writeRegs({UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
               UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC},
              v);
    lastBlock_ = ~0u;
    ++epoch_;
    return true;
  }

  // The call has returned: what ran before it goes on as if nothing had
  // happened, and the switch the post asked for is pended.
  void finishCall() {
    const bool taken = reg(UC_ARM_REG_R0) != 0;
    const bool woken = word(call_.scratch + 4) != 0;
    writeRegs({UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
               UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,
               UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
               UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR},
              call_.saved);
    setReg(UC_ARM_REG_APSR, call_.saved[15] & 0xF8000000u);
    setReg(UC_ARM_REG_PC, call_.pc | 1);
    lastBlock_ = ~0u;
    ++epoch_;
    if (woken) {
      nvic().setPending(kExcPendSV);
      check_ = true;
    }
    std::function<void(bool)> done = std::move(call_.done);
    call_ = Call{};
    if (done) done(taken);
  }

  // ---- Semihosting ----------------------------------------------------------

  void console(const char* data, std::size_t n) {
    syncBoard();
    consoleWrite(data, n);
    if (realTime_) flushConsole();  // paced runs show it at once
    rebase(sim::now());
    planDeadline();
  }

  bool isConsole(std::uint32_t handle) const {
    return handle == 0 || (handle < 4 && consoleOpen_[handle]);
  }

  std::uint32_t semihost(std::uint32_t op, std::uint32_t arg) {
    switch (op) {
      case kSysOpen: {
        char name[8] = {};
        const std::uint32_t len = word(arg + 8);
        if (len == 3 &&
            readMemory(word(arg), reinterpret_cast<std::uint8_t*>(name), 3) &&
            std::memcmp(name, ":tt", 3) == 0) {
          // Reading modes get handle 1, writing 2, appending 3.
          const std::uint32_t mode = word(arg + 4);
          const std::uint32_t handle = mode < 4 ? 1 : (mode < 8 ? 2 : 3);
          consoleOpen_[handle] = true;
          return handle;
        }
        errno_ = kEnoent;
        return ~0u;
      }
      case kSysClose: {
        const std::uint32_t handle = word(arg);
        if (handle > 0 && handle < 4 && consoleOpen_[handle]) {
          consoleOpen_[handle] = false;
          return 0;
        }
        errno_ = kEbadf;
        return ~0u;
      }
      case kSysWriteC: {
        char c = 0;
        if (readMemory(arg, reinterpret_cast<std::uint8_t*>(&c), 1)) {
          console(&c, 1);
        }
        return 0;
      }
      case kSysWrite0: {
        // At most 4 KB: a string longer than that is cut.
        char buf[256];
        std::uint32_t at = arg;
        std::string text;
        while (text.size() < 4096) {
          std::uint8_t c = 0;
          if (!readMemory(at++, &c, 1) || c == 0) break;
          text.push_back(static_cast<char>(c));
        }
        (void)buf;
        console(text.data(), text.size());
        return 0;
      }
      case kSysWrite: {
        const std::uint32_t handle = word(arg);
        const std::uint32_t address = word(arg + 4);
        const std::uint32_t len = word(arg + 8);
        if (!isConsole(handle)) {
          errno_ = kEbadf;
          return ~0u;
        }
        const std::uint8_t* p = hostPointer(address, len);
        if (p == nullptr) return len;
        console(reinterpret_cast<const char*>(p), len);
        return 0;
      }
      case kSysRead: {
        const std::uint32_t len = word(arg + 8);
        return len;  // nothing to read: end of file
      }
      case kSysIsTty:
        return isConsole(word(arg)) ? 1 : 0;
      case kSysSeek:
        errno_ = kEspipe;
        return ~0u;
      case kSysFlen:
        if (isConsole(word(arg))) return 0;
        errno_ = kEbadf;
        return ~0u;
      case kSysClock:
        return static_cast<std::uint32_t>(now() / (10 * kPicosPerMilli));
      case kSysTime:
        return static_cast<std::uint32_t>(now() / kPicosPerSecond);
      case kSysErrno:
        return static_cast<std::uint32_t>(errno_);
      case kSysElapsed: {
        const std::uint64_t ticks = counters_.instructions;
        putWord(arg, static_cast<std::uint32_t>(ticks));
        putWord(arg + 4, static_cast<std::uint32_t>(ticks >> 32));
        return 0;
      }
      case kSysTickFreq:
        return hz_;
      default:
        return ~0u;
    }
  }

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
  void unmapped(std::uint32_t address) override { busFault(address); }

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
  std::uint32_t systemRead(std::uint32_t offset, unsigned size) {
    ++epoch_;
    if (!faultStatus(offset)) {
      std::uint32_t v = 0;
      if (offset == 0x004) {
        v = 1;  // ICTR: up to 64 interrupts
      } else if (offset >= 0x010 && offset < 0x020) {
        v = peripheralRead(kScsBase + offset, size);
      } else if (offset >= 0xD00 && offset < 0xD40) {
        syncBoard();
        v = nvic().readScb(offset - 0xD00, size);
      } else if (offset >= 0x100 && offset < 0xF04) {
        syncBoard();
        v = nvic().readNvic(offset - 0x100, size);
      }
      return v;
    }
    std::uint32_t v = 0;
    switch (offset & ~3u) {
      case 0xD28:
        v = cfsr_;
        break;
      case 0xD2C:
        v = hfsr_;
        break;
      case 0xD30:
        v = dfsr_;
        break;
      case 0xD38:
        v = bfar_;
        break;
      default:
        break;
    }
    const unsigned byte = offset & 3;
    return size == 4 ? v : (v >> (8 * byte)) & ((1u << (8 * size)) - 1);
  }

  void systemWrite(std::uint32_t offset, std::uint32_t value, unsigned size) {
    ++epoch_;
    if (!faultStatus(offset)) {
      if (offset >= 0x010 && offset < 0x020) {
        peripheralWrite(kScsBase + offset, value, size);
      } else if (offset >= 0xD00 && offset < 0xD40) {
        syncBoard();
        nvic().writeScb(offset - 0xD00, value, size);
      } else if (offset >= 0x100 && offset < 0xF04) {
        syncBoard();
        nvic().writeNvic(offset - 0x100, value, size);
      }
      check_ = true;
      return;
    }
    if (size != 4) value <<= 8 * (offset & 3);
    switch (offset & ~3u) {
      case 0xD28:
        cfsr_ &= ~value;  // write one to clear
        break;
      case 0xD2C:
        hfsr_ &= ~value;
        break;
      case 0xD30:
        dfsr_ &= ~value;
        break;
      default:
        break;
    }
  }

  // ---- Reset ----------------------------------------------------------------

  void powerOn() {
    sim::powerOn();
    std::fill(flash_.begin(), flash_.end(), 0);
    std::fill(localRam_.begin(), localRam_.end(), 0);
    std::fill(ahbRam_.begin(), ahbRam_.end(), 0);
    for (const auto& seg : elf_.segments()) {
      std::memcpy(hostPointer(seg.address, seg.bytes.size()), seg.bytes.data(),
                  seg.bytes.size());
    }
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    cfsr_ = hfsr_ = dfsr_ = bfar_ = 0;
    call_ = Call{};
    base_ = sim::now();
    sinceBase_ = 0;
    hz_ = coreClockHz();
    counters_ = Counters();
    stop_ = Stop::None;
    schedulerStartSeen_ = false;
    result_ = RunResult();
    for (bool& open : consoleOpen_) open = false;
  }

  // As the chip does: the main stack pointer from word 0 of the vector
  // table, the program counter from word 1, thread mode, privileged.
  void resetCpu() {
    setReg(UC_ARM_REG_CONTROL, 0);
    setReg(UC_ARM_REG_IPSR, 0);
    setReg(UC_ARM_REG_PRIMASK, 0);
    setReg(UC_ARM_REG_BASEPRI, 0);
    setReg(UC_ARM_REG_SP, word(0));
    setReg(UC_ARM_REG_MSP, word(0));
    setReg(UC_ARM_REG_LR, 0xFFFFFFFF);
    setReg(UC_ARM_REG_PC, word(4) | 1);
    lastBlock_ = ~0u;
    ++epoch_;
  }

  uc_engine* uc_ = nullptr;
  ElfImage elf_;
  View view_{this};
  std::unique_ptr<gdb::Server> gdb_;
  std::map<std::uint32_t, uc_hook> breakpointHooks_;
  int haltSignal_ = kSigTrap;
  bool stepping_ = false;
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
  std::uint32_t cfsr_ = 0, hfsr_ = 0, dfsr_ = 0, bfar_ = 0;

  Time base_ = 0;
  std::uint64_t sinceBase_ = 0;
  std::uint32_t hz_ = 4'000'000;
  Time deadline_ = 0;
  std::uint64_t deadlineCycles_ = 0;
  Time stopAt_ = ~Time(0);
  bool realTime_ = false;
  struct timespec wallStart_ = {};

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

  bool consoleOpen_[4] = {};
  int errno_ = 0;
  bool busFaultPending_ = false;
  std::uint32_t busFaultAddress_ = 0;

  Counters counters_;
  Stop stop_ = Stop::None;
  RunResult result_;
};

}  // namespace

Counters lastCounters;

Cpu* activeCpu() { return active; }

Counters lastRunCounters() { return lastCounters; }

bool runImage(const ImageOptions& image, const RunOptions& options,
              RunResult* result, std::string* error) {
  CpuImpl cpu;
  if (!cpu.open(image, error)) return false;
  active = &cpu;
  *result = cpu.run(options);
  lastCounters = cpu.counters();
  active = nullptr;
  return true;
}

}  // namespace sim::cm3
