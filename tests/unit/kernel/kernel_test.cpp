// The kernel on the simulated CPU: queues, blocking and waking, delays,
// time slicing and scheduler suspension, each with tasks of the test's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "firmware_run.h"
#include "queue.h"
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

// ---- Delays
// ------------------------------------------------------------------

TEST(Delay, RelativeDelayCountsFromTheCall) {
  const Outcome o = runTasks(1, [] {
    xTaskCreate(
        [](void*) {
          for (int i = 0; i < 3; ++i) {
            vTaskDelay(100);
            harness::note(format("tick %ld", xTaskGetTickCount()));
          }
          for (;;) vTaskDelay(1000);
        },
        "delay", 255, nullptr, 0, nullptr);
  });
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(notes(o),
            (std::vector<std::string>{"tick 100", "tick 200", "tick 300"}));
}

TEST(Delay, DelayUntilKeepsItsGridAcrossTheTickCountWrap) {
  const Outcome o = runTasks(2, [] {
    xTaskCreate(
        [](void*) {
          // Start 500 ticks before the 32-bit tick count wraps.
          vTaskStepTick(0xFFFFFFFFu - 500u);
          portTickType wake = xTaskGetTickCount();
          const portTickType first = wake;
          for (int i = 0; i < 6; ++i) {
            vTaskDelayUntil(&wake, 200);
            harness::note(format(
                "at +%ld ref +%ld",
                static_cast<long>(
                    static_cast<portTickType>(xTaskGetTickCount() - first)),
                static_cast<long>(static_cast<portTickType>(wake - first))));
          }
          for (;;) vTaskDelay(1000);
        },
        "grid", 255, nullptr, 0, nullptr);
  });
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(notes(o), (std::vector<std::string>{
                          "at +200 ref +200", "at +400 ref +400",
                          "at +600 ref +600", "at +800 ref +800",
                          "at +1000 ref +1000", "at +1200 ref +1200"}));
}

TEST(Delay, DelayUntilAPastPointReturnsAtOnceAndCatchesUp) {
  const Outcome o = runTasks(2, [] {
    xTaskCreate(
        [](void*) {
          portTickType wake = xTaskGetTickCount();
          vTaskDelay(450);  // the period runs late by more than two periods
          for (int i = 0; i < 4; ++i) {
            vTaskDelayUntil(&wake, 200);
            harness::note(
                format("tick %ld ref %ld", xTaskGetTickCount(), wake));
          }
          for (;;) vTaskDelay(1000);
        },
        "late", 255, nullptr, 0, nullptr);
  });
  ASSERT_TRUE(o.childOk);
  EXPECT_EQ(notes(o),
            (std::vector<std::string>{"tick 450 ref 200", "tick 450 ref 400",
                                      "tick 600 ref 600", "tick 800 ref 800"}));
}

// ---- Scheduling
// -------------------------------------------------------------------

volatile long gTurns[2];
volatile long gLastRunner = -1;
volatile long gSwitches = 0;

TEST(Scheduling, EqualPrioritiesTakeTurnsEachTick) {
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
          "busy", 255, reinterpret_cast<void*>(n), 0, nullptr);
    }
  });
  ASSERT_TRUE(o.childOk);
  // The two busy tasks alternate, one tick each (the idle task yields at
  // once when its turn comes).
  const auto n = notes(o);
  ASSERT_GE(n.size(), 8u);
  long previousTick = -1;
  for (std::size_t i = 0; i < n.size(); ++i) {
    long task = -1;
    long tick = -1;
    ASSERT_EQ(
        std::sscanf(n[i].c_str(), "task %ld runs at tick %ld", &task, &tick),
        2);
    EXPECT_EQ(task, static_cast<long>(i % 2)) << n[i];
    if (previousTick >= 0) {
      EXPECT_EQ(tick, previousTick + 1) << n[i];
    }
    previousTick = tick;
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
