// ARMv7-M exception entry and return, tail-chaining, faults, and what
// unicorn raises (SVC, BKPT, undefined instructions, bad accesses).
#include "sim/cm3/cpu_impl.h"
#include "sim/out/timeline.h"

namespace sim::cm3 {

// ---- Exceptions -----------------------------------------------------------

int CpuImpl::executionPriority() {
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

// Takes the most urgent exception that may preempt, with `returnAddress`
// as the interrupted instruction. False when none is due.
bool CpuImpl::takeDue(std::uint32_t returnAddress) {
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

void CpuImpl::enter(int exception, std::uint32_t returnAddress) {
  const bool handler = nvic().anyActive();
  std::uint32_t r[9];
  readRegs({UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
            UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL,
            UC_ARM_REG_SP},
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
void CpuImpl::activate(int exception, std::uint32_t excReturn, RegWrites* w) {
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
  timeline::entered(exception, now());
  if (exceptionObserver) {
    exceptionObserver(exception, true, counters_.instructions);
  }
}

void CpuImpl::exceptionReturn(std::uint32_t excReturn) {
  const int e = static_cast<int>(reg(UC_ARM_REG_IPSR) & 0x1FF);
  nvic().complete(e);
  timeline::returned(e, now());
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
    halt("an exception return to thread mode with handlers active");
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
void CpuImpl::fault(std::uint32_t returnAddress, std::uint32_t cfsr,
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

void CpuImpl::interrupt(std::uint32_t intno) {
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

bool CpuImpl::onInvalidMemory(uc_engine*, uc_mem_type type,
                              std::uint64_t address, int size,
                              std::int64_t value, void* user) {
  CpuImpl* self = static_cast<CpuImpl*>(user);
  if (type == UC_MEM_WRITE_PROT && size > 0 && size <= 8) {
    // A store to RAM, which the emulator sees read-only (see open): it
    // is made here, and the emulator discards it.
    if (std::uint8_t* p = self->ramPointer(static_cast<std::uint32_t>(address),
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

void CpuImpl::invalidAccess(std::uint32_t address) {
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

void CpuImpl::breakpoint(std::uint32_t pc) {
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

}  // namespace sim::cm3
