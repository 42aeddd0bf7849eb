// The register map: reads from the trajectory state, the start register.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "FreeRTOS.h"
#include "controlador_trajetoria.h"
#include "interpretador_comando.h"
#include "main.h"
#include "pclink_support.h"
#include "queue.h"
#include "quillet.h"

namespace {

class RegisterMapTest : public PcLinkTest {
 protected:
  int pendingCommands() {
    return static_cast<int>(uxQueueMessagesWaiting(qControlCommands));
  }
};

struct ReadCase {
  const char* name;
  int reg;
  float x, y, z;
  int line;
  int value;
};

TEST_F(RegisterMapTest, ReadsTruncateSaturateAndRejectUnknownNumbers) {
  const float nan = std::nanf("");
  const ReadCase cases[] = {
      {"x 2.9", REG_X, 2.9f, 0, 0, 0, 2},
      {"x -2.9", REG_X, -2.9f, 0, 0, 0, -2},
      {"x -0.9", REG_X, -0.9f, 0, 0, 0, 0},
      {"x NaN", REG_X, nan, 0, 0, 0, 0},
      {"x huge", REG_X, 3e9f, 0, 0, 0, INT_MAX},
      {"x infinite", REG_X, INFINITY, 0, 0, 0, INT_MAX},
      {"y 7.5", REG_Y, 1, 7.5f, 1, 0, 7},
      {"y -huge", REG_Y, 0, -3e9f, 0, 0, INT_MIN},
      {"z -1e10", REG_Z, 0, 0, -1e10f, 0, INT_MIN},
      {"z 123456", REG_Z, 0, 0, 123456.7f, 0, 123456},
      {"line 12345", REG_LINHA, 9, 9, 9, 12345, 12345},
      {"line -7", REG_LINHA, 0, 0, 0, -7, -7},
      {"register 4", 4, 0, 0, 0, 5, CTL_ERR},
      {"register 255", 255, 0, 0, 0, 5, CTL_ERR},
      {"register -1", -1, 0, 0, 0, 5, CTL_ERR},
      {"register INT_MIN", INT_MIN, 0, 0, 0, 5, CTL_ERR},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    stt_setX(c.x);
    stt_setY(c.y);
    stt_setZ(c.z);
    stt_setCurrentLine(c.line);
    EXPECT_EQ(ctl_ReadRegister(c.reg), c.value);
  }
}

TEST_F(RegisterMapTest, WritingTheStartRegisterQueuesStart) {
  int result = 0;
  std::string out = captureConsole([&] { result = ctl_WriteRegister(0, 0); });
  EXPECT_EQ(out, "Register 0 Value 0\nstart program\n");
  EXPECT_EQ(result, 1);
  trj_Data data;
  data.command = NO_CMD;
  ASSERT_EQ(xQueueReceive(qControlCommands, &data, 0), pdTRUE);
  EXPECT_EQ(data.command, CMD_START);
  EXPECT_EQ(pendingCommands(), 0);
}

TEST_F(RegisterMapTest, WritingAnyOtherRegisterQueuesNothing) {
  for (int reg : {1, 2, 3, 255, -1}) {
    SCOPED_TRACE(reg);
    int result = 0;
    std::string out =
        captureConsole([&] { result = ctl_WriteRegister(reg, 77); });
    EXPECT_EQ(out, "Register " + std::to_string(reg) +
                       " Value 77\nunknown register to write\n");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(pendingCommands(), 0);
  }
}

}  // namespace
