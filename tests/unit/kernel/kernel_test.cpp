// The kernel on the simulated CPU: queues, blocking and waking, delays,
// time slicing and scheduler suspension, each with tasks of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "firmware_run.h"
#include "platform/rtos/list.h"
#include "queue.h"
#include "sim/core/sim.h"
#include "task.h"

namespace {

using harness::Outcome;
using harness::Scenario;

std::vector<std::string> notes(const Outcome& o) {
  std::vector<std::string> out;
  for (const auto& l : o.lines) {
    if (l.note) out.push_back(l.text);
  }
  return out;
}

std::string format(const char* fmt, long a, long b = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// Starts the scheduler with the tasks that `create` makes.
Outcome runTasks(double seconds, void (*create)()) {
  Scenario s;
  s.stopAtSeconds = seconds;
  s.boot = [create] {
    create();
    vTaskStartScheduler();
  };
  return harness::run(s);
}

xQueueHandle gQueue;

struct Item {
  int id;
  char text[6];
};

TEST(Queue, CopiesItemsInAndOutInArrivalOrder) {
  const Outcome o = runTasks(0.1, [] {
    gQueue = xQueueCreate(3, sizeof(Item));
    xTaskCreate(
        [](void*) {
          Item item = {1, "one"};
          xQueueSend(gQueue, &item, 0);
          item = {2, "two"};  // the queue holds a copy of the first
          xQueueSend(gQueue, &item, 0);
          item = {3, "three"};
          xQueueSend(gQueue, &item, 0);
          harness::note(format("fourth %ld", xQueueSend(gQueue, &item, 0)));
          for (int i = 0; i < 3; ++i) {
            Item out = {};
            xQueueReceive(gQueue, &out, 0);
            harness::note(format("got %ld ", out.id) + out.text);
          }
          for (;;) vTaskDelay(1000);
        },
        "copy", 255, nullptr, 0, nullptr);
  });
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(notes(o), (std::vector<std::string>{"fourth 0", "got 1 one",
                                                "got 2 two", "got 3 three"}));
}

TEST(Queue, ReceiveWithoutWaitOnEmptyLeavesTheBufferAlone) {
  const Outcome o = runTasks(0.1, [] {
    gQueue = xQueueCreate(2, sizeof(int));
    xTaskCreate(
        [](void*) {
          int buffer = 77;
          const portTickType before = xTaskGetTickCount();
          const long r = xQueueReceive(gQueue, &buffer, 0);
          harness::note(format("result %ld buffer %ld", r, buffer));
          harness::note(
              format("ticks waited %ld",
                     static_cast<long>(xTaskGetTickCount() - before)));
          for (;;) vTaskDelay(1000);
        },
        "empty", 255, nullptr, 0, nullptr);
  });
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(notes(o),
            (std::vector<std::string>{"result 0 buffer 77", "ticks waited 0"}));
}

TEST(Queue, WaitWithoutLimitReturnsOnlyWithAnItem) {
  const Outcome o = runTasks(6, [] {
    gQueue = xQueueCreate(1, sizeof(int));
    xTaskCreate(
        [](void*) {
          int v = 0;
          const long r = xQueueReceive(gQueue, &v, portMAX_DELAY);
          harness::note(format("received %ld value %ld", r, v));
          for (;;) vTaskDelay(1000);
        },
        "waiter", 255, nullptr, 0, nullptr);
    xTaskCreate(
        [](void*) {
          vTaskDelay(5000);
          int v = 42;
          xQueueSend(gQueue, &v, portMAX_DELAY);
          for (;;) vTaskDelay(1000);
        },
        "sender", 255, nullptr, 0, nullptr);
  });
  ASSERT_TRUE(o.childOk);
  ASSERT_EQ(notes(o).size(), 1u);
  EXPECT_EQ(notes(o)[0], "received 1 value 42");
  // The receiver ran once the sender posted, five seconds in.
  EXPECT_GE(o.lines.back().ms, 5000.0);
  EXPECT_LT(o.lines.back().ms, 5002.0);
}

TEST(Queue, BlockedReceiversWakeInTheOrderTheyWaited) {
  const Outcome o = runTasks(1, [] {
    gQueue = xQueueCreate(4, sizeof(int));
    for (long n = 0; n < 3; ++n) {
      xTaskCreate(
          [](void* p) {
            // Each receiver starts waiting one tick after the previous one.
            vTaskDelay(
                static_cast<portTickType>(10 + reinterpret_cast<long>(p)));
            int v = 0;
            xQueueReceive(gQueue, &v, portMAX_DELAY);
            harness::note(
                format("receiver %ld got %ld", reinterpret_cast<long>(p), v));
            for (;;) vTaskDelay(1000);
          },
          "receiver", 255, reinterpret_cast<void*>(2 - n), 0, nullptr);
    }
    xTaskCreate(
        [](void*) {
          vTaskDelay(100);
          for (int v = 1; v <= 3; ++v) xQueueSend(gQueue, &v, 0);
          for (;;) vTaskDelay(1000);
        },
        "sender", 255, nullptr, 0, nullptr);
  });
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(notes(o),
            (std::vector<std::string>{"receiver 0 got 1", "receiver 1 got 2",
                                      "receiver 2 got 3"}));
}

TEST(Queue, SenderBlockedOnAFullQueueGoesOnWhenSpaceFrees) {
  const Outcome o = runTasks(1, [] {
    gQueue = xQueueCreate(1, sizeof(int));
    xTaskCreate(
        [](void*) {
          int v = 1;
          xQueueSend(gQueue, &v, portMAX_DELAY);
          v = 2;
          xQueueSend(gQueue, &v, portMAX_DELAY);  // blocks until 300 ms
          harness::note("second send done");
          for (;;) vTaskDelay(1000);
        },
        "sender", 255, nullptr, 0, nullptr);
    xTaskCreate(
        [](void*) {
          vTaskDelay(300);
          int v = 0;
          xQueueReceive(gQueue, &v, 0);
          harness::note(format("took %ld", v));
          xQueueReceive(gQueue, &v, portMAX_DELAY);
          harness::note(format("took %ld", v));
          for (;;) vTaskDelay(1000);
        },
        "receiver", 255, nullptr, 0, nullptr);
  });
  ASSERT_TRUE(o.childOk);
  const auto n = notes(o);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0], "took 1");
  EXPECT_EQ(n[2], "took 2");
  for (const auto& l : o.lines) {
    if (l.text == "second send done") {
      EXPECT_GE(l.ms, 300.0);
    }
  }
}

TEST(Queue, TimedReceiveGivesUpAfterItsTicks) {
  const Outcome o = runTasks(1, [] {
    gQueue = xQueueCreate(1, sizeof(int));
    xTaskCreate(
        [](void*) {
          int v = 5;
          const portTickType before = xTaskGetTickCount();
          const long r = xQueueReceive(gQueue, &v, 50);
          harness::note(
              format("result %ld after %ld ticks", r,
                     static_cast<long>(xTaskGetTickCount() - before)));
          for (;;) vTaskDelay(1000);
        },
        "timed", 255, nullptr, 0, nullptr);
  });
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(notes(o), (std::vector<std::string>{"result 0 after 50 ticks"}));
}

TEST(Queue, SendFromInterruptDropsWhenFullAndFlagsAWokenTask) {
  Scenario s;
  s.stopAtSeconds = 0.5;
  s.boot = [] {
    gQueue = xQueueCreate(2, sizeof(int));
    xTaskCreate(
        [](void*) {
          vTaskDelay(200);
          int v = 0;
          while (xQueueReceive(gQueue, &v, 0) == pdPASS) {
            harness::note(format("task got %ld", v));
          }
          xQueueReceive(gQueue, &v, portMAX_DELAY);
          harness::note(format("task woke with %ld", v));
          for (;;) vTaskDelay(1000);
        },
        "reader", 255, nullptr, 0, nullptr);
    vTaskStartScheduler();
  };
  s.setup = [] {
    harness::at(100, [] {
      signed portBASE_TYPE woken = pdFALSE;
      for (int v = 1; v <= 3; ++v) {
        const long r = xQueueSendFromISR(gQueue, &v, &woken);
        harness::note(format("isr send %ld result %ld", v, r));
      }
      harness::note(format("woken %ld", woken));
    });
    harness::at(300, [] {
      signed portBASE_TYPE woken = pdFALSE;
      int v = 9;
      xQueueSendFromISR(gQueue, &v, &woken);
      harness::note(format("woken %ld", woken));
    });
  };
  const Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(notes(o), (std::vector<std::string>{
                          "isr send 1 result 1", "isr send 2 result 1",
                          "isr send 3 result 0", "woken 0", "task got 1",
                          "task got 2", "woken 1", "task woke with 9"}));
}

// A task made ready by a task-level queue operation pre-empts the caller at
// once when its priority is higher; at an equal priority it waits for its
// turn. The waiter blocks first (it is created first and runs first at the
// higher priority, or is given a head start at the same one); at tick 10 the
// other task sends to the queue (waking a receiver) or receives from the full
// queue (waking a sender) and writes a note right after the call.
struct WakeCase {
  bool waiterSends;  // the waiter waits to send on a full queue
  unsigned waiterPriority;
  const char* firstNote;
};
WakeCase gWake;

TEST(Queue, TaskLevelWakeOfAHigherPriorityRunsBeforeTheCallersNextStep) {
  const WakeCase cases[] = {{false, 2, "waiter"},
                            {true, 2, "waiter"},
                            {false, 0, "caller"},
                            {true, 0, "caller"}};
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(std::string(c.waiterSends ? "sender" : "receiver") +
                 " at priority " + std::to_string(c.waiterPriority));
    gWake = c;
    const Outcome o = runTasks(0.1, [] {
      gQueue = xQueueCreate(1, sizeof(int));
      if (gWake.waiterSends) {
        int v = 1;
        xQueueSend(gQueue, &v, 0);  // full before anyone runs
      }
      xTaskCreate(
          [](void*) {
            int v = 2;
            if (gWake.waiterSends) {
              xQueueSend(gQueue, &v, portMAX_DELAY);
            } else {
              xQueueReceive(gQueue, &v, portMAX_DELAY);
            }
            harness::note(format("waiter at tick %ld", xTaskGetTickCount()));
            for (;;) vTaskDelay(1000);
          },
          "waiter", 255, nullptr, gWake.waiterPriority, nullptr);
      xTaskCreate(
          [](void*) {
            vTaskDelay(10);
            int v = 3;
            if (gWake.waiterSends) {
              xQueueReceive(gQueue, &v, 0);
            } else {
              xQueueSend(gQueue, &v, 0);
            }
            harness::note(format("caller at tick %ld", xTaskGetTickCount()));
            for (;;) vTaskDelay(1000);
          },
          "caller", 255, nullptr, 0, nullptr);
    });
    ASSERT_TRUE(o.childOk);
    const auto n = notes(o);
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].substr(0, n[0].find(' ')), c.firstNote);
    for (const auto& note : n) {
      EXPECT_NE(note.find("at tick 10"), std::string::npos) << note;
    }
  }
}

TEST(Queue, CreateRefusesALengthTimesSizeThatOverflows) {
  const Outcome o = runTasks(0.01, [] {
    using U = unsigned portBASE_TYPE;
    constexpr U kMax = std::numeric_limits<U>::max();
    struct Case {
      U length;
      U itemSize;
    };
    // Products that wrap around to 0, 1 and a small number of bytes, then
    // one that fits.
    const Case cases[] = {
        {kMax / 2 + 1, 2}, {kMax, kMax}, {kMax / 4 + 2, 4}, {4, 16}};
    for (const Case& c : cases) {
      harness::note(xQueueCreate(c.length, c.itemSize) == nullptr ? "null"
                                                                  : "queue");
    }
  });
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(notes(o),
            (std::vector<std::string>{"null", "null", "null", "queue"}));
}

// The idle jump of the simulator must not pass over a delayed task's wake
// tick. Task A's timed wait ends early when an interrupt sends at 50 ms;
// task C's delay must still end at tick 500.
TEST(Delay, DelayEndsOnTimeAfterAnotherTasksWaitEndedEarly) {
  Scenario s;
  s.stopAtSeconds = 2;
  s.boot = [] {
    gQueue = xQueueCreate(1, sizeof(int));
    xTaskCreate(
        [](void*) {
          int v = 0;
          xQueueReceive(gQueue, &v, 100);
          harness::note(format("A got %ld", v));
          xQueueReceive(gQueue, &v, portMAX_DELAY);
          for (;;) vTaskDelay(100000);
        },
        "A", 255, nullptr, 0, nullptr);
    xTaskCreate(
        [](void*) {
          vTaskDelay(500);
          harness::note(format("C woke at tick %ld", xTaskGetTickCount()));
          for (;;) vTaskDelay(100000);
        },
        "C", 255, nullptr, 0, nullptr);
    vTaskStartScheduler();
  };
  s.setup = [] {
    harness::at(50, [] {
      signed portBASE_TYPE woken = pdFALSE;
      int v = 7;
      xQueueSendFromISR(gQueue, &v, &woken);
    });
  };
  const Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(notes(o),
            (std::vector<std::string>{"A got 7", "C woke at tick 500"}));
}

// A wake tick of 0xFFFFFFFF is a tick like any other.
TEST(Delay, WakeTickAtTheLastTickBeforeTheWrap) {
  const Outcome o = runTasks(1, [] {
    xTaskCreate(
        [](void*) {
          vTaskStepTick(0xFFFFFFFFu - 300u - xTaskGetTickCount());
          vTaskDelay(300);
          harness::note(format("woke at %lx", xTaskGetTickCount()));
          vTaskDelay(5);
          harness::note(format("then at %lx", xTaskGetTickCount()));
          for (;;) vTaskDelay(100000);
        },
        "last", 255, nullptr, 0, nullptr);
  });
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(notes(o),
            (std::vector<std::string>{"woke at ffffffff", "then at 4"}));
}

// A delay is a count of ticks from now, whatever the count: one of
// 0xFFFFFFFF ticks (the value a queue wait takes for "forever") ends
// 0xFFFFFFFF ticks later, by vTaskDelay or by vTaskDelayUntil. The sleeper
// starts 300 ticks before the wrap; a helper of higher priority, woken past
// the wrap, steps the tick count to ten ticks before the wake.
struct LongDelayCase {
  const char* how;
  void (*delay)();
};
LongDelayCase gLongDelay;
constexpr portTickType kLongDelayStart = 0xFFFFFFFFu - 300u;
constexpr portTickType kLongDelayWake = kLongDelayStart - 1u;

TEST(Delay, AllOnesTicksIsACountNotForever) {
  const LongDelayCase cases[] = {
      {"vTaskDelay", [] { vTaskDelay(0xFFFFFFFFu); }},
      {"vTaskDelayUntil",
       [] {
         portTickType previous = xTaskGetTickCount();
         vTaskDelayUntil(&previous, 0xFFFFFFFFu);
       }},
  };
  for (const LongDelayCase& c : cases) {
    SCOPED_TRACE(c.how);
    gLongDelay = c;
    const Outcome o = runTasks(1, [] {
      xTaskCreate(
          [](void*) {
            vTaskStepTick(kLongDelayStart - xTaskGetTickCount());
            gLongDelay.delay();
            harness::note(format("woke at %lx", xTaskGetTickCount()));
            for (;;) vTaskDelay(100000);
          },
          "sleeper", 255, nullptr, 1, nullptr);
      xTaskCreate(
          [](void*) {
            vTaskDelay(5);  // the sleeper has started its delay
            vTaskDelay(400);
            harness::note(xTaskGetTickCount() < 1000
                              ? "helper past the wrap"
                              : "helper before the wrap");
            vTaskStepTick(kLongDelayWake - 10u - xTaskGetTickCount());
            for (;;) vTaskDelay(100000);
          },
          "helper", 255, nullptr, 2, nullptr);
    });
    ASSERT_TRUE(o.childOk);
    EXPECT_EQ(notes(o), (std::vector<std::string>{
                            "helper past the wrap",
                            format("woke at %lx", kLongDelayWake)}));
  }
}

// vTaskDelay(0) is a yield, with the scheduler held too: the switch then
// waits for the scheduler's resumption. The holder runs first (created
// last at the other task's priority); the other task is always ready.
volatile bool gOtherNoted = false;

TEST(Delay, DelayOfNoTicksIsAYieldEvenWithTheSchedulerHeld) {
  const Outcome o = runTasks(0.05, [] {
    xTaskCreate(
        [](void*) {
          for (;;) {
            if (!gOtherNoted) {
              gOtherNoted = true;
              harness::note("other");
            }
            (void)xTaskGetTickCount();  // virtual time passes
          }
        },
        "other", 255, nullptr, 1, nullptr);
    xTaskCreate(
        [](void*) {
          vTaskSuspendAll();
          vTaskDelay(0);
          harness::note("holder goes on");
          xTaskResumeAll();
          harness::note("holder after the resumption");
          for (;;) vTaskDelay(1000);
        },
        "holder", 255, nullptr, 1, nullptr);
  });
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(o.end, "stopped");
  EXPECT_EQ(notes(o),
            (std::vector<std::string>{"holder goes on", "other",
                                      "holder after the resumption"}));
}

// vTaskDelayUntil keeps its grid of periods: a call made before the next
// grid tick waits for it; one made on it or later (the period ran late)
// returns at once, and the period after still ends on the grid.
long gBusyUntilTick;

TEST(Delay, DelayUntilKeepsTheGridWhenAPeriodRunsLate) {
  struct Case {
    long busyUntilTick;
    const char* notes;
  };
  const Case cases[] = {
      {3, "returned at 10 previous 10|returned at 20 previous 20"},
      {10, "returned at 10 previous 10|returned at 20 previous 20"},
      {15, "returned at 15 previous 10|returned at 20 previous 20"},
      {25, "returned at 25 previous 10|returned at 25 previous 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busyUntilTick);
    gBusyUntilTick = c.busyUntilTick;
    const Outcome o = runTasks(0.1, [] {
      xTaskCreate(
          [](void*) {
            portTickType previous = xTaskGetTickCount();
            while (xTaskGetTickCount() <
                   static_cast<portTickType>(gBusyUntilTick)) {
            }
            for (int i = 0; i < 2; ++i) {
              vTaskDelayUntil(&previous, 10);
              harness::note(format("returned at %ld previous %ld",
                                   static_cast<long>(xTaskGetTickCount()),
                                   static_cast<long>(previous)));
            }
            for (;;) vTaskDelay(1000);
          },
          "periodic", 255, nullptr, 1, nullptr);
    });
    ASSERT_TRUE(o.childOk);
    std::string joined;
    for (const auto& n : notes(o)) joined += (joined.empty() ? "" : "|") + n;
    EXPECT_EQ(joined, c.notes);
  }
}

// ---- Scheduling -------------------------------------------------------------

volatile long gTurns[2];
volatile long gLastRunner = -1;
volatile long gSwitches = 0;
unsigned gBusyPriority;

// Two busy tasks at one priority take turns, one tick each: at the idle
// priority (the idle task yields at once when its turn comes) and above it,
// where they are the only two ready.
TEST(Scheduling, EqualPrioritiesTakeTurnsEachTick) {
  for (const unsigned priority : {0u, 1u}) {
    SCOPED_TRACE(priority);
    gBusyPriority = priority;
    const Outcome o = runTasks(0.05, [] {
      for (long n = 0; n < 2; ++n) {
        xTaskCreate(
            [](void* p) {
              const long me = reinterpret_cast<long>(p);
              portTickType lastTick = ~portTickType(0);
              for (;;) {
                const portTickType t = xTaskGetTickCount();
                if (gLastRunner != me) {
                  ++gSwitches;
                  gLastRunner = me;
                  if (t != lastTick && t < 20) {
                    harness::note(format("task %ld runs at tick %ld", me, t));
                  }
                }
                lastTick = t;
                ++gTurns[me];
              }
            },
            "busy", 255, reinterpret_cast<void*>(n), gBusyPriority, nullptr);
      }
    });
    ASSERT_TRUE(o.childOk);
    const auto n = notes(o);
    ASSERT_GE(n.size(), 8u);
    long previousTick = -1;
    long previousTask = -1;
    for (std::size_t i = 0; i < n.size(); ++i) {
      long task = -1;
      long tick = -1;
      ASSERT_EQ(
          std::sscanf(n[i].c_str(), "task %ld runs at tick %ld", &task, &tick),
          2);
      EXPECT_NE(task, previousTask) << n[i];
      previousTask = task;
      if (previousTick >= 0) {
        EXPECT_EQ(tick, previousTick + 1) << n[i];
      }
      previousTick = tick;
    }
  }
}

// The highest ready priority runs: tasks created at priorities 1, 3 and 2
// each write a note and wait; they run from the highest down, and the
// lowest one never runs while a busy task above it is ready.
TEST(Scheduling, HighestReadyPriorityRunsFirst) {
  const Outcome o = runTasks(0.02, [] {
    for (long priority : {1L, 3L, 2L}) {
      xTaskCreate(
          [](void* p) {
            harness::note(format("priority %ld at tick %ld",
                                 reinterpret_cast<long>(p),
                                 static_cast<long>(xTaskGetTickCount())));
            vTaskDelay(5);
            if (reinterpret_cast<long>(p) == 2) {
              // Busy from tick 5 to 10: the task below must wait.
              while (xTaskGetTickCount() < 10) {
              }
            }
            harness::note(format("priority %ld at tick %ld",
                                 reinterpret_cast<long>(p),
                                 static_cast<long>(xTaskGetTickCount())));
            for (;;) vTaskDelay(1000);
          },
          "ranked", 255, reinterpret_cast<void*>(priority),
          static_cast<unsigned>(priority), nullptr);
    }
  });
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(notes(o), (std::vector<std::string>{
                          "priority 3 at tick 0", "priority 2 at tick 0",
                          "priority 1 at tick 0", "priority 3 at tick 5",
                          "priority 2 at tick 10", "priority 1 at tick 10"}));
}

// xTaskResumeAll readies the tasks woken while the scheduler was held and
// switches to one when the call that woke it asked for a switch: from an
// interrupt, a waiter not below the holder; from the holder's own queue
// call, a waiter above it. The waiter then runs before the holder's next
// step; otherwise after it.
struct ResumeCase {
  bool byInterrupt;
  unsigned waiterPriority;
  bool switches;
};
ResumeCase gResume;

TEST(Scheduling, ResumeAllSwitchesWhenTheWakingCallAskedForIt) {
  const ResumeCase cases[] = {{true, 2, true},
                              {true, 1, true},
                              {true, 0, false},
                              {false, 2, true},
                              {false, 1, false}};
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(std::string(c.byInterrupt ? "interrupt" : "task") +
                 " wakes a waiter at priority " +
                 std::to_string(c.waiterPriority));
    gResume = c;
    Scenario s;
    s.stopAtSeconds = 0.3;
    s.boot = [] {
      gQueue = xQueueCreate(1, sizeof(int));
      xTaskCreate(
          [](void*) {
            int v = 0;
            xQueueReceive(gQueue, &v, portMAX_DELAY);
            harness::note(format("waiter got %ld", v));
            for (;;) vTaskDelay(1000);
          },
          "waiter", 255, nullptr, gResume.waiterPriority, nullptr);
      xTaskCreate(
          [](void*) {
            vTaskDelay(98);
            vTaskSuspendAll();
            if (gResume.byInterrupt) {
              // Busy for about five ticks of virtual time, over the
              // interrupt at 100 ms.
              for (int i = 0; i < 7000; ++i) (void)xTaskGetTickCount();
            } else {
              int v = 7;
              xQueueSend(gQueue, &v, 0);
            }
            const long switched = xTaskResumeAll();
            harness::note(format("holder resumed, switched %ld", switched));
            for (;;) vTaskDelay(1000);
          },
          "holder", 255, nullptr, 1, nullptr);
      vTaskStartScheduler();
    };
    s.setup = [] {
      if (!gResume.byInterrupt) return;
      harness::at(100, [] {
        signed portBASE_TYPE woken = pdFALSE;
        int v = 7;
        xQueueSendFromISR(gQueue, &v, &woken);
      });
    };
    const Outcome o = harness::run(s);
    ASSERT_TRUE(o.childOk);
    const std::string holder =
        format("holder resumed, switched %ld", c.switches ? 1 : 0);
    EXPECT_EQ(notes(o),
              c.switches ? (std::vector<std::string>{"waiter got 7", holder})
                         : (std::vector<std::string>{holder, "waiter got 7"}));
  }
}

TEST(Scheduling, SuspendedSchedulerHoldsOtherTasksAndCatchesUpTicks) {
  const Outcome o = runTasks(0.2, [] {
    xTaskCreate(
        [](void*) {
          vTaskDelay(10);
          vTaskSuspendAll();
          const portTickType start = xTaskGetTickCount();
          harness::note("suspended");
          // Busy for about five ticks of virtual time.
          for (int i = 0; i < 7000; ++i) (void)xTaskGetTickCount();
          harness::note(format("ticks seen while held %ld",
                               static_cast<long>(xTaskGetTickCount() - start)));
          xTaskResumeAll();
          harness::note(format("resumed at tick %ld", xTaskGetTickCount()));
          for (;;) vTaskDelay(1000);
        },
        "holder", 255, nullptr, 0, nullptr);
    xTaskCreate(
        [](void*) {
          for (;;) {
            harness::note("other runs");
            vTaskDelay(1);
          }
        },
        "other", 255, nullptr, 0, nullptr);
  });
  ASSERT_TRUE(o.childOk);
  const auto n = notes(o);
  std::size_t i = 0;
  while (i < n.size() && n[i] != "suspended") ++i;
  ASSERT_LT(i + 1, n.size());
  // Nothing else ran while the scheduler was held.
  EXPECT_EQ(n[i + 1], "ticks seen while held 0");
  std::size_t r = i + 2;
  while (r < n.size() && n[r].rfind("resumed at tick ", 0) != 0) ++r;
  ASSERT_LT(r, n.size());
  const long resumedAt = std::stol(n[r].substr(16));
  EXPECT_GE(resumedAt, 14);  // the held ticks were counted on resume
}

// A broken kernel invariant stops the firmware like a fault does, naming
// the file and line of the check; the call that broke it does not return.
struct BrokenInvariant {
  const char* what;
  const char* file;
  void (*breakIt)();
};
BrokenInvariant gBroken;

TEST(Assertions, BrokenInvariantStopsTheFirmwareAtItsCheck) {
  const BrokenInvariant cases[] = {
      {"critical section left twice", "port.cpp",
       [] {
         portENTER_CRITICAL();
         portEXIT_CRITICAL();
         portEXIT_CRITICAL();
       }},
      {"scheduler resumed without suspension", "tasks.cpp",
       [] { xTaskResumeAll(); }},
      {"delay with the scheduler held", "tasks.cpp",
       [] {
         vTaskSuspendAll();
         vTaskDelay(5);
       }},
      {"receive wait with the scheduler held", "queue.cpp",
       [] {
         vTaskSuspendAll();
         int v = 0;
         xQueueReceive(gQueue, &v, 10);
       }},
      {"send wait with the scheduler held", "queue.cpp",
       [] {
         vTaskSuspendAll();
         int v = 0;
         xQueueSend(gQueue, &v, portMAX_DELAY);
       }},
      {"item removed from no list", "list.h",
       [] {
         rtos::ListItem item;
         rtos::listItemInit(&item, nullptr);
         rtos::listRemove(&item);
       }},
      {"item removed twice", "list.h",
       [] {
         rtos::List list;
         rtos::ListItem item;
         rtos::listInit(&list);
         rtos::listItemInit(&item, nullptr);
         rtos::listInsertEnd(&list, &item);
         rtos::listRemove(&item);
         item.container = &list;  // a stale link
         rtos::listRemove(&item);
       }},
      {"item inserted while in another list", "list.h",
       [] {
         rtos::List a;
         rtos::List b;
         rtos::ListItem item;
         rtos::listInit(&a);
         rtos::listInit(&b);
         rtos::listItemInit(&item, nullptr);
         rtos::listInsertEnd(&a, &item);
         rtos::listInsertOrdered(&b, &item);
       }},
  };
  for (const BrokenInvariant& c : cases) {
    SCOPED_TRACE(c.what);
    gBroken = c;
    const Outcome o = runTasks(0.1, [] {
      gQueue = xQueueCreate(1, sizeof(int));
      xTaskCreate(
          [](void*) {
            vTaskDelay(3);
            harness::note("breaking");
            gBroken.breakIt();
            harness::note("returned");
            for (;;) vTaskDelay(1000);
          },
          "breaker", 255, nullptr, 0, nullptr);
    });
    EXPECT_EQ(o.end, "halted");
    EXPECT_EQ(notes(o), std::vector<std::string>{"breaking"});
    const std::string prefix = std::string(c.file) + ":";
    ASSERT_EQ(o.haltedIn.rfind(prefix, 0), 0u) << o.haltedIn;
    const std::string line = o.haltedIn.substr(prefix.size());
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos)
        << o.haltedIn;
  }
}

// An interrupt may call the kernel only at a priority the kernel's critical
// sections mask; a more urgent one stops the firmware at the port's check
// before the queue is touched. TIMER0's handler is the test's own.
int gTimerPriorityLevel;

TEST(Assertions, KernelCallFromAnInterruptAboveTheSyscallLevelStops) {
  struct Case {
    int level;  // the top five bits of TIMER0's priority byte
    bool stops;
  };
  constexpr int kSyscallLevel = configMAX_SYSCALL_INTERRUPT_PRIORITY >> 3;
  for (const Case c : {Case{kSyscallLevel, false}, Case{31, false},
                       Case{kSyscallLevel - 1, true}, Case{0, true}}) {
    SCOPED_TRACE(c.level);
    gTimerPriorityLevel = c.level;
    Scenario s;
    s.stopAtSeconds = 0.3;
    s.boot = [] {
      gQueue = xQueueCreate(1, sizeof(int));
      NVIC->IP[TIMER0_IRQn] = static_cast<uint8_t>(gTimerPriorityLevel << 3);
      NVIC->ISER[0] = 1UL << TIMER0_IRQn;
      xTaskCreate(
          [](void*) {
            int v = 0;
            xQueueReceive(gQueue, &v, portMAX_DELAY);
            harness::note(format("task got %ld", v));
            for (;;) vTaskDelay(1000);
          },
          "reader", 255, nullptr, 0, nullptr);
      vTaskStartScheduler();
    };
    s.setup = [] { harness::at(100, [] { sim::pulseIrq(TIMER0_IRQn); }); };
    const Outcome o = harness::run(s);
    if (c.stops) {
      EXPECT_EQ(o.end, "halted");
      EXPECT_EQ(o.haltedIn.rfind("port.cpp:", 0), 0u) << o.haltedIn;
      EXPECT_EQ(notes(o), std::vector<std::string>{});
    } else {
      ASSERT_TRUE(o.childOk);
      EXPECT_EQ(o.end, "stopped");
      EXPECT_EQ(notes(o), std::vector<std::string>{"task got 7"});
    }
  }
}

TEST(Tasks, NameKeepsElevenCharacters) {
  const Outcome o = runTasks(0.01, [] {
    xTaskCreate(
        [](void*) {
          harness::note(pcTaskGetTaskName(nullptr));
          for (;;) vTaskDelay(1000);
        },
        "NCProcessing", 255, nullptr, 0, nullptr);
  });
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(notes(o), (std::vector<std::string>{"NCProcessin"}));
}

}  // namespace

extern "C" void TIMER0_IRQHandler(void) {
  signed portBASE_TYPE woken = pdFALSE;
  int v = 7;
  xQueueSendFromISR(gQueue, &v, &woken);
  portEND_SWITCHING_ISR(woken);
}
