// Calls into the image made by the simulator (a post to a kernel queue,
// as a debugger makes a call), and the firmware's globals by ELF symbol.
#include "sim/cm3/cpu_impl.h"

namespace sim::cm3 {

// Posts bytes[taken..] one call at a time until the queue refuses one.
bool CpuImpl::postFrom(std::uint32_t handle,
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

// ---- Calls into the image ------------------------------------------------

bool CpuImpl::postToQueue(std::uint32_t handle, std::uint8_t byte,
                          std::function<void(bool)> done) {
  if (call_.state != Call::None || postFunction_ == 0) return false;
  call_.state = Call::Wanted;
  call_.handle = handle;
  call_.byte = byte;
  call_.done = std::move(done);
  return true;
}

// Starts the wanted call at the boundary of the block at `address` when
// the core is in thread mode, unmasked and outside an IT block.
bool CpuImpl::startCall(std::uint32_t address) {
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
void CpuImpl::finishCall() {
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

// ---- The firmware's globals by symbol --------------------------------------

bool CpuImpl::View::range(const char* symbol, std::size_t offset, std::size_t n,
                          std::uint32_t* address) {
  const ElfSymbol* s = cpu->elf_.find(symbol);
  if (s == nullptr || s->function || offset > s->size || n > s->size - offset) {
    return false;
  }
  // Only RAM is read or written for the simulator. An object elsewhere (a
  // peripheral block, flash, nothing) is refused, once with a message:
  // reached through the bus, an access could fault the firmware.
  if (cpu->ramPointer(s->value, s->size) == nullptr) {
    if (std::find(refused.begin(), refused.end(), s->name) == refused.end()) {
      refused.push_back(s->name);
      logf(
          "the image's %s (0x%08x, %u bytes) is not in RAM: the simulator "
          "does not use it",
          s->name.c_str(), s->value, s->size);
    }
    return false;
  }
  *address = s->value + static_cast<std::uint32_t>(offset);
  return true;
}

void CpuImpl::warnWithoutSymbols() {
  if (elf_.hasSymbols()) return;
  static const char* const kLost[] = {
      "a trajectory program (--program) cannot be loaded (no ptj_program)",
      "input to the PC link in development mode is dropped (no queue "
      "symbols, no xQueueGenericSendFromISR)",
      "the waveforms' current_line and setpoint stay flat (no stt_line, no "
      "ptj_program)",
      "idle time is run instruction by instruction (no idleTaskBody to "
      "skip)",
  };
  for (const char* lost : kLost) {
    logf("the image has no symbol table: %s", lost);
  }
}

}  // namespace sim::cm3
