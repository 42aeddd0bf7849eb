/* Semihosting without a debugger.
 *
 * A semihosting request is the instruction BKPT 0xAB. With no debugger
 * attached (halting debug off, debug monitor off) the breakpoint cannot be
 * taken and escalates to a HardFault. This handler recognises that case --
 * a debug event (HFSR.DEBUGEVT), or a forced HardFault with no configurable
 * fault recorded, whose return address holds BKPT 0xAB -- and completes the
 * request as failed: r0 = -1, execution resumes after the breakpoint. Every
 * other HardFault stops the firmware in an endless loop, as before. */
#include <stdint.h>

#include "cr_startup_lpc17.h"

namespace {

volatile uint32_t& SCB_CFSR =
    *reinterpret_cast<volatile uint32_t*>(0xE000ED28UL);
volatile uint32_t& SCB_HFSR =
    *reinterpret_cast<volatile uint32_t*>(0xE000ED2CUL);
volatile uint32_t& SCB_DFSR =
    *reinterpret_cast<volatile uint32_t*>(0xE000ED30UL);

constexpr uint32_t kHfsrDebugEvent = 1UL << 31;
constexpr uint32_t kHfsrForced = 1UL << 30;
constexpr uint32_t kDfsrBreakpoint = 1UL << 1;
constexpr uint16_t kSemihostingBreakpoint = 0xBEAB;  // BKPT 0xAB, Thumb

// Words of the frame the processor stacked on exception entry.
constexpr int kFrameR0 = 0;
constexpr int kFramePC = 6;

}  // namespace

extern "C" {

// Called with the stacked frame of the faulting code; returning from it
// returns from the exception (lr still holds EXC_RETURN).
__attribute__((used)) void vSemihostingHardFault(uint32_t* frame) {
  uint32_t hfsr = SCB_HFSR;
  bool debugEvent = (hfsr & kHfsrDebugEvent) != 0;
  bool escalated = (hfsr & kHfsrForced) != 0 && SCB_CFSR == 0;
  if (debugEvent || escalated) {
    uint32_t pc = frame[kFramePC];
    if ((pc & 1U) == 0 && *reinterpret_cast<const volatile uint16_t*>(pc) ==
                              kSemihostingBreakpoint) {
      SCB_HFSR = kHfsrDebugEvent | kHfsrForced;  // write one to clear
      SCB_DFSR = kDfsrBreakpoint;
      frame[kFrameR0] = static_cast<uint32_t>(-1);
      frame[kFramePC] = pc + 2;
      return;
    }
  }
  for (;;) {
  }
}

// The stacked frame lies on the process stack when a task faulted and on
// the main stack when a handler or the start-up code did (EXC_RETURN bit 2).
__attribute__((naked)) void HardFault_Handler(void) {
  __asm volatile(
      "tst lr, #4\n"
      "ite eq\n"
      "mrseq r0, msp\n"
      "mrsne r0, psp\n"
      "b vSemihostingHardFault\n");
}

}  // extern "C"
