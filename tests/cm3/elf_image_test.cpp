// Reading an image file: a well-formed ELF gives its segments and symbols;
// a damaged one is refused with a reason and nothing read past its end.
#include "sim/cm3/elf_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

void put16(std::vector<std::uint8_t>& f, std::size_t at, std::uint16_t v) {
  f[at] = static_cast<std::uint8_t>(v);
  f[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A small image: one loadable segment of 8 bytes at 0x00000000, a symbol
// table with a function `reset` (Thumb bit set) and an object `counter`.
std::vector<std::uint8_t> smallImage() {
  std::vector<std::uint8_t> f(0x200, 0);
  std::memcpy(f.data(),
              "\x7f"
              "ELF",
              4);
  f[4] = 1;          // 32-bit
  f[5] = 1;          // little-endian
  put16(f, 18, 40);  // ARM
  put32(f, 24, 0x101);
  put32(f, 28, 0x34);   // program headers
  put32(f, 32, 0x100);  // section headers
  put16(f, 42, 32);
  put16(f, 44, 1);
  put16(f, 46, 40);
  put16(f, 48, 3);
  // PT_LOAD: offset 0x80, paddr 0, 8 bytes.
  put32(f, 0x34, 1);
  put32(f, 0x34 + 4, 0x80);
  put32(f, 0x34 + 12, 0);
  put32(f, 0x34 + 16, 8);
  for (int i = 0; i < 8; ++i) f[0x80 + i] = static_cast<std::uint8_t>(i + 1);
  // Strings at 0x90, symbols at 0xA0 (the null symbol, then two).
  const char strings[] = "\0reset\0counter";
  std::memcpy(&f[0x90], strings, sizeof strings);
  put32(f, 0xB0, 1);  // reset
  put32(f, 0xB0 + 4, 0x101);
  put32(f, 0xB0 + 8, 0x20);
  f[0xB0 + 12] = 0x12;  // global function
  put32(f, 0xC0, 7);    // counter
  put32(f, 0xC0 + 4, 0x10000000);
  put32(f, 0xC0 + 8, 4);
  f[0xC0 + 12] = 0x11;  // global object
  // Section 1: the symbol table, linked to section 2, the strings.
  put32(f, 0x100 + 40 + 4, 2);
  put32(f, 0x100 + 40 + 16, 0xA0);
  put32(f, 0x100 + 40 + 20, 0x30);
  put32(f, 0x100 + 40 + 24, 2);
  put32(f, 0x100 + 80 + 4, 3);
  put32(f, 0x100 + 80 + 16, 0x90);
  put32(f, 0x100 + 80 + 20, sizeof strings);
  return f;
}

TEST(ElfImage, ReadsSegmentsAndSymbols) {
  sim::cm3::ElfImage image;
  std::string error;
  ASSERT_TRUE(image.parse(smallImage(), &error)) << error;
  ASSERT_EQ(image.segments().size(), 1u);
  EXPECT_EQ(image.segments()[0].address, 0u);
  EXPECT_EQ(image.segments()[0].bytes,
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  const sim::cm3::ElfSymbol* reset = image.find("reset");
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->value, 0x100u);  // without the Thumb bit
  EXPECT_TRUE(reset->function);
  ASSERT_NE(image.find("counter"), nullptr);
  EXPECT_EQ(image.symbolAt(0x10000003)->name, "counter");
  EXPECT_EQ(image.symbolAt(0x10000004), nullptr);
  EXPECT_EQ(image.findFunctionContaining("ese")->name, "reset");
}

TEST(ElfImage, RefusesDamagedFiles) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"empty", [](std::vector<std::uint8_t>& f) { f.clear(); }},
      {"cut inside the header",
       [](std::vector<std::uint8_t>& f) { f.resize(40); }},
      {"wrong magic", [](std::vector<std::uint8_t>& f) { f[1] = 'X'; }},
      {"64-bit", [](std::vector<std::uint8_t>& f) { f[4] = 2; }},
      {"not ARM", [](std::vector<std::uint8_t>& f) { put16(f, 18, 62); }},
      {"program headers past the end",
       [](std::vector<std::uint8_t>& f) { put32(f, 28, 0xFFFFFFF0); }},
      {"segment past the end",
       [](std::vector<std::uint8_t>& f) { put32(f, 0x34 + 16, 0x10000); }},
      {"segment offset wraps",
       [](std::vector<std::uint8_t>& f) { put32(f, 0x34 + 4, 0xFFFFFFFC); }},
      {"symbols past the end",
       [](std::vector<std::uint8_t>& f) {
         put32(f, 0x100 + 40 + 20, 0x10000);
       }},
      {"strings past the end",
       [](std::vector<std::uint8_t>& f) { put32(f, 0x100 + 80 + 16, 0x1F8); }},
      {"string table link out of range",
       [](std::vector<std::uint8_t>& f) { put32(f, 0x100 + 40 + 24, 9); }},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> f = smallImage();
    c.damage(f);
    sim::cm3::ElfImage image;
    std::string error;
    EXPECT_FALSE(image.parse(f, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(ElfImage, NamesWithoutTerminatorAreSkipped) {
  std::vector<std::uint8_t> f = smallImage();
  // The string table ends inside "counter": that name has no end.
  put32(f, 0x100 + 80 + 20, 10);
  sim::cm3::ElfImage image;
  std::string error;
  ASSERT_TRUE(image.parse(f, &error)) << error;
  EXPECT_NE(image.find("reset"), nullptr);
  EXPECT_EQ(image.find("counter"), nullptr);
}

}  // namespace
