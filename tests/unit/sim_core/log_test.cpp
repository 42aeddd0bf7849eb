// The simulator's log: each line carries the virtual time in seconds to the
// microsecond, as "%10.6f" prints it, and outside a run it is written at
// once.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/core/board.h"
#include "sim/core/scheduler.h"
#include "sim/core/sim.h"

namespace {

TEST(SimLog, StampsTheTimeAsTheFloatingPointFormatDoes) {
  const sim::Time times[] = {
      0,
      1,
      499'999,                 // just under half a microsecond
      500'000,                 // half a microsecond: a tie
      500'001,                 // just over
      964'000'000,             // 0.000964 s
      1'000'964'000'000,       // 1.000964 s
      9'999'999'500'000,       // a tie that carries into the seconds
      999'999'999'600'000,     // rounds up to 1000 s: wider field
      3'600'000'000'000'000,   // an hour
      86'400'123'456'789'000,  // a day
  };
  for (const sim::Time t : times) {
    sim::installBoard();
    sim::powerOn();
    sim::scheduler().advanceTo(t);
    ::testing::internal::CaptureStderr();
    sim::logf("mark");
    const std::string line = ::testing::internal::GetCapturedStderr();
    char expected[64];
    std::snprintf(expected, sizeof expected, "[sim %10.6f] mark\n",
                  static_cast<double>(t) / sim::kPicosPerSecond);
    EXPECT_EQ(line, expected) << t;
  }
}

}  // namespace
