// The whole firmware from reset on the simulated board.
#include <gtest/gtest.h>

#include "controlador_trajetoria.h"
#include "firmware_run.h"
#include "main.h"

namespace {

TEST(Startup, PrintsItsTwoLinesFirstAndKeepsRunning) {
  harness::Scenario s;
  s.stopAtSeconds = 5;
  const harness::Outcome o = harness::run(s);
  ASSERT_TRUE(o.childOk);
  ASSERT_GE(o.lines.size(), 2u);
  EXPECT_EQ(o.lines[0].text, "nao apague esta linha");
  EXPECT_EQ(o.lines[1].text, "Hardware setup completed.");
#if COM_LINK_MODE == 0
  // With no command and no input the firmware has nothing more to say.
  EXPECT_EQ(o.lines.size(), 2u);
  EXPECT_EQ(o.console, "nao apague esta linha\nHardware setup completed.\n");
#else
  // In real mode the link polls UART0 without pause and traces each empty
  // poll.
  ASSERT_GE(o.lines.size(), 3u);
  EXPECT_EQ(o.lines[2].text, "got ff");
#endif
  EXPECT_EQ(o.end, "stopped");
}

TEST(Startup, TwoRunsWithTheSameInputsPrintTheSameBytes) {
  harness::Scenario s;
  s.stopAtSeconds = 12;
  s.setup = [] {
    harness::at(1050, [] {
      trj_Data data;
      data.command = CMD_START;
      signed portBASE_TYPE woken = pdFALSE;
      xQueueSendFromISR(qControlCommands, &data, &woken);
    });
  };
  const harness::Outcome a = harness::run(s);
  const harness::Outcome b = harness::run(s);
  ASSERT_TRUE(a.childOk);
  ASSERT_TRUE(b.childOk);
  EXPECT_EQ(a.console, b.console);
  ASSERT_EQ(a.lines.size(), b.lines.size());
  for (std::size_t i = 0; i < a.lines.size(); ++i) {
    EXPECT_EQ(a.lines[i].ms, b.lines[i].ms) << i;
  }
}

}  // namespace
