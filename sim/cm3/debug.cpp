// The debugger's side of the emulated Cortex-M3: halting, stepping and
// breakpoints, served through the GDB server.
#include "sim/cm3/cpu_impl.h"

namespace sim::cm3 {

// The CPU is halted: virtual time stands still while the debugger looks.
void CpuImpl::serveDebugger() {
  run::holdWallClock();
  for (;;) {
    const gdb::Resume r = gdb_->serveHalted(*this, haltSignal_);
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
  run::resumeWallClock();
  lastBlock_ = ~0u;
  ++epoch_;
}

void CpuImpl::breakpointChanged(std::uint32_t address, bool inserted) {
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

void CpuImpl::onBreakpoint(uc_engine*, std::uint64_t address, std::uint32_t,
                           void* user) {
  CpuImpl* self = static_cast<CpuImpl*>(user);
  if (self->stepping_ || !self->gdb_ || self->stop_ != Stop::None) return;
  if (self->gdb_->isBreakpoint(static_cast<std::uint32_t>(address))) {
    self->haltForDebugger(kSigTrap);
  }
}

// Asks the debugger's connection about Ctrl-C at most every 20 ms of
// wall time.
void CpuImpl::pollDebugger() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::int64_t ms = ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
  if (ms - lastDebuggerPollMs_ < 20) return;
  lastDebuggerPollMs_ = ms;
  if (gdb_->interruptRequested()) haltForDebugger(kSigInt);
}

}  // namespace sim::cm3
