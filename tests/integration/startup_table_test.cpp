// main's start-up: the order of the modules' init operations, the queues'
// lengths and items, the tasks' names, stacks and priorities, and that the
// running firmware has what the table gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "comunicacao_pic.h"
#include "controlador_trajetoria.h"
#include "firmware_run.h"
#include "interpretador_comando.h"
#include "main.h"
#include "modbus.h"
#include "quillet.h"
#include "tessary.h"

namespace {

TEST(StartUpTable, InitOperationsRunInTheirOrder) {
  const main_InitStep expected[MAIN_INIT_STEPS] = {
      com_init, trj_init, pic_init, stt_init, ptj_init, ctl_init};
  const char* names[MAIN_INIT_STEPS] = {"com_init", "trj_init", "pic_init",
                                        "stt_init", "ptj_init", "ctl_init"};
  for (int i = 0; i < MAIN_INIT_STEPS; ++i) {
    EXPECT_EQ(main_initSteps[i], expected[i])
        << "step " << i << " should be " << names[i];
  }
}

TEST(StartUpTable, QueuesHaveTheirLengthsAndItems) {
  struct Expected {
    xQueueHandle* handle;
    unsigned long length;
    unsigned long itemSize;
  };
  const Expected expected[MAIN_QUEUES] = {
      {&qControlCommands, 1, 4}, {&qCommPIC, 2, 12}, {&qCommDev, 20, 1}};
  for (int i = 0; i < MAIN_QUEUES; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(main_queues[i].handle, expected[i].handle);
    EXPECT_EQ(main_queues[i].length, expected[i].length);
    EXPECT_EQ(main_queues[i].itemSize, expected[i].itemSize);
  }
}

TEST(StartUpTable, TasksHaveTheirNamesStacksAndPriorities) {
  struct Expected {
    pdTASK_CODE entry;
    const char* name;
  };
  const Expected expected[MAIN_TASKS] = {{taskBlinkLed, "BlinkLed"},
                                         {taskController, "Controller"},
                                         {taskNCProcessing, "NCProcessing"},
                                         {taskCommPIC, "CommPIC"}};
  for (int i = 0; i < MAIN_TASKS; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(main_tasks[i].entry, expected[i].entry);
    EXPECT_STREQ(main_tasks[i].name, expected[i].name);
    EXPECT_EQ(main_tasks[i].stackDepth, 255u);
    EXPECT_EQ(main_tasks[i].priority, 0u);
  }
}

// Runs `s` with a look at 20 ms: each queue's free slots (nothing is sent
// by then) and the number of tasks; returns the notes of the run.
std::vector<std::string> queuesAndTasksAt20Ms(harness::Scenario& s) {
  s.setup = [] {
    harness::at(20, [] {
      harness::note("free " +
                    std::to_string(uxQueueSpacesAvailable(qControlCommands)) +
                    " " + std::to_string(uxQueueSpacesAvailable(qCommPIC)) +
                    " " + std::to_string(uxQueueSpacesAvailable(qCommDev)));
      harness::note("tasks " + std::to_string(uxTaskGetNumberOfTasks()));
    });
  };
  const harness::Outcome o = harness::run(s);
  EXPECT_TRUE(o.childOk);
  std::vector<std::string> notes;
  for (const auto& l : o.lines) {
    if (l.note) notes.push_back(l.text);
  }
  return notes;
}

// The firmware as main starts it: each queue's free slots before anything
// is sent, and the four tasks beside the idle task.
TEST(StartUpTable, RunningFirmwareHasTheQueuesAndTasksOfTheTable) {
  harness::Scenario s;
  s.stopAtSeconds = 0.05;
  const std::vector<std::string> notes = queuesAndTasksAt20Ms(s);
  EXPECT_EQ(notes, (std::vector<std::string>{"free 1 2 20", "tasks 5"}));
}

// main's start-up with a hook: the hook sees the table's tasks in order,
// and those it refuses are not created; the init operations and queues are
// main's all the same.
TEST(StartUpTable, StartUpHookSeesEveryTaskAndLeavesOutThoseItRefuses) {
  harness::Scenario s;
  s.stopAtSeconds = 0.05;
  s.boot = [] {
    main_startUp([](main_TaskEntry* task) {
      harness::note(task->name);
      return task->entry == taskNCProcessing ? 1 : 0;
    });
  };
  const std::vector<std::string> notes = queuesAndTasksAt20Ms(s);
  EXPECT_EQ(notes,
            (std::vector<std::string>{"BlinkLed", "Controller", "NCProcessing",
                                      "CommPIC", "free 1 2 20", "tasks 2"}));
}

}  // namespace
