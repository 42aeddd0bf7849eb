// The status LED on P0.22 through the GPIO and pin connect models.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "leds.h"
#include "sim/models/gpio.h"

namespace board_test {
namespace {

constexpr std::uint32_t kLed = 1u << 22;

class Led : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    recordedSignals().clear();
  }
  static bool level() { return sim::gpio0().level(22); }
  static std::vector<std::uint32_t> ledLevels() {
    std::vector<std::uint32_t> out;
    for (const auto& c : changesOf("P0.22")) out.push_back(c.value);
    return out;
  }
};

TEST_F(Led, InitMakesP022AnOutputDrivenLowAndKeepsOtherPins) {
  constexpr std::uint32_t kPinsel1 = 0xA5A5F5A5;  // P0.22 on function 11
  constexpr std::uint32_t kDir = 0x00A00F01;
  LPC_PINCON->PINSEL1 = kPinsel1;
  LPC_GPIO0->FIODIR = kDir;
  led2_init();
  EXPECT_EQ(rd(LPC_PINCON->PINSEL1), kPinsel1 & ~0x3000u);
  EXPECT_EQ(rd(LPC_GPIO0->FIODIR), kDir | kLed);
  EXPECT_FALSE(level());
  EXPECT_EQ(rd(LPC_GPIO0->FIOPIN) & kLed, 0u);
  EXPECT_EQ(ledLevels(), std::vector<std::uint32_t>{0});
}

TEST_F(Led, TwoInvertsReturnToTheFirstLevel) {
  led2_init();
  for (bool startHigh : {false, true}) {
    if (startHigh) led2_on();
    recordedSignals().clear();
    led2_invert();
    EXPECT_NE(level(), startHigh);
    led2_invert();
    EXPECT_EQ(level(), startHigh);
    EXPECT_EQ(ledLevels().size(), 2u);
  }
}

TEST_F(Led, InvertLeavesEveryOtherPortPinAlone) {
  led2_init();
  LPC_GPIO0->FIODIR = rd(LPC_GPIO0->FIODIR) | 0x000000F0;
  LPC_GPIO0->FIOSET = 0x00000050;
  sim::gpio0().driveInput(3, false);
  const std::uint32_t others = sim::gpio0().levels() & ~kLed;
  const std::uint32_t latch = sim::gpio0().outputLatch() & ~kLed;
  recordedSignals().clear();
  for (int i = 0; i < 3; ++i) {
    led2_invert();
    EXPECT_EQ(sim::gpio0().levels() & ~kLed, others);
    EXPECT_EQ(sim::gpio0().outputLatch() & ~kLed, latch);
  }
  EXPECT_EQ(recordedSignals().size(), changesOf("P0.22").size());
}

TEST_F(Led, OnWhenHighAndOffWhenLowChangeNothing) {
  led2_init();
  recordedSignals().clear();
  led2_on();
  led2_on();
  EXPECT_TRUE(level());
  led2_off();
  led2_off();
  EXPECT_FALSE(level());
  EXPECT_EQ(ledLevels(), (std::vector<std::uint32_t>{1, 0}));
}

TEST_F(Led, LevelChangesGoToTheSimulatorLog) {
  led2_init();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  led2_on();
  led2_invert();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("LED2 (P0.22) on"), std::string::npos) << log;
  EXPECT_NE(log.find("LED2 (P0.22) off"), std::string::npos) << log;
  EXPECT_EQ(out, "") << "nothing on the console";
}

}  // namespace
}  // namespace board_test
