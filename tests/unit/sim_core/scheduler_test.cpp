// The scheduler: events in time order (ties in the order of scheduling),
// cancellation, the cached deadline and the "something may be due" flag.
#include "sim/core/scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using sim::scheduler;
using sim::Time;

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { scheduler().reset(); }
  void TearDown() override { scheduler().reset(); }
  void runTo(Time t) {
    scheduler().advanceTo(t);
    scheduler().runDue();
  }
};

TEST_F(SchedulerTest, RunsInTimeOrderAndTiesInSchedulingOrder) {
  std::string order;
  auto mark = [&order](char c) { return [&order, c] { order += c; }; };
  scheduler().schedule(30, mark('d'));
  scheduler().schedule(10, mark('a'));
  scheduler().schedule(20, mark('b'));
  scheduler().schedule(20, mark('c'));
  // An event scheduled by an event for its own time runs in the same pass.
  scheduler().schedule(20, [&] { scheduler().schedule(0, mark('x')); });
  runTo(19);
  EXPECT_EQ(order, "a");
  runTo(25);
  EXPECT_EQ(order, "abcx");
  runTo(30);
  EXPECT_EQ(order, "abcxd");
  EXPECT_EQ(scheduler().nextDeadline(), sim::kNever);
}

TEST_F(SchedulerTest, EventsSeeTheirOwnTime) {
  Time seen = 0;
  scheduler().schedule(40, [&] { seen = scheduler().now(); });
  runTo(100);
  EXPECT_EQ(seen, 40u);
  EXPECT_EQ(scheduler().now(), 100u);
}

TEST_F(SchedulerTest, CancelledEventsNeverRunNorHoldTheDeadline) {
  int runs = 0;
  const sim::EventId first = scheduler().schedule(10, [&] { runs += 1; });
  const sim::EventId second = scheduler().schedule(20, [&] { runs += 10; });
  scheduler().schedule(30, [&] { runs += 100; });
  scheduler().cancel(first);
  EXPECT_EQ(scheduler().nextDeadline(), 20u);
  scheduler().cancel(second);
  EXPECT_EQ(scheduler().nextDeadline(), 30u);
  runTo(30);
  EXPECT_EQ(runs, 100);
}

TEST_F(SchedulerTest, TheIdOfARunEventDoesNotCancelALaterOne) {
  int runs = 0;
  const sim::EventId done = scheduler().schedule(10, [&] { ++runs; });
  runTo(10);
  // The new event may take the finished one's place; the old id is stale.
  scheduler().schedule(20, [&] { ++runs; });
  scheduler().cancel(done);
  scheduler().cancel(0);
  runTo(20);
  EXPECT_EQ(runs, 2);
}

TEST_F(SchedulerTest, MayBeDueFollowsTheDeadlineAndTheFlag) {
  EXPECT_FALSE(scheduler().mayBeDue());
  scheduler().schedule(50, [] {});
  scheduler().advanceTo(49);
  EXPECT_FALSE(scheduler().mayBeDue());
  scheduler().raise();
  EXPECT_TRUE(scheduler().mayBeDue());
  scheduler().lower();
  scheduler().charge(1);
  EXPECT_TRUE(scheduler().mayBeDue());
  scheduler().runDue();
  EXPECT_FALSE(scheduler().mayBeDue());
}

// Actions that own something (a string, a shared object) are moved as
// events come and go around them, and each is dropped exactly once: when
// it has run, when it is cancelled, or when the scheduler is reset.
TEST_F(SchedulerTest, ActionsThatOwnSomethingSurviveTheQueueAndAreDroppedOnce) {
  auto owned = std::make_shared<int>(0);
  const std::string text(40, 'x');  // too long to be kept in the string
  scheduler().schedule(
      50, [owned, text] { *owned += static_cast<int>(text.size()); });
  const sim::EventId cancelled =
      scheduler().schedule(40, [owned] { *owned += 100; });
  scheduler().schedule(60, [owned] { *owned += 1; });
  for (Time t = 1; t <= 30; ++t) {
    const sim::EventId id = scheduler().schedule(t, [] {});
    if (t % 2 == 0) scheduler().cancel(id);
  }
  EXPECT_EQ(owned.use_count(), 4);
  scheduler().cancel(cancelled);
  EXPECT_EQ(owned.use_count(), 3);
  runTo(55);
  EXPECT_EQ(*owned, 40);
  EXPECT_EQ(owned.use_count(), 2);
  scheduler().reset();
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_EQ(*owned, 40);
}

}  // namespace
