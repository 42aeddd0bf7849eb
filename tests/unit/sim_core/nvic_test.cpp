// The exception state model: which exception is taken at a given execution
// priority, level lines, and the NVIC and SCB registers as the firmware
// sees them (the register views, as the bus hands them accesses).
#include "sim/models/nvic.h"

#include <gtest/gtest.h>

#include <cctype>
#include <initializer_list>
#include <string>

#include "sim/core/board.h"
#include "sim/core/scheduler.h"

namespace {

using sim::nvic;

constexpr int kPendSV = 14;
constexpr int kSysTick = 15;
constexpr int ext(int irq) { return 16 + irq; }

class NvicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::installBoard();
    sim::powerOn();
  }
};

struct Priority {
  int exception;
  int value;
};

struct TakeCase {
  const char* what;
  std::initializer_list<Priority> priorities;
  std::initializer_list<int> pending;
  std::initializer_list<int> enabledIrqs;
  int boundary;
  int expected;
};

TEST_F(NvicTest, NextToTakeIsTheMostUrgentThatBeatsTheBoundary) {
  const TakeCase cases[] = {
      {"nothing pending", {}, {}, {}, 256, 0},
      {"disabled interrupt waits", {}, {ext(5)}, {}, 256, 0},
      {"enabled interrupt", {}, {ext(5)}, {5}, 256, ext(5)},
      {"lower value wins",
       {{ext(5), 0x40}, {ext(6), 0x20}},
       {ext(5), ext(6)},
       {5, 6},
       256,
       ext(6)},
      {"tie: lower number wins",
       {{ext(7), 0x20}, {ext(6), 0x20}},
       {ext(7), ext(6)},
       {6, 7},
       256,
       ext(6)},
      {"PendSV before SysTick at equal priority",
       {{kPendSV, 0xF8}, {kSysTick, 0xF8}},
       {kSysTick, kPendSV},
       {},
       256,
       kPendSV},
      {"system exception before interrupt at equal priority",
       {{kSysTick, 0x80}, {ext(0), 0x80}},
       {ext(0), kSysTick},
       {0},
       256,
       kSysTick},
      {"boundary is strict", {{ext(5), 0x40}}, {ext(5)}, {5}, 0x40, 0},
      {"under the boundary", {{ext(5), 0x38}}, {ext(5)}, {5}, 0x40, ext(5)},
      {"most urgent held back holds all",
       {{ext(5), 0x40}, {ext(6), 0x80}},
       {ext(5), ext(6)},
       {5, 6},
       0x40,
       0},
      {"HardFault beats priority 0", {}, {ext(2), 3}, {2}, 0, 3},
      {"interrupt 34 in the second word",
       {{ext(34), 0x10}},
       {ext(34)},
       {34},
       256,
       ext(34)},
  };
  for (const TakeCase& c : cases) {
    sim::powerOn();
    for (const Priority& p : c.priorities) {
      nvic().setPriority(p.exception, static_cast<std::uint8_t>(p.value));
    }
    for (int irq : c.enabledIrqs) {
      nvic().writeNvic(4 * static_cast<std::uint32_t>(irq / 32),
                       1u << (irq % 32), 4);
    }
    for (int e : c.pending) nvic().setPending(e);
    EXPECT_EQ(nvic().nextToTake(c.boundary), c.expected) << c.what;
  }
}

TEST_F(NvicTest, ActivePriorityIsTheMostUrgentActive) {
  EXPECT_EQ(nvic().activePriority(), 256);
  nvic().setPriority(ext(3), 0x80);
  nvic().setPriority(kSysTick, 0x20);
  nvic().setPending(ext(3));
  nvic().acknowledge(ext(3));
  EXPECT_FALSE(nvic().isPending(ext(3)));
  EXPECT_EQ(nvic().activePriority(), 0x80);
  nvic().setPending(kSysTick);
  nvic().acknowledge(kSysTick);
  EXPECT_EQ(nvic().activePriority(), 0x20);
  nvic().complete(kSysTick);
  EXPECT_EQ(nvic().activePriority(), 0x80);
  nvic().complete(ext(3));
  EXPECT_EQ(nvic().activePriority(), 256);
}

TEST_F(NvicTest, LevelLinePendsAgainAfterReturnAPulseDoesNot) {
  sim::setIrqLine(5, true);
  nvic().acknowledge(ext(5));
  nvic().complete(ext(5));
  EXPECT_TRUE(nvic().isPending(ext(5)));  // still high
  nvic().acknowledge(ext(5));
  sim::setIrqLine(5, false);
  nvic().complete(ext(5));
  EXPECT_FALSE(nvic().isPending(ext(5)));

  sim::pulseIrq(6);
  nvic().acknowledge(ext(6));
  nvic().complete(ext(6));
  EXPECT_FALSE(nvic().isPending(ext(6)));
}

TEST_F(NvicTest, RegistersAsTheFirmwareSeesThem) {
  // Set-enable and clear-enable, on both words.
  nvic().writeNvic(0x000, (1u << 5) | (1u << 8), 4);
  nvic().writeNvic(0x004, 1u << 1, 4);  // interrupt 33
  nvic().writeNvic(0x080, 1u << 8, 4);
  EXPECT_EQ(nvic().readNvic(0x000, 4), 1u << 5);
  EXPECT_EQ(nvic().readNvic(0x084, 4), 1u << 1);
  EXPECT_TRUE(nvic().isEnabled(ext(33)));
  EXPECT_FALSE(nvic().isEnabled(ext(8)));
  EXPECT_TRUE(nvic().isEnabled(kPendSV));
  // Set-pending, clear-pending, the software trigger register, active.
  nvic().writeNvic(0x100, 1u << 9, 4);
  EXPECT_TRUE(nvic().isPending(ext(9)));
  nvic().writeNvic(0x180, 1u << 9, 4);
  EXPECT_FALSE(nvic().isPending(ext(9)));
  nvic().writeNvic(0xE00, 12, 4);
  EXPECT_EQ(nvic().readNvic(0x100, 4), 1u << 12);
  nvic().acknowledge(ext(12));
  EXPECT_EQ(nvic().readNvic(0x200, 4), 1u << 12);
  nvic().complete(ext(12));
  // Priority bytes: five bits implemented, byte and word access.
  nvic().writeNvic(0x300 + 5, 0xFF, 1);
  nvic().writeNvic(0x300 + 32, 0x11223344, 4);
  EXPECT_EQ(nvic().priority(ext(5)), 0xF8);
  EXPECT_EQ(nvic().priority(ext(32)), 0x40);
  EXPECT_EQ(nvic().priority(ext(33)), 0x30);
  EXPECT_EQ(nvic().priority(ext(34)), 0x20);  // no interrupt 35
  EXPECT_EQ(nvic().readNvic(0x300 + 32, 4), 0x00203040u);
  // SHPR3: PendSV and SysTick.
  nvic().writeScb(0x20, 0xE0F00000u, 4);
  EXPECT_EQ(nvic().priority(kPendSV), 0xF0);
  EXPECT_EQ(nvic().priority(kSysTick), 0xE0);
  EXPECT_EQ(nvic().priority(3), -1);
  // ICSR: set and clear PendSV; the pending and active vectors.
  nvic().writeScb(0x04, 1u << 28, 4);
  EXPECT_TRUE(nvic().isPending(kPendSV));
  EXPECT_EQ((nvic().readScb(0x04, 4) >> 12) & 0x1FF,
            static_cast<std::uint32_t>(kPendSV));
  nvic().writeScb(0x04, 1u << 27, 4);
  EXPECT_FALSE(nvic().isPending(kPendSV));
  nvic().setPending(kSysTick);
  nvic().acknowledge(kSysTick);
  EXPECT_EQ(nvic().readScb(0x04, 4) & 0x1FF,
            static_cast<std::uint32_t>(kSysTick));
  EXPECT_EQ(nvic().readScb(0x24, 4) & (1u << 11), 1u << 11);
  // VTOR.
  nvic().writeScb(0x08, 0x10000080u, 4);
  EXPECT_EQ(nvic().vectorTableOffset(), 0x10000080u);
}

// By chip address (what the emulated CPU sends over the bus): the SCB lies
// inside the span of the NVIC's block, and each register reaches its own.
TEST_F(NvicTest, ChipAddressesReachTheNvicTheScbAndStir) {
  // Nothing here is taken: no interrupt is enabled, PendSV is left alone.
  sim::busWrite(0xE000ED08, 0x10000080u, 4);  // VTOR
  EXPECT_EQ(nvic().vectorTableOffset(), 0x10000080u);
  EXPECT_EQ(sim::busRead(0xE000ED08, 4), 0x10000080u);
  sim::busWrite(0xE000ED20, 0xE0F00000u, 4);  // SHPR3
  EXPECT_EQ(nvic().priority(kSysTick), 0xE0);
  sim::busWrite(0xE000EF00, 7, 4);  // STIR: interrupt 7
  EXPECT_TRUE(nvic().isPending(ext(7)));
  EXPECT_EQ(sim::busRead(0xE000E200, 4), 1u << 7);  // ISPR0
  sim::busWrite(0xE000E280, 1u << 7, 4);            // ICPR0
  EXPECT_FALSE(nvic().isPending(ext(7)));
}

TEST_F(NvicTest, PriorityGroupingLimitsPreemptionToTheGroupBits) {
  nvic().setPriority(ext(1), 0x80);
  nvic().setPriority(ext(2), 0xC0);
  nvic().writeNvic(0, (1u << 1) | (1u << 2), 4);
  // Without the key the write is ignored.
  nvic().writeScb(0x0C, 6u << 8, 4);
  EXPECT_EQ(nvic().readScb(0x0C, 4), 0xFA050000u);
  nvic().setPending(ext(2));
  nvic().acknowledge(ext(2));
  nvic().setPending(ext(1));
  EXPECT_EQ(nvic().nextToTake(nvic().activePriority()), ext(1));
  // PRIGROUP 6: one group bit, 0x80 and 0xC0 share a group.
  nvic().writeScb(0x0C, 0x05FA0000u | (6u << 8), 4);
  EXPECT_EQ(nvic().readScb(0x0C, 4), 0xFA050600u);
  EXPECT_EQ(nvic().nextToTake(nvic().activePriority()), 0);
}

TEST_F(NvicTest, PowerOnClearsTheState) {
  nvic().setPriority(kSysTick, 0x80);
  nvic().setPending(ext(4));
  nvic().acknowledge(ext(4));
  nvic().writeScb(0x08, 0x2000u, 4);
  sim::powerOn();
  EXPECT_EQ(nvic().priority(kSysTick), 0);
  EXPECT_FALSE(nvic().isActive(ext(4)));
  EXPECT_EQ(nvic().activePriority(), 256);
  EXPECT_EQ(nvic().vectorTableOffset(), 0u);
}

// The execution priority both CPUs take exceptions by: the masks and the
// active exceptions, BASEPRI compared by its group priority.
struct ExecutionCase {
  const char* what;
  std::uint32_t priGroup;
  std::uint32_t basepri;
  bool primask;
  bool faultmask;
  int irqPriority;  // external interrupt 0, pending and enabled
  bool taken;
};

class NvicExecutionTest : public ::testing::TestWithParam<ExecutionCase> {
 protected:
  void SetUp() override {
    sim::installBoard();
    sim::powerOn();
  }
};

TEST_P(NvicExecutionTest, TakesTheInterruptOnlyAboveTheMasks) {
  const ExecutionCase& c = GetParam();
  nvic().writeScb(0x0C, 0x05FA0000u | (c.priGroup << 8), 4);
  nvic().setPriority(ext(0), static_cast<std::uint8_t>(c.irqPriority));
  nvic().writeNvic(0x000, 1u, 4);  // ISER0: IRQ0
  nvic().setPending(ext(0));
  const int execution =
      nvic().executionPriority(c.basepri, c.primask, c.faultmask);
  EXPECT_EQ(nvic().nextToTake(execution) == ext(0), c.taken) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Masks, NvicExecutionTest,
    ::testing::Values(
        ExecutionCase{"nothing masked", 0, 0, false, false, 0x20, true},
        ExecutionCase{"BASEPRI above the interrupt", 0, 0x28, false, false,
                      0x20, true},
        ExecutionCase{"BASEPRI at the interrupt", 0, 0x20, false, false, 0x20,
                      false},
        // PRIGROUP 4: priority bits 7:5 are the group. 0x28 and 0x20 are in
        // one group (0x20), so BASEPRI 0x28 masks an interrupt at 0x20.
        ExecutionCase{"BASEPRI in the interrupt's group", 4, 0x28, false, false,
                      0x20, false},
        ExecutionCase{"BASEPRI in a less urgent group", 4, 0x48, false, false,
                      0x20, true},
        ExecutionCase{"BASEPRI's low bits ignored", 0, 0x07, false, false, 0x20,
                      true},
        ExecutionCase{"PRIMASK", 0, 0, true, false, 0x00, false},
        ExecutionCase{"FAULTMASK", 0, 0, false, true, 0x00, false}),
    [](const ::testing::TestParamInfo<ExecutionCase>& param) {
      std::string name = param.param.what;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

}  // namespace
