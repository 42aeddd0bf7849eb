// The system control space (0xE000E000): the NVIC's and the SCB's
// registers as the exception state model's views, SysTick on the bus, and
// the fault status registers, which are the CPU's own.
#include "sim/cm3/cpu_impl.h"

namespace sim::cm3 {

// The NVIC's and the SCB's registers are the exception state model's
// register views; SysTick is a model on the bus.
std::uint32_t CpuImpl::systemRead(std::uint32_t offset, unsigned size) {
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
    case 0xD34:
      v = mmfar_;  // no MPU: never valid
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

void CpuImpl::systemWrite(std::uint32_t offset, std::uint32_t value,
                          unsigned size) {
  ++epoch_;
  if (!faultStatus(offset)) {
    if (offset >= 0x010 && offset < 0x020) {
      peripheralWrite(kScsBase + offset, value, size);
    } else if (offset >= 0xD00 && offset < 0xD40) {
      syncBoard();
      nvic().writeScb(offset - 0xD00, value, size);
      if (offset == 0xD14) updateTraps();  // CCR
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

}  // namespace sim::cm3
