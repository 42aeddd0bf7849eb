// PWM1's outputs as signals: with an observer attached every edge is
// reported at its time. After power-on the PWM clock is 1 MHz (one count a
// microsecond).
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "pwm.h"
#include "sim/models/pwm.h"

namespace board_test {
namespace {

using sim::Pwm1;

class PwmOutputs : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    recordedSignals().clear();
  }
  static void w(std::uint32_t offset, std::uint32_t value) {
    sim::pwm1().write(offset, value, 4);
  }
  // (time in us, level) of each reported change of PWM1.<n>.
  static std::vector<std::pair<std::uint64_t, std::uint32_t>> edges(int n) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
    for (const auto& c : changesOf("PWM1." + std::to_string(n))) {
      out.emplace_back(c.when / sim::kPicosPerMicro, c.value);
    }
    return out;
  }
};

using Edges = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

TEST_F(PwmOutputs, SingleEdgeOutputsRiseAtTheCycleStartAndFallAtTheirMatch) {
  w(Pwm1::kMR0, 99);  // cycles of 100 counts
  w(Pwm1::kMR1, 25);
  w(Pwm1::kMR2, 0);    // never high
  w(Pwm1::kMR3, 150);  // beyond the cycle: always high
  w(Pwm1::kMCR, PWMMR0R);
  w(Pwm1::kPCR, PWMENA1 | PWMENA2 | PWMENA3);
  w(Pwm1::kTCR, TCR_CNT_EN | TCR_PWM_EN);
  sim::runFor(us(250));
  EXPECT_EQ(edges(1),
            (Edges{{0, 1}, {25, 0}, {100, 1}, {125, 0}, {200, 1}, {225, 0}}));
  EXPECT_EQ(edges(2), Edges{});
  EXPECT_EQ(edges(3), (Edges{{0, 1}}));
}

TEST_F(PwmOutputs, DoubleEdgeOutputIsSetByThePreviousMatchRegister) {
  w(Pwm1::kMR0, 99);
  w(Pwm1::kMR1, 25);
  w(Pwm1::kMR2, 75);
  w(Pwm1::kMCR, PWMMR0R);
  w(Pwm1::kPCR, PWMSEL2 | PWMENA2);
  w(Pwm1::kTCR, TCR_CNT_EN | TCR_PWM_EN);
  sim::runFor(us(180));
  EXPECT_EQ(edges(2), (Edges{{25, 1}, {75, 0}, {125, 1}, {175, 0}}));
}

TEST_F(PwmOutputs, DisabledOutputsGoLow) {
  w(Pwm1::kMR0, 99);
  w(Pwm1::kMR4, 50);
  w(Pwm1::kMCR, PWMMR0R);
  w(Pwm1::kPCR, PWMENA4);
  w(Pwm1::kTCR, TCR_CNT_EN | TCR_PWM_EN);
  sim::runFor(us(10));
  w(Pwm1::kPCR, 0);
  sim::runFor(us(200));
  EXPECT_EQ(edges(4), (Edges{{0, 1}, {10, 0}}));
}

}  // namespace
}  // namespace board_test
