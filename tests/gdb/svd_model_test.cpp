// The register description the SVD file is printed from, against the
// board's models: every register it names is one the model at that address
// decodes (no reserved access reported), and every offset a model decodes
// is named (a register a model adds must be described).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "sim/core/board.h"
#include "sim/core/sim.h"
#include "sim/models/registers.h"
#include "sim/out/console.h"

namespace {

// What the board's log says while `accesses` run.
template <typename Accesses>
std::string logOf(Accesses accesses) {
  std::fflush(stderr);
  sim::flushLog();
  std::FILE* capture = std::tmpfile();
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(capture), STDERR_FILENO);
  accesses();
  sim::flushLog();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::rewind(capture);
  std::string text;
  char buf[512];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, capture)) > 0) text.append(buf, n);
  std::fclose(capture);
  return text;
}

// (block, offset) of the reserved accesses the log reports.
std::set<std::pair<std::string, std::uint32_t>> reserved(
    const std::string& log) {
  std::set<std::pair<std::string, std::uint32_t>> out;
  const std::regex line(
      R"((\w+): (?:read of|write to) reserved offset 0x([0-9a-f]+))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line);
       it != std::sregex_iterator(); ++it) {
    out.emplace((*it)[1], std::stoul((*it)[2], nullptr, 16));
  }
  return out;
}

struct NoBusClient : sim::BusClient {
  void unmapped(std::uint32_t address) override { missed.insert(address); }
  std::set<std::uint32_t> missed;
};

class RegisterDescription : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::installBoard();
    sim::powerOn();
    previous_ = sim::busClient();
    sim::setBusClient(&client_);
  }
  void TearDown() override { sim::setBusClient(previous_); }
  NoBusClient client_;
  sim::BusClient* previous_ = nullptr;
};

TEST_F(RegisterDescription, EveryRegisterIsOneTheModelDecodes) {
  std::size_t count = 0;
  const sim::PeripheralInfo* peripherals = sim::boardPeripherals(&count);
  ASSERT_GT(count, 0u);
  const std::string log = logOf([&] {
    for (std::size_t i = 0; i < count; ++i) {
      const sim::PeripheralInfo& p = peripherals[i];
      for (std::size_t r = 0; r < p.registerCount; ++r) {
        const sim::RegisterInfo& reg = p.registers[r];
        const std::uint32_t address = p.base + reg.offset;
        if (reg.access != sim::Access::WriteOnly) sim::busRead(address, 4);
        // Written with what it holds at reset: a write the model takes.
        if (reg.access != sim::Access::ReadOnly) {
          sim::busWrite(address, reg.resetValue, 4);
        }
      }
    }
  });
  EXPECT_TRUE(client_.missed.empty());
  EXPECT_TRUE(reserved(log).empty()) << log;
  for (std::size_t i = 0; i < count; ++i) {
    const sim::PeripheralInfo& p = peripherals[i];
    std::map<std::uint32_t, int> readers;
    for (std::size_t r = 0; r < p.registerCount; ++r) {
      const sim::RegisterInfo& reg = p.registers[r];
      EXPECT_LT(reg.offset, p.size) << p.name << "." << reg.name;
      EXPECT_EQ(reg.offset % 4, 0u) << p.name << "." << reg.name;
      if (reg.access != sim::Access::WriteOnly) ++readers[reg.offset];
      std::uint32_t used = 0;
      for (std::size_t f = 0; f < reg.fieldCount; ++f) {
        const sim::FieldInfo& field = reg.fields[f];
        ASSERT_GT(field.width, 0u);
        ASSERT_LE(field.lsb + field.width, 32u)
            << reg.name << "." << field.name;
        const std::uint32_t mask =
            (field.width == 32 ? ~0u : ((1u << field.width) - 1u)) << field.lsb;
        EXPECT_EQ(used & mask, 0u) << reg.name << "." << field.name;
        used |= mask;
        // A field is no more accessible than its register.
        if (reg.access == sim::Access::ReadOnly) {
          EXPECT_EQ(field.access, sim::Access::ReadOnly) << field.name;
        }
      }
    }
  }
}

// A model decodes only what its block's description lists: every other
// word offset of the block is refused (read as 0, reported once), so no
// register can work without being described.
TEST_F(RegisterDescription, EveryOffsetAModelDecodesIsDescribed) {
  std::size_t count = 0;
  const sim::PeripheralInfo* peripherals = sim::boardPeripherals(&count);
  for (std::size_t i = 0; i < count; ++i) {
    const sim::PeripheralInfo& p = peripherals[i];
    std::set<std::uint32_t> described;
    for (std::size_t r = 0; r < p.registerCount; ++r) {
      described.insert(p.registers[r].offset);
    }
    const std::string log = logOf([&] {
      for (std::uint32_t offset = 0; offset < p.size; offset += 4) {
        if (described.count(offset) == 0) sim::busRead(p.base + offset, 4);
      }
    });
    const auto refused = reserved(log);
    for (std::uint32_t offset = 0; offset < p.size; offset += 4) {
      if (described.count(offset) != 0) continue;
      EXPECT_EQ(refused.count({p.name, offset}), 1u)
          << p.name << " decodes offset 0x" << std::hex << offset
          << " yet the description has no register there";
    }
  }
}

}  // namespace
