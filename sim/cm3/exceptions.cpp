// ARMv7-M exception entry and return, tail-chaining, faults, and what
// unicorn raises (SVC, BKPT, undefined instructions, bad accesses).
#include "sim/cm3/cpu_impl.h"
#include "sim/out/timeline.h"

namespace sim::cm3 {

// ---- Exceptions -----------------------------------------------------------
// Where the ARMv7-M manual (DDI 0403E) gives pseudocode, the functions below
// follow it and name its section: B1.5.4 Exception priorities and
// preemption (ExecutionPriority()), B1.5.6 Exception entry behavior
// (ExceptionEntry(), PushStack(), ExceptionTaken()), B1.5.8 Exception return
// behavior (ExceptionReturn(), DeActivate(), PopStack()), B1.5.14 Fault
// behavior and B1.5.15 Unrecoverable exception cases (escalation, lockup).

namespace {

constexpr int kExcNmi = 2;
constexpr int kExcMemManage = 4;
constexpr int kExcBusFault = 5;
constexpr int kExcUsageFault = 6;

constexpr std::uint32_t kXpsrThumb = 1u << 24;
constexpr std::uint32_t kXpsrRealigned = 1u << 9;
constexpr std::uint32_t kCfsrIaccViol = 1u << 0;
constexpr std::uint32_t kCfsrIbusErr = 1u << 8;
constexpr std::uint32_t kCfsrInvPc = 1u << 18;
constexpr std::uint32_t kCfsrUnaligned = 1u << 24;
constexpr std::uint32_t kCfsrDivByZero = 1u << 25;

// The exception a fault status bit belongs to (B3.2.15: MMFSR, BFSR, UFSR).
int faultOf(std::uint32_t cfsr) {
  if (cfsr & 0xFFFF0000u) return kExcUsageFault;
  if (cfsr & 0x0000FF00u) return kExcBusFault;
  if (cfsr & 0x000000FFu) return kExcMemManage;
  return kExcHardFault;
}

// The regions of the default memory map that never execute (B3.1.1,
// Table B3-1: Peripheral, Device and System are Execute Never).
bool executeNever(std::uint32_t address) {
  return (address >= 0x40000000u && address < 0x60000000u) ||
         address >= 0xA0000000u;
}

}  // namespace

int CpuImpl::executionPriority() {
  std::uint32_t masks[3] = {};
  readRegs({UC_ARM_REG_BASEPRI, UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK},
           masks);
  return nvic().executionPriority(masks[0], (masks[1] & 1) != 0,
                                  (masks[2] & 1) != 0);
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

// B1.5.6, PushStack(): the frame below the stack pointer in use, 8-byte
// aligned (CCR.STKALIGN is 1), with xPSR<9> telling the realignment; the
// IT bits go with xPSR and are cleared for the handler.
void CpuImpl::enter(int exception, std::uint32_t returnAddress, bool thumb) {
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
  const std::uint32_t values[8] = {r[0],
                                   r[1],
                                   r[2],
                                   r[3],
                                   r[4],
                                   r[5],
                                   returnAddress & ~1u,
                                   (xpsr & ~(kXpsrRealigned | kXpsrThumb)) |
                                       (realign ? kXpsrRealigned : 0) |
                                       (thumb ? kXpsrThumb : 0)};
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
  // ExceptionTaken(): EPSR.IT cleared, T from the vector (always 1 here).
  w.add(UC_ARM_REG_EPSR, kXpsrThumb);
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

// B1.5.8, ExceptionReturn(): the EXC_RETURN checked against the active
// exceptions (INVPC UsageFault on the frame in place when it does not fit),
// DeActivate() (FAULTMASK cleared unless returning from NMI), tail-chaining
// to a pending exception that may preempt what would be returned to, else
// PopStack() with xPSR, IT bits included, as stacked.
void CpuImpl::exceptionReturn(std::uint32_t excReturn) {
  const int e = static_cast<int>(reg(UC_ARM_REG_IPSR) & 0x1FF);
  const int nested = nvic().activeCount();
  const std::uint32_t kind = excReturn & 0xF;
  bool invalid = (excReturn & 0x0FFFFFF0u) != 0x0FFFFFF0u;
  if (kind == 0x1) {
    invalid = invalid || nested <= 1;  // nothing to return to in handler mode
  } else if (kind == 0x9 || kind == 0xD) {
    invalid = invalid || (nested != 1 &&
                          (nvic().ccr() & Nvic::kCcrNonBaseThreadEnable) == 0);
  } else {
    invalid = true;
  }
  nvic().complete(e);
  timeline::returned(e, now());
  if (exceptionObserver) {
    exceptionObserver(e, false, counters_.instructions);
  }
  std::uint32_t r[6];
  readRegs({UC_ARM_REG_BASEPRI, UC_ARM_REG_PRIMASK, UC_ARM_REG_PSP,
            UC_ARM_REG_MSP, UC_ARM_REG_CONTROL, UC_ARM_REG_FAULTMASK},
           r);
  // DeActivate(): FAULTMASK cleared, written only when set.
  RegWrites w;
  if (e != kExcNmi && (r[5] & 1) != 0) w.add(UC_ARM_REG_FAULTMASK, 0);
  if (invalid) {
    writeAll(w);
    cfsr_ |= kCfsrInvPc;
    takeFault(kExcUsageFault, 0, kHfsrForced, "an invalid exception return",
              true, 0xF0000000u | excReturn);
    return;
  }
  const bool toThread = (excReturn & 8) != 0;
  const bool usePsp = (excReturn & 4) != 0;
  // Tail-chaining: a pending exception that may preempt what we return
  // to is taken at once, without unstacking.
  // (A return from NMI keeps FAULTMASK.)
  const bool faultmask = e == kExcNmi && (r[5] & 1) != 0;
  const int next = nvic().nextToTake(
      nvic().executionPriority(r[0], (r[1] & 1) != 0, faultmask));
  if (next != 0) {
    ++counters_.tailChains;
    activate(next, excReturn, &w);
    return;
  }
  const std::uint32_t frame = usePsp ? r[2] : r[3];
  std::uint32_t v[8];
  if (const std::uint8_t* p = ramPointer(frame, 32)) {
    for (std::size_t i = 0; i < 8; ++i) v[i] = loadWord(p + 4 * i);
  } else {
    for (int i = 0; i < 8; ++i) v[i] = word(frame + 4 * i);
  }
  const std::uint32_t sp = frame + 32 + ((v[7] & kXpsrRealigned) ? 4 : 0);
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
  // APSR, IPSR and EPSR (IT bits and T) as stacked; T kept set for the
  // emulator, a clear one faults below.
  w.add(UC_ARM_REG_XPSR,
        ((toThread ? v[7] & ~0x1FFu : v[7]) & ~kXpsrRealigned) | kXpsrThumb);
  if (toThread && usePsp) w.add(UC_ARM_REG_CONTROL, r[4] | 2u);
  w.add(UC_ARM_REG_PC, v[6] | 1);
  writeAll(w);
  lastBlock_ = ~0u;
  ++epoch_;
  check_ = anyPending();
  // The first instruction returned to with EPSR.T clear: INVSTATE.
  if ((v[7] & kXpsrThumb) == 0) invalidState(v[6] & ~1u);
}

// B1.5.14 and B1.5.15: a configurable fault is taken when its handler is
// enabled in SHCSR and its priority can preempt; otherwise, and for a
// synchronous exception that cannot preempt, HardFault (HFSR.FORCED); a
// fault that HardFault cannot preempt either (execution priority -1 or
// less) locks the core up, which ends the run.
void CpuImpl::takeFault(int exception, std::uint32_t returnAddress,
                        std::uint32_t hfsr, const char* what, bool thumb,
                        std::uint32_t onFrame) {
  const int execution = executionPriority();
  int target = exception;
  if (target != kExcHardFault &&
      (!nvic().faultHandlerEnabled(target) ||
       nvic().groupPriority(nvic().priority(target)) >= execution)) {
    target = kExcHardFault;
    hfsr = kHfsrForced;
  }
  if (target == kExcHardFault) {
    if (execution <= -1) {
      char where[128];
      std::snprintf(where, sizeof where, "a lockup (%s in %s)", what,
                    nvic().isActive(kExcHardFault) ? "HardFault_Handler"
                    : nvic().isActive(kExcNmi)     ? "NMI_Handler"
                                                   : "FAULTMASK set");
      halt(where);
      return;
    }
    hfsr_ |= hfsr;
  }
  nvic().setPending(target);
  const int e = nvic().nextToTake(execution);
  if (onFrame != 0) {
    activate(e != 0 ? e : target, onFrame);
  } else {
    enter(e != 0 ? e : target, returnAddress, thumb);
  }
}

void CpuImpl::fault(std::uint32_t returnAddress, std::uint32_t cfsr,
                    std::uint32_t hfsr, const char* what) {
  cfsr_ |= cfsr;
  takeFault(faultOf(cfsr), returnAddress, hfsr, what);
}

void CpuImpl::invalidState(std::uint32_t address) {
  cfsr_ |= kCfsrInvState;
  takeFault(kExcUsageFault, address, kHfsrForced, "an instruction in ARM state",
            false);
}

// CCR's DIV_0_TRP and UNALIGN_TRP (B3.2.8): while either is set every
// instruction is looked at before it runs (the firmware sets neither).
void CpuImpl::updateTraps() {
  const bool wanted =
      (nvic().ccr() & (Nvic::kCcrDivByZeroTrap | Nvic::kCcrUnalignTrap)) != 0;
  if (wanted && trapHook_ == 0) {
    uc_hook h = 0;
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE,
                    reinterpret_cast<void*>(&CpuImpl::onTrapCheck), this, 1,
                    0) == UC_ERR_OK) {
      trapHook_ = h;
    }
    // Code translated before has no call to the hook.
    retranslate();
  } else if (!wanted && trapHook_ != 0) {
    uc_hook_del(uc_, trapHook_);
    trapHook_ = 0;
  }
}

namespace {

// Whether the condition `cond` holds for the flags in `apsr` (A7.3.1).
bool conditionHolds(std::uint32_t cond, std::uint32_t apsr) {
  const bool n = ((apsr >> 31) & 1) != 0;
  const bool z = ((apsr >> 30) & 1) != 0;
  const bool c = ((apsr >> 29) & 1) != 0;
  const bool v = ((apsr >> 28) & 1) != 0;
  bool result = true;
  switch (cond >> 1) {
    case 0:
      result = z;
      break;
    case 1:
      result = c;
      break;
    case 2:
      result = n;
      break;
    case 3:
      result = v;
      break;
    case 4:
      result = c && !z;
      break;
    case 5:
      result = n == v;
      break;
    case 6:
      result = n == v && !z;
      break;
    default:
      return true;
  }
  return (cond & 1) != 0 ? !result : result;
}

}  // namespace

void CpuImpl::onTrapCheck(uc_engine*, std::uint64_t address, std::uint32_t,
                          void* user) {
  CpuImpl* self = static_cast<CpuImpl*>(user);
  const auto pc = static_cast<std::uint32_t>(address);
  const std::uint32_t hw1 = self->halfword(pc);
  const std::uint32_t hw2 = self->halfword(pc + 2);
  const std::uint32_t ccr = nvic().ccr();
  std::uint32_t cfsr = 0;
  if ((ccr & Nvic::kCcrDivByZeroTrap) != 0 &&
      ((hw1 & 0xFFF0) == 0xFB90 || (hw1 & 0xFFF0) == 0xFBB0) &&
      (hw2 & 0xF0F0) == 0xF0F0) {
    // SDIV, UDIV: Rm == 0.
    if (self->readRegister(static_cast<int>(hw2 & 0xF)) == 0) {
      cfsr = kCfsrDivByZero;
    }
  }
  if ((ccr & Nvic::kCcrUnalignTrap) != 0 && cfsr == 0) {
    // LDR, STR, LDRH, STRH with an immediate offset or a register: the
    // word and halfword forms of A6.2.4 and A6.3.8 to A6.3.10.
    std::uint32_t base = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    bool access = true;
    if ((hw1 & 0xF000) == 0x6000) {  // LDR/STR (immediate), 16-bit
      base = hw1 >> 3 & 7;
      offset = (hw1 >> 6 & 0x1F) * 4;
      size = 4;
    } else if ((hw1 & 0xF000) == 0x8000) {  // LDRH/STRH (immediate)
      base = hw1 >> 3 & 7;
      offset = (hw1 >> 6 & 0x1F) * 2;
      size = 2;
    } else if ((hw1 & 0xF000) == 0x5000) {  // register offset, 16-bit
      const std::uint32_t op = hw1 >> 9 & 7;
      size = (op == 0 || op == 4) ? 4 : (op == 1 || op == 5 || op == 7) ? 2 : 0;
      base = hw1 >> 3 & 7;
      offset = self->readRegister(static_cast<int>(hw1 >> 6 & 7));
    } else if ((hw1 & 0xFE00) == 0xF800 && (hw1 & 0x0060) != 0x0000) {
      // 32-bit single loads and stores of halfwords (size 01) and words
      // (size 10).
      const std::uint32_t sz = hw1 >> 5 & 3;
      size = sz == 1 ? 2 : sz == 2 ? 4 : 0;
      base = hw1 & 0xF;
      if (base == 15) {
        size = 0;  // literal loads are aligned by the encoding's Align(PC)
      } else if (hw1 & 0x0080) {
        offset = hw2 & 0xFFF;  // imm12
      } else if ((hw2 & 0x0FC0) == 0) {
        offset = self->readRegister(static_cast<int>(hw2 & 0xF))
                 << (hw2 >> 4 & 3);
      } else if ((hw2 & 0x0800) != 0) {
        // imm8 with P, U, W: post-indexed accesses use the base alone.
        const std::uint32_t imm = hw2 & 0xFF;
        const bool p = (hw2 & 0x400) != 0;
        const bool u = (hw2 & 0x200) != 0;
        offset = p ? (u ? imm : 0u - imm) : 0;
      } else {
        access = false;
      }
    } else {
      access = false;
    }
    if (access && size > 1) {
      const std::uint32_t at =
          self->readRegister(static_cast<int>(base)) + offset;
      if ((at & (size - 1)) != 0) cfsr = kCfsrUnaligned;
    }
  }
  if (cfsr == 0) return;
  // Inside an IT block an instruction whose condition fails does nothing.
  const std::uint32_t xpsr = self->reg(UC_ARM_REG_XPSR);
  const std::uint32_t it = ((xpsr >> 8) & 0xFC) | ((xpsr >> 25) & 3);
  if ((it & 0xF) != 0 && !conditionHolds(it >> 4, xpsr)) return;
  self->fault(pc, cfsr, kHfsrForced, "a trapped division or access");
}

void CpuImpl::interrupt(std::uint32_t intno) {
  ++epoch_;
  const std::uint32_t pc = reg(UC_ARM_REG_PC);
  switch (intno) {
    case kIntrSvc: {
      // SVCall is pended and the most urgent pending exception taken (an
      // interrupt more urgent than SVCall runs first); only when SVCall's
      // own priority cannot preempt is it escalated (B1.5.15). The return
      // address is the instruction after the SVC either way.
      const int execution = executionPriority();
      if (nvic().groupPriority(nvic().priority(kExcSVCall)) < execution) {
        nvic().setPending(kExcSVCall);
        enter(nvic().nextToTake(execution), pc);
      } else {
        takeFault(kExcHardFault, pc, kHfsrForced,
                  "an SVC that could not be taken");
      }
      return;
    }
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
      // A fetch the emulator could not make, at `pc`.
      fault(pc, executeNever(pc) ? kCfsrIaccViol : kCfsrIbusErr, kHfsrForced,
            "a fetch from memory that does not execute");
      return;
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
  self->invalidAccess(
      static_cast<std::uint32_t>(address),
      type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT);
  return false;
}

// A fetch from an Execute Never region is a MemManage fault (IACCVIOL),
// from nothing a BusFault (IBUSERR), both with the fetched address as the
// return address; a data access to nothing a precise BusFault with BFAR.
void CpuImpl::invalidAccess(std::uint32_t address, bool fetch) {
  ++epoch_;
  // The access ends the emulation; the fault is taken when it returns.
  std::uint32_t cfsr = kCfsrPreciseErr | kCfsrBfarValid;
  if (fetch) {
    cfsr = executeNever(address) ? kCfsrIaccViol : kCfsrIbusErr;
  } else {
    bfar_ = address;
  }
  // The faulting instruction of a data access is known only to be in the
  // translated block that began at blockStart_ (exact when single-stepping
  // and for an access that starts its block; see DESIGN.md).
  const std::uint32_t pc = fetch ? address : blockStart_;
  stop_ = Stop::Fault;
  fault(pc, cfsr, kHfsrForced,
        fetch ? "a fetch from memory that does not execute"
              : "an access to unmapped memory");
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
