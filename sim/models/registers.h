// The registers of the peripheral blocks the board models, as a debugger's
// register view shows them: each block's base, each register's name, offset
// and access, and the fields a model gives a meaning to. Offsets are the
// models' own constants (the ones their read and write decoding switches
// on), and a model takes an access only at an offset its block lists here
// (DescribedRegisters), so the description is the models' own decoding;
// sim/models/svd.cpp prints it as a CMSIS-SVD file.
#ifndef VELTOR_SIM_MODELS_REGISTERS_H
#define VELTOR_SIM_MODELS_REGISTERS_H

#include <cstddef>
#include <cstdint>

namespace sim {

enum class Access { ReadOnly, WriteOnly, ReadWrite };

struct FieldInfo {
  const char* name;
  unsigned lsb;
  unsigned width;
  Access access;
  const char* description;
};

struct RegisterInfo {
  const char* name;
  std::uint32_t offset;
  Access access;
  std::uint32_t resetValue;
  const char* description;
  const FieldInfo* fields = nullptr;
  std::size_t fieldCount = 0;
  // Another register at the same offset (read and write sides of one
  // address, or a register the DLAB bit swaps in); null when none.
  const char* alternateOf = nullptr;
};

struct PeripheralInfo {
  const char* name;
  std::uint32_t base;
  std::uint32_t size;  // the address block the board maps to the model
  const char* description;
  const RegisterInfo* registers;
  std::size_t registerCount;
};

// Every peripheral block the board models, in address order.
const PeripheralInfo* boardPeripherals(std::size_t* n);

// The block the board models under `name` ("UART0"); null for any other.
const PeripheralInfo* boardPeripheral(const char* name);

// The registers the board's block `block` lists. A model decodes exactly
// the offsets its block's description lists, so the entry that makes a
// model decode a register is the one that describes it.
class DescribedRegisters {
 public:
  explicit DescribedRegisters(const char* block);
  // Whether a register sits at the word offset `word`.
  bool has(std::uint32_t word) const;

 private:
  const PeripheralInfo* block_;
};

}  // namespace sim

#endif  // VELTOR_SIM_MODELS_REGISTERS_H
