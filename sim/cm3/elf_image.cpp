#include "sim/cm3/elf_image.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/run/input_file.h"

namespace sim::cm3 {
namespace {

// No image for a chip with 512 KB of flash comes near this; a larger file
// is refused rather than read.
constexpr std::size_t kMaxFileBytes = std::size_t{64} * 1024 * 1024;

constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint16_t kEmArm = 40;
constexpr unsigned kSttFunc = 2;

std::uint16_t u16(const std::vector<std::uint8_t>& f, std::size_t at) {
  return static_cast<std::uint16_t>(f[at] | (f[at + 1] << 8));
}
std::uint32_t u32(const std::vector<std::uint8_t>& f, std::size_t at) {
  return static_cast<std::uint32_t>(f[at]) |
         (static_cast<std::uint32_t>(f[at + 1]) << 8) |
         (static_cast<std::uint32_t>(f[at + 2]) << 16) |
         (static_cast<std::uint32_t>(f[at + 3]) << 24);
}
bool inside(const std::vector<std::uint8_t>& f, std::uint64_t at,
            std::uint64_t n) {
  return at <= f.size() && n <= f.size() - at;
}

}  // namespace

bool ElfImage::load(const std::string& path, std::string* error) {
  // Only a regular file: a directory, a FIFO or /dev/zero is refused
  // before anything is read (and a FIFO without a writer before waiting).
  std::string reason;
  const int fd = openInput(path, InputKind::File, &reason);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + reason;
    return false;
  }
  std::FILE* in = ::fdopen(fd, "rb");
  if (in == nullptr) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  std::vector<std::uint8_t> file;
  std::uint8_t chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    if (file.size() + n > kMaxFileBytes) {
      std::fclose(in);
      *error = path + ": larger than any image for this chip";
      return false;
    }
    file.insert(file.end(), chunk, chunk + n);
  }
  const bool failed = std::ferror(in) != 0;
  const int readError = errno;
  std::fclose(in);
  if (failed) {
    *error = "cannot read " + path + ": " + std::strerror(readError);
    return false;
  }
  if (!parse(file, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool ElfImage::parse(const std::vector<std::uint8_t>& f, std::string* error) {
  segments_.clear();
  symbols_.clear();
  if (!inside(f, 0, 52) || std::memcmp(f.data(),
                                       "\x7f"
                                       "ELF",
                                       4) != 0) {
    *error = "not an ELF file";
    return false;
  }
  if (f[4] != 1 || f[5] != 1 || u16(f, 18) != kEmArm) {
    *error = "not a 32-bit little-endian ARM ELF file";
    return false;
  }
  entry_ = u32(f, 24);
  const std::uint32_t phoff = u32(f, 28);
  const std::uint32_t shoff = u32(f, 32);
  const std::uint16_t phentsize = u16(f, 42);
  const std::uint16_t phnum = u16(f, 44);
  const std::uint16_t shentsize = u16(f, 46);
  const std::uint16_t shnum = u16(f, 48);
  if (phnum == 0 || phentsize < 32 ||
      !inside(f, phoff, static_cast<std::uint64_t>(phentsize) * phnum)) {
    *error = "no program headers";
    return false;
  }
  for (unsigned i = 0; i < phnum; ++i) {
    const std::size_t ph = phoff + static_cast<std::size_t>(i) * phentsize;
    if (u32(f, ph) != kPtLoad) continue;
    const std::uint32_t offset = u32(f, ph + 4);
    const std::uint32_t paddr = u32(f, ph + 12);
    const std::uint32_t filesz = u32(f, ph + 16);
    if (filesz == 0) continue;
    if (!inside(f, offset, filesz)) {
      *error = "a segment lies outside the file";
      return false;
    }
    ElfSegment seg;
    seg.address = paddr;
    seg.bytes.assign(f.begin() + offset, f.begin() + offset + filesz);
    segments_.push_back(std::move(seg));
  }
  if (shnum == 0 || shentsize < 40 ||
      !inside(f, shoff, static_cast<std::uint64_t>(shentsize) * shnum)) {
    return true;  // stripped: no symbols
  }
  for (unsigned i = 0; i < shnum; ++i) {
    const std::size_t sh = shoff + static_cast<std::size_t>(i) * shentsize;
    if (u32(f, sh + 4) != kShtSymtab) continue;
    const std::uint32_t offset = u32(f, sh + 16);
    const std::uint32_t size = u32(f, sh + 20);
    const std::uint32_t link = u32(f, sh + 24);
    if (link >= shnum || !inside(f, offset, size)) {
      *error = "a symbol table lies outside the file";
      return false;
    }
    const std::size_t strSh =
        shoff + static_cast<std::size_t>(link) * shentsize;
    const std::uint32_t strOff = u32(f, strSh + 16);
    const std::uint32_t strSize = u32(f, strSh + 20);
    if (!inside(f, strOff, strSize)) {
      *error = "a string table lies outside the file";
      return false;
    }
    for (std::uint32_t at = 0; at + 16 <= size; at += 16) {
      const std::size_t s = offset + at;
      const std::uint32_t nameAt = u32(f, s);
      if (nameAt >= strSize) continue;
      const char* name = reinterpret_cast<const char*>(&f[strOff + nameAt]);
      const std::size_t len = strnlen(name, strSize - nameAt);
      if (len == 0 || len == strSize - nameAt) continue;
      ElfSymbol sym;
      sym.name.assign(name, len);
      sym.value = u32(f, s + 4);
      sym.size = u32(f, s + 8);
      sym.function = (f[s + 12] & 0xF) == kSttFunc;
      if (sym.function) sym.value &= ~1u;  // the Thumb bit
      symbols_.push_back(std::move(sym));
    }
  }
  return true;
}

const ElfSymbol* ElfImage::find(const std::string& name) const {
  for (const auto& s : symbols_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const ElfSymbol* ElfImage::findFunctionContaining(
    const std::string& fragment) const {
  for (const auto& s : symbols_) {
    if (s.function && s.name.find(fragment) != std::string::npos) return &s;
  }
  return nullptr;
}

const ElfSymbol* ElfImage::symbolAt(std::uint32_t address) const {
  for (const auto& s : symbols_) {
    if (s.size != 0 && address >= s.value && address - s.value < s.size) {
      return &s;
    }
  }
  return nullptr;
}

}  // namespace sim::cm3
