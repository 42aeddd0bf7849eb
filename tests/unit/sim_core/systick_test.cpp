// SysTick on the scheduler's events: its period at the core clock, what a
// wrap does, and the tickless idle's hold and resume.
#include "sim/models/systick.h"

#include <gtest/gtest.h>

#include "sim/core/board.h"
#include "sim/core/scheduler.h"
#include "sim/models/nvic.h"

namespace {

using sim::kPicosPerMilli;
using sim::scheduler;
using sim::sysTick;
using sim::Time;

constexpr int kSysTick = 15;

class SysTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::installBoard();
    sim::powerOn();
  }
  // Lets time run without a CPU taking anything.
  void runTo(Time t) {
    scheduler().advanceTo(t);
    scheduler().runDue();
  }
  void start(std::uint32_t load, std::uint32_t ctrl) {
    sysTick().write(0x4, load, 4);
    sysTick().write(0x8, 0, 4);
    sysTick().write(0x0, ctrl, 4);
  }
};

TEST_F(SysTickTest, WrapsEveryPeriodOfTheCoreClock) {
  sim::setCoreClockHz(72'000'000);
  start(72'000 - 1, 0x7);
  const Time t0 = scheduler().cpuTime();
  EXPECT_EQ(sysTick().period(), kPicosPerMilli);  // exact
  runTo(t0 + kPicosPerMilli - 1);
  EXPECT_FALSE(sim::nvic().isPending(kSysTick));
  EXPECT_EQ(sysTick().read(0x8, 4), 0u);
  runTo(t0 + kPicosPerMilli);
  EXPECT_TRUE(sim::nvic().isPending(kSysTick));
  EXPECT_EQ(sysTick().read(0x8, 4), 72'000u);
  runTo(t0 + 10 * kPicosPerMilli);
  EXPECT_EQ(sysTick().wraps(), 10u);
  EXPECT_EQ(sysTick().nextWrap(), t0 + 11 * kPicosPerMilli);
}

// The period follows every change of LOAD and of the core clock, back to
// an earlier pair included, and the wraps follow the period.
TEST_F(SysTickTest, PeriodFollowsLoadAndTheCoreClock) {
  struct Case {
    std::uint32_t hz;
    std::uint32_t load;
    Time period;
  };
  start(3'999, 0x7);
  for (const Case& c : {Case{4'000'000, 3'999, kPicosPerMilli},
                        Case{72'000'000, 3'999, 55'555'555},
                        Case{72'000'000, 71'999, kPicosPerMilli},
                        Case{4'000'000, 71'999, 18 * kPicosPerMilli},
                        Case{4'000'000, 3'999, kPicosPerMilli}}) {
    sim::setCoreClockHz(c.hz);
    sysTick().write(0x4, c.load, 4);
    sysTick().write(0x8, 0, 4);  // the next wrap a period from now
    EXPECT_EQ(sysTick().period(), c.period) << c.hz << " Hz, " << c.load;
    EXPECT_EQ(sysTick().wrapAfter(3) - scheduler().cpuTime(), 4 * c.period);
  }
}

TEST_F(SysTickTest, WithoutTickintOnlyCountflag) {
  start(3'999, 0x5);  // enabled, core clock, no interrupt
  runTo(scheduler().cpuTime() + 2 * kPicosPerMilli);
  EXPECT_FALSE(sim::nvic().isPending(kSysTick));
  EXPECT_EQ(sysTick().read(0x0, 4) & (1u << 16), 1u << 16);
  EXPECT_EQ(sysTick().read(0x0, 4) & (1u << 16), 0u);
}

TEST_F(SysTickTest, StoppingCancelsTheWrap) {
  start(3'999, 0x7);
  sysTick().write(0x0, 0, 4);
  EXPECT_EQ(scheduler().nextDeadline(), sim::kNever);
  runTo(scheduler().cpuTime() + 5 * kPicosPerMilli);
  EXPECT_EQ(sysTick().wraps(), 0u);
}

TEST_F(SysTickTest, HeldWrapsPassSilentlyUpToTheLimit) {
  struct Case {
    const char* what;
    std::uint32_t sleptMs;  // time reached, in periods after the start
    std::uint32_t max;
    std::uint32_t passed;
  };
  const Case cases[] = {
      {"woken before the first wrap", 0, 10, 0},
      {"woken on a wrap", 3, 10, 3},
      {"woken between wraps", 7, 10, 7},
      {"the limit keeps the last wrap for the interrupt", 12, 10, 10},
      {"no wrap may pass", 5, 0, 0},
  };
  for (const Case& c : cases) {
    sim::powerOn();
    start(3'999, 0x7);  // 1 ms at 4 MHz
    const Time t0 = scheduler().cpuTime();
    sysTick().holdWraps();
    EXPECT_EQ(scheduler().nextDeadline(), sim::kNever) << c.what;
    const Time reached = t0 + c.sleptMs * kPicosPerMilli + kPicosPerMilli / 2;
    scheduler().advanceTo(reached);
    EXPECT_EQ(sysTick().resumeWraps(reached, c.max), c.passed) << c.what;
    // The first wrap not passed runs as an event, at its own time.
    EXPECT_EQ(sysTick().nextWrap(), t0 + (c.passed + 1) * kPicosPerMilli)
        << c.what;
    EXPECT_FALSE(sim::nvic().isPending(kSysTick)) << c.what;
    scheduler().runDue();
    EXPECT_EQ(sim::nvic().isPending(kSysTick), c.sleptMs > c.passed) << c.what;
  }
}

TEST_F(SysTickTest, WrapAfterSaturates) {
  start(0x00FFFFFF, 0x7);  // the longest period at 4 MHz: about 4.2 s
  EXPECT_EQ(sysTick().wrapAfter(0xFFFFFFFFu), sim::kNever);
  EXPECT_EQ(sysTick().wrapAfter(2),
            sysTick().nextWrap() + 2 * sysTick().period());
}

}  // namespace
