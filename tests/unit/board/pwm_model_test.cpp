// The PWM1 model through its registers, without bus costs: the counter as a
// function of virtual time, match actions, shadow registers and the events
// the model spends. After power-on the PWM clock is 1 MHz (4 MHz / 4), so
// one count is one microsecond.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "sim/host/cpu.h"
#include "sim/models/pwm.h"
#include "sim/models/sysctl.h"

namespace board_test {
namespace {

using sim::Pwm1;

constexpr std::uint32_t kMr0I = 1u << 0, kMr0R = 1u << 1, kMr2S = 1u << 8;

class PwmModel : public BoardTest {
 protected:
  static void w(std::uint32_t offset, std::uint32_t value) {
    sim::pwm1().write(offset, value, 4);
  }
  static std::uint32_t r(std::uint32_t offset) {
    return sim::pwm1().read(offset, 4);
  }
  static bool irqPending() {
    return sim::busRead(NVIC_BASE + 0x100, 4) & (1u << Pwm1::kIrq);
  }
};

TEST_F(PwmModel, CounterAdvancesAtThePwmClockOverThePrescaler) {
  w(Pwm1::kTCR, 1);
  sim::runFor(us(1000));
  EXPECT_EQ(r(Pwm1::kTC), 1000u);

  w(Pwm1::kTCR, 2);  // held in reset
  sim::runFor(us(50));
  EXPECT_EQ(r(Pwm1::kTC), 0u);
  w(Pwm1::kPR, 3);
  w(Pwm1::kTCR, 1);
  sim::runFor(us(1001));
  EXPECT_EQ(r(Pwm1::kTC), 250u);
  EXPECT_EQ(r(Pwm1::kPC), 1u);
}

TEST_F(PwmModel, ResetOnMatchMakesCyclesOfMatchValuePlusOneCounts) {
  w(Pwm1::kMR0, 99);
  w(Pwm1::kMCR, kMr0R);
  w(Pwm1::kTCR, 1);
  sim::runFor(us(250));
  EXPECT_EQ(r(Pwm1::kTC), 50u);
  sim::runFor(sim::kPicosPerSecond * 3600);  // an hour later
  EXPECT_EQ(r(Pwm1::kTC), 50u);
}

TEST_F(PwmModel, StopOnMatchHoldsTheCounterAndClearsTheEnable) {
  w(Pwm1::kMR2, 500);
  w(Pwm1::kMCR, kMr2S);
  w(Pwm1::kTCR, 1);
  sim::runFor(us(1000));
  EXPECT_EQ(r(Pwm1::kTC), 500u);
  EXPECT_EQ(r(Pwm1::kTCR), 0u);
}

TEST_F(PwmModel, MatchWithInterruptRaisesTheFlagAndTheLine) {
  w(Pwm1::kMR0, 999);
  w(Pwm1::kMCR, kMr0I | kMr0R);
  w(Pwm1::kTCR, 1);
  EXPECT_FALSE(irqPending());  // (the bus access takes 1 us)
  sim::runFor(us(998) - 1);
  EXPECT_EQ(r(Pwm1::kIR), 0u);
  sim::runFor(1);
  EXPECT_EQ(r(Pwm1::kIR), 1u);
  EXPECT_TRUE(irqPending());

  w(Pwm1::kIR, 1);  // writing 1 clears the flag
  sim::busWrite(NVIC_BASE + 0x180, 1u << Pwm1::kIrq, 4);  // and the pending bit
  EXPECT_EQ(r(Pwm1::kIR), 0u);
  EXPECT_FALSE(irqPending()) << "the line went low with the flag";
  sim::runFor(us(1000));  // the next cycle's match
  EXPECT_EQ(r(Pwm1::kIR), 1u);
}

TEST_F(PwmModel, ShadowValuesTakeEffectAtTheNextMatchZeroInPwmMode) {
  w(Pwm1::kMR0, 99);
  w(Pwm1::kMR1, 50);
  EXPECT_EQ(sim::pwm1().activeMatch(1), 50u) << "outside PWM mode: at once";
  w(Pwm1::kMCR, kMr0R);
  w(Pwm1::kTCR, 9);  // counting in PWM mode
  sim::runFor(us(10));
  w(Pwm1::kMR1, 20);
  w(Pwm1::kMR2, 30);
  w(Pwm1::kLER, 1u << 1);  // take over MR1 only
  EXPECT_EQ(r(Pwm1::kMR1), 20u);
  EXPECT_EQ(sim::pwm1().activeMatch(1), 50u);

  sim::runFor(us(88));  // TC 98
  EXPECT_EQ(sim::pwm1().activeMatch(1), 50u);
  sim::runFor(us(1));  // TC 99: match 0
  EXPECT_EQ(sim::pwm1().activeMatch(1), 20u);
  EXPECT_EQ(sim::pwm1().activeMatch(2), 0u) << "MR2 not named in LER";
  EXPECT_EQ(r(Pwm1::kLER), 0u);
}

TEST_F(PwmModel, SpendsNoEventWhenNothingIsDueAtAGivenTime) {
  ASSERT_FALSE(sim::hasSignalObservers());
  // PWM mode, outputs enabled, cycle reset: nothing needs an event.
  w(Pwm1::kMR0, 1199);
  w(Pwm1::kMR1, 600);
  w(Pwm1::kMCR, kMr0R);
  w(Pwm1::kPCR, 0x7E00);
  w(Pwm1::kTCR, 9);
  EXPECT_FALSE(sim::pwm1().eventPending());
  sim::runFor(sim::kPicosPerSecond * 10);
  EXPECT_FALSE(sim::pwm1().eventPending());

  // The match-0 interrupt wants its event, until its flag is up.
  w(Pwm1::kMCR, kMr0I | kMr0R);
  EXPECT_TRUE(sim::pwm1().eventPending());
  sim::runFor(us(1200));
  EXPECT_EQ(r(Pwm1::kIR), 1u);
  EXPECT_FALSE(sim::pwm1().eventPending());
  w(Pwm1::kIR, 1);
  EXPECT_TRUE(sim::pwm1().eventPending());
}

TEST_F(PwmModel, ClockChangeRetimesARunningCounter) {
  w(Pwm1::kTCR, 1);
  sim::runFor(us(100));
  EXPECT_EQ(r(Pwm1::kTC), 100u);
  // PCLK_PWM1 = CCLK: 4 counts a microsecond.
  sim::systemControl().write(sim::SystemControl::kPCLKSEL0, 1u << 12, 4);
  sim::runFor(us(100));
  EXPECT_EQ(r(Pwm1::kTC), 500u);
}

TEST_F(PwmModel, UnpoweredBlockIgnoresWrites) {
  sim::systemControl().write(sim::SystemControl::kPCONP,
                             0x042887DEu & ~(1u << 6), 4);
  w(Pwm1::kMR0, 1234);
  sim::systemControl().write(sim::SystemControl::kPCONP, 0x042887DEu, 4);
  EXPECT_EQ(r(Pwm1::kMR0), 0u);
}

}  // namespace
}  // namespace board_test
