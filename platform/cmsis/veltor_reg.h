/* How firmware reaches chip registers. On the chip a register is plain
 * volatile memory at its documented address. In the simulator a register is
 * a small object whose reads and writes reach the simulated peripheral, side
 * effects included; the same driver source serves both. */
#ifndef VELTOR_REG_H
#define VELTOR_REG_H

#include <stdint.h>

#if defined(VELTOR_HOST)

#include <type_traits>

extern "C" uint32_t sim_reg_read(const void* reg, unsigned size);
extern "C" void sim_reg_write(const void* reg, uint32_t value, unsigned size);

namespace veltor {

// Read-write registers (__IO) are plain HostReg objects. Read-only ones (__I)
// are const, so assigning to one does not compile. Write-only ones (__O) are
// volatile: only the volatile assignment accepts them, so reading one does
// not compile either. The chip ignores such accesses; the host build refuses
// them. Blocks holding const registers are defined with `{}`.
template <typename T>
class HostReg {
 public:
  HostReg() = default;
  HostReg(const HostReg&) = delete;
  HostReg& operator=(const HostReg&) = delete;

  operator T() const { return static_cast<T>(sim_reg_read(this, sizeof(T))); }
  HostReg& operator=(T v) {
    sim_reg_write(this, static_cast<uint32_t>(v), sizeof(T));
    return *this;
  }
  void operator=(T v) volatile {
    sim_reg_write(const_cast<const HostReg*>(this), static_cast<uint32_t>(v),
                  sizeof(T));
  }
  HostReg& operator|=(T v) { return *this = static_cast<T>(T(*this) | v); }
  HostReg& operator&=(T v) { return *this = static_cast<T>(T(*this) & v); }
  HostReg& operator^=(T v) { return *this = static_cast<T>(T(*this) ^ v); }
  HostReg& operator+=(T v) { return *this = static_cast<T>(T(*this) + v); }

 private:
  T storage_;  // never read: keeps the layout of the chip's register block
};

static_assert(sizeof(HostReg<uint32_t>) == 4, "register layout");
static_assert(sizeof(HostReg<uint8_t>) == 1, "register layout");

}  // namespace veltor

typedef veltor::HostReg<uint32_t> reg32_t;
typedef veltor::HostReg<uint8_t> reg8_t;
#define __I const
#define __O volatile
#define __IO

#else

typedef uint32_t reg32_t;
typedef uint8_t reg8_t;
#define __I volatile const
#define __O volatile
#define __IO volatile

#endif

#endif
