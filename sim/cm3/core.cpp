// The emulated Cortex-M3 on unicorn: the memory map, registers and
// memory as the debugger and the simulator see them, the run, reset.
#include "sim/cm3/cpu_impl.h"
#include "sim/out/timeline.h"

namespace sim::cm3 {

CpuImpl* active = nullptr;

bool CpuImpl::open(const ImageOptions& image, std::string* error) {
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
  uc_err err = uc_open(
      UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_);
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
    err = uc_mmio_map(uc_, kGpioBase, kGpioSize, &CpuImpl::rangeRead<kGpioBase>,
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
    err =
        uc_hook_add(uc_, &h, UC_HOOK_INTR,
                    reinterpret_cast<void*>(&CpuImpl::onInterrupt), this, 1, 0);
  }
  if (err == UC_ERR_OK) {
    err = uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID,
                      reinterpret_cast<void*>(&CpuImpl::onInvalidMemory), this,
                      1, 0);
  }
  if (err != UC_ERR_OK) {
    *error = std::string("cannot set up the emulated CPU: ") + uc_strerror(err);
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
    gdb_->setCancel([] { return run::stopSignal != 0; });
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
  if (const ElfSymbol* stop = elf_.find("vPortAssertFailed")) {
    assertStart_ = stop->value & ~1u;
    assertEnd_ = assertStart_ + stop->size;
  }
  return true;
}

RunResult CpuImpl::run(const RunOptions& options) {
  run::begin(options);
  run::start(options.realTime, 0);

  powerOn();
  // The host-port CPU takes the bus when it first comes up: let it come up
  // now, then take the bus for this run.
  (void)isSchedulerStarted();
  BusClient* previousClient = busClient();
  setBusClient(this);
  if (options.afterPowerOn) options.afterPowerOn();
  run::start(options.realTime, now());
  resetCpu();
  planDeadline();
  setFirmwareView(&view_);
  warnWithoutSymbols();
  // Without symbols the scheduler's start is not seen: what waits for it
  // (a program to load, a scenario's start) is done at reset, and fails
  // there with its message rather than never.
  if (!elf_.hasSymbols()) schedulerStarts();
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
    // A breakpoint is an exit, where unicorn does not start: resumed there,
    // its instruction runs alone first.
    const uc_err err = !breakpoints_.empty() && isBreakpoint(pc)
                           ? step()
                           : uc_emu_start(uc_, pc | 1, 0, 0, runCount());
    if (stop_ == Stop::End || stop_ == Stop::Debug) continue;
    if (stop_ == Stop::Fault) {
      stop_ = Stop::None;
      if (busFaultPending_) {
        busFaultPending_ = false;
        bfar_ = busFaultAddress_;
        fault(blockStart_, kCfsrPreciseErr | kCfsrBfarValid, kHfsrForced,
              "an access to a peripheral address with no model");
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
      std::snprintf(where, sizeof where, "the emulated CPU at 0x%08x (%s)", pc,
                    uc_strerror(err));
      halt(where);  // a debugger looks first
      continue;
    }
    // At an exit: the core halts before the breakpoint's instruction.
    pc = reg(UC_ARM_REG_PC) & ~1u;
    if (!breakpoints_.empty() && isBreakpoint(pc)) haltAtBreakpoint(pc);
  }
  tellDebuggerTheEnd();
  run::finish();
  setFirmwareView(nullptr);
  setBusClient(previousClient);
  flushConsole();
  flushLog();
  result_.at = now();
  return result_;
}

namespace {

// unicorn's register for each number of the debugger's (gdb::Target)
// numbering. xPSR is read whole; a write reaches only its flags (APSR):
// the exception number and the execution state are the core's own.
constexpr int kDebugRegisters[gdb::kRegisterCount] = {
    UC_ARM_REG_R0,        UC_ARM_REG_R1,      UC_ARM_REG_R2,
    UC_ARM_REG_R3,        UC_ARM_REG_R4,      UC_ARM_REG_R5,
    UC_ARM_REG_R6,        UC_ARM_REG_R7,      UC_ARM_REG_R8,
    UC_ARM_REG_R9,        UC_ARM_REG_R10,     UC_ARM_REG_R11,
    UC_ARM_REG_R12,       UC_ARM_REG_SP,      UC_ARM_REG_LR,
    UC_ARM_REG_PC,        UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,
    UC_ARM_REG_PSP,       UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
    UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
constexpr int kXpsrRegister = 16;

}  // namespace

std::uint32_t CpuImpl::readRegister(int n) {
  if (n < 0 || n >= gdb::kRegisterCount) return 0;
  std::uint32_t v = reg(kDebugRegisters[n]);
  if (n == kXpsrRegister) v |= 1u << 24;  // Thumb state, always on this core
  return v;
}

void CpuImpl::writeRegister(int n, std::uint32_t value) {
  if (n < 0 || n >= gdb::kRegisterCount) return;
  ++epoch_;
  if (n == gdb::kPcRegister) value |= 1;
  setReg(n == kXpsrRegister ? UC_ARM_REG_APSR : kDebugRegisters[n], value);
}

bool CpuImpl::readMemory(std::uint32_t address, std::uint8_t* out,
                         std::size_t n) {
  if (const std::uint8_t* p = hostPointer(address, n)) {
    std::memcpy(out, p, n);
    return true;
  }
  return uc_mem_read(uc_, address, out, n) == UC_ERR_OK;
}

bool CpuImpl::writeMemory(std::uint32_t address, const std::uint8_t* in,
                          std::size_t n) {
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

// ---- Memory -------------------------------------------------------------

std::uint8_t* CpuImpl::hostPointer(std::uint32_t address, std::size_t n) {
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
std::uint8_t* CpuImpl::ramPointer(std::uint32_t address, std::uint32_t n) {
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

bool CpuImpl::putWord(std::uint32_t address, std::uint32_t v) {
  const std::uint8_t b[4] = {
      static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
      static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  std::uint8_t* p = hostPointer(address, 4);
  if (p == nullptr || address < kLocalRamBase) return false;
  std::memcpy(p, b, 4);
  return true;
}

// The name of the handler the core is stuck in.
std::string CpuImpl::handlerName(std::uint32_t pc) {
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

// ---- Reset ----------------------------------------------------------------

void CpuImpl::powerOn() {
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
void CpuImpl::resetCpu() {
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
  // EPSR.T comes from bit 0 of the reset vector (B1.5.5).
  if ((word(4) & 1) == 0) invalidState(word(4));
}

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
  timeline::end(result->at);  // while the image's memory can be read
  active = nullptr;
  return true;
}

}  // namespace sim::cm3
