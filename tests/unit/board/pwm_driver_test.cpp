// The PWM driver on the simulated chip, clocked as the reset handler leaves
// it (PWM clock 18 MHz); its interrupts are taken through the vector table.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "pwm.h"
#include "system_LPC17xx.h"

namespace board_test {
namespace {

constexpr std::uint32_t kPwm1Enable = 1u << 9;  // ISER[0] bit of interrupt 9
// One turn of the free-running 32-bit counter at 18 MHz.
// (A count at 18 MHz lasts 1,000,000 / 18 ps.)
constexpr sim::Time kCounterTurn = (1ULL << 32) * 1'000'000 / 18;

class PwmDriver : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    SystemInit();
    match_counter1 = 0;
  }

  static std::vector<std::uint32_t> matchValues() {
    return {rd(LPC_PWM1->MR0), rd(LPC_PWM1->MR1), rd(LPC_PWM1->MR2),
            rd(LPC_PWM1->MR3), rd(LPC_PWM1->MR4), rd(LPC_PWM1->MR5),
            rd(LPC_PWM1->MR6)};
  }
};

struct MatchCase {
  const char* name;
  void (*apply)();
  std::vector<std::uint32_t> mr;  // MR0..MR6
};

class PwmMatchValues : public PwmDriver,
                       public ::testing::WithParamInterface<MatchCase> {};

TEST_P(PwmMatchValues, FollowFromTheCycleAndOffset) {
  GetParam().apply();
  EXPECT_EQ(matchValues(), GetParam().mr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PwmMatchValues,
    ::testing::Values(MatchCase{"InitDefaultCycle",
                                [] { PWM_Init(1, PWM_CYCLE); },
                                {1200, 1000, 800, 600, 400, 200, 0}},
                      MatchCase{"SetDefaultCycleAndOffset",
                                [] {
                                  PWM_Init(1, PWM_CYCLE);
                                  PWM_Set(1, PWM_CYCLE, PWM_OFFSET);
                                },
                                {1200, 1200, 1000, 800, 600, 400, 200}},
                      MatchCase{"InitDivisionsTruncate",
                                [] { PWM_Init(1, 1000); },
                                {1000, 833, 666, 500, 333, 166, 0}},
                      // cycle x 5 wraps to 4 before the division.
                      MatchCase{"InitProductWraps",
                                [] { PWM_Init(1, 858'993'460); },
                                {858'993'460, 0, 572'662'306, 429'496'730,
                                 286'331'153, 143'165'576, 0}}),
    [](const ::testing::TestParamInfo<MatchCase>& param) {
      return std::string(param.param.name);
    });

TEST_F(PwmDriver, InitHoldsTheCounterInResetWithTheMatch0InterruptEnabled) {
  match_counter1 = 5;
  EXPECT_EQ(PWM_Init(1, PWM_CYCLE), 1u);
  EXPECT_EQ(match_counter1, 0u);
  EXPECT_EQ(rd(LPC_PWM1->TCR), 0x02u);
  EXPECT_EQ(rd(LPC_PWM1->PR), 0u);
  EXPECT_EQ(rd(LPC_PWM1->MCR), 0x01u);
  EXPECT_EQ(rd(LPC_PWM1->LER), 0x7Fu);
  EXPECT_EQ(rd(NVIC->ISER[0]) & kPwm1Enable, kPwm1Enable);
  sim::runFor(ms(1));
  EXPECT_EQ(rd(LPC_PWM1->TC), 0u);
}

TEST_F(PwmDriver, InitWritesTheWholeOfPinsel4) {
  LPC_PINCON->PINSEL4 = 0xFFFFFFFF;  // P2.0..P2.15 all on other functions
  LPC_PINCON->PINSEL0 = 0x50;        // UART0 on P0.2, P0.3
  PWM_Init(1, PWM_CYCLE);
  EXPECT_EQ(rd(LPC_PINCON->PINSEL4), 0x1555u);
  EXPECT_EQ(rd(LPC_PINCON->PINSEL0), 0x50u);
}

TEST_F(PwmDriver, OtherBlockNumbersTouchNothing) {
  LPC_PINCON->PINSEL4 = 0xA;  // UART1 on P2.0, P2.1
  LPC_PWM1->PR = 5;
  LPC_PWM1->MCR = 0x40;
  LPC_PWM1->PCR = 0x0200;
  LPC_PWM1->MR0 = 11;
  LPC_PWM1->MR1 = 12;
  LPC_PWM1->MR6 = 17;
  LPC_PWM1->LER = 0x3;
  LPC_PWM1->TC = 77;
  match_counter1 = 7;
  const auto snapshot = [] {
    return std::vector<std::uint32_t>{
        rd(LPC_PINCON->PINSEL4), rd(LPC_PWM1->IR),  rd(LPC_PWM1->TCR),
        rd(LPC_PWM1->TC),        rd(LPC_PWM1->PR),  rd(LPC_PWM1->MCR),
        rd(LPC_PWM1->MR0),       rd(LPC_PWM1->MR1), rd(LPC_PWM1->MR2),
        rd(LPC_PWM1->MR3),       rd(LPC_PWM1->MR4), rd(LPC_PWM1->MR5),
        rd(LPC_PWM1->MR6),       rd(LPC_PWM1->PCR), rd(LPC_PWM1->LER),
        rd(NVIC->ISER[0]),       match_counter1};
  };
  const auto before = snapshot();
  for (std::uint32_t block : {0u, 2u, 0xFFFFFFFFu}) {
    EXPECT_EQ(PWM_Init(block, PWM_CYCLE), 0u);
    PWM_Set(block, PWM_CYCLE, PWM_OFFSET);
    PWM_Start(block);
    PWM_Stop(block);
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(PwmDriver, StopHoldsTheCounterAndStartResumesFromIt) {
  constexpr std::uint32_t kCountsPerMs = 18'000;
  PWM_Init(1, PWM_CYCLE);
  PWM_Start(1);
  EXPECT_EQ(rd(LPC_PWM1->PCR), 0x7E00u);
  EXPECT_EQ(rd(LPC_PWM1->TCR), 0x09u);
  sim::runFor(ms(1));
  PWM_Stop(1);
  EXPECT_EQ(rd(LPC_PWM1->PCR), 0u);
  EXPECT_EQ(rd(LPC_PWM1->TCR), 0u);
  const std::uint32_t halted = rd(LPC_PWM1->TC);
  EXPECT_NEAR(halted, kCountsPerMs, 20);

  sim::runFor(ms(5));
  EXPECT_EQ(rd(LPC_PWM1->TC), halted);

  PWM_Start(1);
  sim::runFor(ms(1));
  EXPECT_NEAR(rd(LPC_PWM1->TC), halted + kCountsPerMs, 20);
}

TEST_F(PwmDriver, HandlerCountsMatch0InterruptsUntilTheNextInit) {
  PWM_Init(1, PWM_CYCLE);
  PWM_Start(1);
  // MR0 = 1200 counts at 18 MHz: 66.7 us after the start.
  sim::runFor(us(60));
  EXPECT_EQ(match_counter1, 0u);
  sim::runFor(us(10));
  EXPECT_EQ(match_counter1, 1u);
  EXPECT_EQ(rd(LPC_PWM1->IR), 0u) << "the handler cleared the flag";

  // Nothing resets the counter: MR0 matches again one counter turn later.
  sim::runFor(kCounterTurn - us(70));
  EXPECT_EQ(match_counter1, 1u);
  sim::runFor(us(70));
  EXPECT_EQ(match_counter1, 2u);

  PWM_Init(1, PWM_CYCLE);
  EXPECT_EQ(match_counter1, 0u);
}

TEST_F(PwmDriver, HandlerClearsFlagsOtherThanMatch0WithoutCountingThem) {
  PWM_Init(1, PWM_CYCLE);
  LPC_PWM1->MCR = PWMMR0I | PWMMR3I;  // MR3 = 600 interrupts as well
  PWM_Start(1);
  sim::runFor(us(50));  // past MR3 (33 us), before MR0
  EXPECT_EQ(match_counter1, 0u);
  EXPECT_EQ(rd(LPC_PWM1->IR), 0u);
  sim::runFor(us(20));
  EXPECT_EQ(match_counter1, 1u);
}

}  // namespace
}  // namespace board_test
