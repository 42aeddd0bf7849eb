// The status LED in the running firmware: P0.22 toggles every 1000 ticks
// from the scheduler start, and no other port-0 pin moves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_run.h"

namespace {

TEST(StatusLed, TogglesEverySecondAndTouchesNoOtherPin) {
  harness::Scenario s;
  s.stopAtSeconds = 5.5;
  s.setup = [] {
    sim::addSignalObserver(
        [](sim::Time, const std::string& name, std::uint32_t value) {
          if (name.rfind("P0.", 0) == 0) {
            harness::note(name + "=" + std::to_string(value));
          }
        });
  };
  const harness::Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  std::vector<harness::Line> changes;
  for (const auto& l : o.lines) {
    if (l.note) changes.push_back(l);
  }
  // led2_init makes the pin an output driving its reset latch (low); then
  // the first toggle at the scheduler start and one every 1000 ticks.
  ASSERT_EQ(changes.size(), 7u);
  EXPECT_EQ(changes[0].text, "P0.22=0");
  for (std::size_t i = 1; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].text, i % 2 == 1 ? "P0.22=1" : "P0.22=0") << i;
    if (i >= 2) {
      EXPECT_NEAR(changes[i].ms - changes[i - 1].ms, 1000.0, 0.1) << i;
    }
  }
  EXPECT_LT(changes[1].ms, 2.0);  // the scheduler starts about 1 ms in
}

}  // namespace
