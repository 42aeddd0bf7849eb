// The clock set-up (SystemInit, SystemClockUpdate) against the system control
// model: oscillator, PLL0 and PLL1 with their feed sequences and lock times.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "sim/models/sysctl.h"
#include "system_LPC17xx.h"

namespace board_test {
namespace {

using sim::SystemControl;

// SystemFrequency as the image starts with it, before any code has run.
const std::uint32_t kFrequencyAtStart = SystemFrequency;

TEST(SystemFrequency, StartsAtTheInternalOscillatorsFrequency) {
  EXPECT_EQ(kFrequencyAtStart, 4'000'000u);
}

class Clocks : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    SystemFrequency = 4'000'000;  // its value after reset
  }

  static void feedPll0() {
    LPC_SC->PLL0FEED = 0xAA;
    LPC_SC->PLL0FEED = 0x55;
  }
};

TEST_F(Clocks, SystemInitRunsTheCoreAt72MHzAndTheUpdateComputesIt) {
  SystemInit();
  EXPECT_EQ(SystemFrequency, 4'000'000u) << "SystemInit leaves it alone";

  EXPECT_EQ(sim::coreClockHz(), 72'000'000u);
  EXPECT_EQ(sim::peripheralClockHz(3), 18'000'000u);  // UART0
  EXPECT_EQ(sim::peripheralClockHz(6), 18'000'000u);  // PWM1
  EXPECT_EQ(sim::systemControl().usbClockHz(), 48'000'000u);
  // PLL0: M = 12, N = 1, enabled, connected, locked.
  EXPECT_EQ(rd(LPC_SC->PLL0STAT), 0x0700000Bu);
  // PLL1: M = 4, P = 2, enabled, connected, locked.
  EXPECT_EQ(rd(LPC_SC->PLL1STAT), 0x723u);
  EXPECT_EQ(rd(LPC_SC->PCONP), 0x042887DEu);
  EXPECT_EQ(rd(LPC_SC->FLASHCFG), 0x303Au);
  EXPECT_EQ(rd(LPC_SC->CLKOUTCFG), 0u);
  // It waited for the oscillator and for each PLL's lock.
  EXPECT_GE(sim::now(),
            SystemControl::kOscStartup + 2 * SystemControl::kPllLockTime);

  SystemClockUpdate();
  EXPECT_EQ(SystemFrequency, 72'000'000u);
  EXPECT_EQ(SystemFrequency, sim::coreClockHz());
}

// SystemClockUpdate over register settings made through the model.
struct ClockCase {
  const char* name;
  std::uint32_t clksrcsel;
  std::uint32_t cclkcfg;
  std::uint32_t pll0cfg;  // MSEL0 (M - 1) in 14:0, NSEL0 (N - 1) in 23:16
  std::uint32_t pll0con;  // 0 off, 1 enabled, 3 enabled and connected
  std::uint32_t expected;
};

class ClockUpdate : public Clocks,
                    public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockUpdate, ComputesTheCoreClockFromTheRegisters) {
  const ClockCase& c = GetParam();
  LPC_SC->SCS = 0x20;
  sim::runFor(SystemControl::kOscStartup);
  LPC_SC->CLKSRCSEL = c.clksrcsel;
  LPC_SC->CCLKCFG = c.cclkcfg;
  LPC_SC->PLL0CFG = c.pll0cfg;
  feedPll0();
  if (c.pll0con != 0) {
    LPC_SC->PLL0CON = 1;
    feedPll0();
    sim::runFor(SystemControl::kPllLockTime);
    LPC_SC->PLL0CON = c.pll0con;
    feedPll0();
  }
  SystemClockUpdate();
  EXPECT_EQ(SystemFrequency, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClockUpdate,
    ::testing::Values(
        ClockCase{"ResetValues", 0, 0, 0, 0, 4'000'000},
        ClockCase{"Pll0NotSetUp", 1, 3, 0x0B, 0, 3'000'000},
        ClockCase{"Pll0EnabledNotConnected", 1, 3, 0x0B, 1, 3'000'000},
        ClockCase{"Pll0Connected", 1, 3, 0x0B, 3, 72'000'000},
        ClockCase{"RtcOscillatorTakenAs32000Hz", 2, 0, 0, 0, 32'000},
        ClockCase{"RtcOscillatorThroughPll0", 2, 3, 4499, 3, 72'000'000},
        ClockCase{"ReservedSourceIsTheInternalOscillator", 3, 0, 0, 0,
                  4'000'000},
        ClockCase{"ReservedSourceThroughPll0", 3, 5, 35, 3, 48'000'000},
        // 2 x 25 / 3 truncates to 16 before the source is multiplied.
        ClockCase{"QuotientTruncatedFirst", 1, 3, (2u << 16) | 24u, 3,
                  48'000'000}),
    [](const ::testing::TestParamInfo<ClockCase>& param) {
      return std::string(param.param.name);
    });

TEST_F(Clocks, PllSettingsTakeEffectOnlyThroughAWholeFeedSequence) {
  LPC_SC->PLL0CFG = 0x0B;
  LPC_SC->PLL0CON = 1;
  EXPECT_EQ(rd(LPC_SC->PLL0STAT), 0u) << "no feed";

  LPC_SC->PLL0FEED = 0x55;
  LPC_SC->PLL0FEED = 0xAA;
  EXPECT_EQ(rd(LPC_SC->PLL0STAT), 0u) << "feed in the wrong order";

  LPC_SC->PLL0FEED = 0xAA;
  LPC_SC->CCLKCFG = 3;
  LPC_SC->PLL0FEED = 0x55;
  EXPECT_EQ(rd(LPC_SC->PLL0STAT), 0u) << "feed interrupted by another access";

  LPC_SC->PLL0FEED = 0xAA;
  LPC_SC->PLL0FEED = 0x56;
  LPC_SC->PLL0FEED = 0x55;
  EXPECT_EQ(rd(LPC_SC->PLL0STAT), 0u) << "wrong second value";

  LPC_SC->PLL1FEED = 0xAA;
  LPC_SC->PLL1FEED = 0x55;
  EXPECT_EQ(rd(LPC_SC->PLL0STAT), 0u) << "the other PLL's feed";

  feedPll0();
  EXPECT_EQ(rd(LPC_SC->PLL0STAT), 0x0100000Bu) << "configured and enabled";
  EXPECT_EQ(rd(LPC_SC->PLL0CON), 1u);
}

TEST_F(Clocks, PllLocksAfterItsLockTimeAndUnlocksWhenDisabled) {
  constexpr std::uint32_t kLock = 1u << 26;
  LPC_SC->PLL0CFG = 0x0B;
  feedPll0();
  LPC_SC->PLL0CON = 1;
  feedPll0();
  // (Each register access takes a few core clock cycles: 1 us at 4 MHz.)
  sim::runFor(SystemControl::kPllLockTime - us(10));
  EXPECT_EQ(rd(LPC_SC->PLL0STAT) & kLock, 0u);
  sim::runFor(us(20));
  EXPECT_EQ(rd(LPC_SC->PLL0STAT) & kLock, kLock);

  LPC_SC->PLL0CON = 0;
  feedPll0();
  EXPECT_EQ(rd(LPC_SC->PLL0STAT) & kLock, 0u);
}

TEST_F(Clocks, OscillatorReportsReadyAfterItsStartUpTime) {
  constexpr std::uint32_t kOscStat = 1u << 6;
  LPC_SC->SCS = 0x20;
  EXPECT_EQ(rd(LPC_SC->SCS), 0x20u);
  sim::runFor(SystemControl::kOscStartup - us(10));
  EXPECT_EQ(rd(LPC_SC->SCS) & kOscStat, 0u);
  sim::runFor(us(20));
  EXPECT_EQ(rd(LPC_SC->SCS), 0x20u | kOscStat);
}

TEST_F(Clocks, CoreClockFollowsConnectionOfPll0) {
  SystemInit();
  ASSERT_EQ(sim::coreClockHz(), 72'000'000u);
  LPC_SC->PLL0CON = 1;  // disconnect, stay enabled
  feedPll0();
  EXPECT_EQ(sim::coreClockHz(), 3'000'000u);
  LPC_SC->CCLKCFG = 0;
  EXPECT_EQ(sim::coreClockHz(), 12'000'000u);
}

TEST_F(Clocks, PeripheralClockSelectorsDivideTheCoreClock) {
  SystemInit();
  struct {
    std::uint32_t pclksel0;
    unsigned index;
    std::uint32_t hz;
  } const cases[] = {
      {0u << 12, 6, 18'000'000},  {1u << 12, 6, 72'000'000},
      {2u << 12, 6, 36'000'000},  {3u << 12, 6, 9'000'000},
      {3u << 26, 13, 12'000'000},  // CAN1: 3 divides by 6
      {1u << 6, 3, 72'000'000},   {1u << 6, 4, 18'000'000},
  };
  for (const auto& c : cases) {
    LPC_SC->PCLKSEL0 = c.pclksel0;
    EXPECT_EQ(sim::peripheralClockHz(c.index), c.hz)
        << "PCLKSEL0 " << std::hex << c.pclksel0 << " index " << c.index;
  }
}

TEST_F(Clocks, PowerOnBringsTheRegistersBackToReset) {
  SystemInit();
  sim::powerOn();
  EXPECT_EQ(rd(LPC_SC->PLL0STAT), 0u);
  EXPECT_EQ(rd(LPC_SC->PLL1STAT), 0u);
  EXPECT_EQ(rd(LPC_SC->SCS), 0u);
  EXPECT_EQ(rd(LPC_SC->CCLKCFG), 0u);
  EXPECT_EQ(rd(LPC_SC->CLKSRCSEL), 0u);
  EXPECT_EQ(rd(LPC_SC->PCONP), 0x042887DEu);
  EXPECT_EQ(sim::coreClockHz(), 4'000'000u);
  EXPECT_EQ(sim::peripheralClockHz(6), 1'000'000u);
}

}  // namespace
}  // namespace board_test
