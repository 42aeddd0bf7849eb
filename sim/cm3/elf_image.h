// An ELF image for the LPC1768 memory map: its loadable segments and its
// symbol table.
#ifndef VELTOR_SIM_CM3_ELF_IMAGE_H
#define VELTOR_SIM_CM3_ELF_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace sim::cm3 {

struct ElfSegment {
  std::uint32_t address = 0;  // where the bytes are placed (load address)
  std::vector<std::uint8_t> bytes;
};

struct ElfSymbol {
  std::string name;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  bool function = false;
};

class ElfImage {
 public:
  // Reads a 32-bit little-endian ARM executable. False, with the reason in
  // *error, for anything else or a file whose tables point outside it.
  bool load(const std::string& path, std::string* error);
  // The same from bytes in memory.
  bool parse(const std::vector<std::uint8_t>& file, std::string* error);

  const std::vector<ElfSegment>& segments() const { return segments_; }
  std::uint32_t entry() const { return entry_; }
  // The symbol of that exact name, or null.
  const ElfSymbol* find(const std::string& name) const;
  // The first function whose name contains `fragment` (a mangled local
  // name), or null.
  const ElfSymbol* findFunctionContaining(const std::string& fragment) const;
  // The function or object whose range holds `address`, or null.
  const ElfSymbol* symbolAt(std::uint32_t address) const;
  // False for an image without a symbol table (stripped).
  bool hasSymbols() const { return !symbols_.empty(); }

 private:
  std::vector<ElfSegment> segments_;
  std::vector<ElfSymbol> symbols_;
  std::uint32_t entry_ = 0;
};

}  // namespace sim::cm3

#endif
