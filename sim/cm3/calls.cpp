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

}  // namespace sim::cm3
