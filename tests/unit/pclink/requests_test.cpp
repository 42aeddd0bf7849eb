// Request processing and replies in development mode: replies go to the
// console, followed by one more CR; the LRC of requests is not checked.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "FreeRTOS.h"
#include "controlador_trajetoria.h"
#include "main.h"
#include "modbus.h"
#include "pclink_support.h"
#include "queue.h"
#include "quillet.h"

namespace {

class RequestTest : public PcLinkTest {
 protected:
  // The command waiting in qControlCommands, or NO_CMD when there is none.
  int takeCommand() {
    trj_Data data;
    data.command = NO_CMD;
    if (xQueueReceive(qControlCommands, &data, 0) != pdTRUE) {
      return NO_CMD;
    }
    return data.command;
  }
};

TEST_F(RequestTest, ReadOfTheLineRegister) {
  stt_setCurrentLine(5);
  std::string request = ":010300030001B8\r\n";
  EXPECT_EQ(send(request), traceOf(request) + ":0103010576\r\n" + "\r");
  EXPECT_EQ(_state, HUNTING_FOR_START_OF_MESSAGE);
  EXPECT_EQ(fakeUart.sendCalls, 0);
}

TEST_F(RequestTest, WriteOfTheStartRegister) {
  std::string request = ":010600000118\r\n";
  EXPECT_EQ(send(request), traceOf(request) +
                               "Register 0 Value 1\nstart program\n"
                               ":010601000117\r\n\r");
  EXPECT_EQ(takeCommand(), CMD_START);
  EXPECT_EQ(takeCommand(), NO_CMD);
  EXPECT_EQ(_state, HUNTING_FOR_START_OF_MESSAGE);
}

struct ReadCase {
  const char* name;
  float x, y, z;
  int line;
  const char* request;
  const char* reply;
};

// Test names and failure messages show the case by its name.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadReplyTest : public RequestTest,
                      public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadReplyTest, CarriesTheLowEightBitsOfTheValue) {
  const ReadCase& c = GetParam();
  stt_setX(c.x);
  stt_setY(c.y);
  stt_setZ(c.z);
  stt_setCurrentLine(c.line);
  std::string request = c.request;
  EXPECT_EQ(send(request), traceOf(request) + c.reply + "\r");
}

const float kNaN = std::nanf("");

INSTANTIATE_TEST_SUITE_P(
    Values, ReadReplyTest,
    ::testing::Values(ReadCase{"line_300", 0, 0, 0, 300, ":010300030001B8\r\n",
                               ":0103012C66\r\n"},
                      ReadCase{"line_minus_2", 0, 0, 0, -2,
                               ":010300030001B8\r\n", ":010301FE50\r\n"},
                      ReadCase{"x_minus_2_9", -2.9f, 0, 0, 0,
                               ":010300000001BB\r\n", ":010301FE50\r\n"},
                      ReadCase{"y_2_9", 0, 2.9f, 0, 0, ":010300010001BA\r\n",
                               ":0103010279\r\n"},
                      ReadCase{"z_300_5", 0, 0, 300.5f, 0,
                               ":010300020001B9\r\n", ":0103012C66\r\n"},
                      ReadCase{"x_nan", kNaN, 0, 0, 0, ":010300000001BB\r\n",
                               ":010301007B\r\n"},
                      ReadCase{"unknown_register_4", 0, 0, 0, 5,
                               ":010300040001B7\r\n", ":010301FF4F\r\n"},
                      ReadCase{"unknown_register_255", 0, 0, 0, 5,
                               ":010300FF00018F\r\n", ":010301FF4F\r\n"},
                      ReadCase{"any_slave_address", 0, 0, 0, 5,
                               ":FF03000300018D\r\n", ":0103010576\r\n"},
                      ReadCase{"wrong_lrc_not_checked", 0, 0, 0, 5,
                               ":01030003000100\r\n", ":0103010576\r\n"},
                      ReadCase{"shortest_read", 0, 0, 0, 5, ":0103000379\r\n",
                               ":0103010576\r\n"}),
    [](const ::testing::TestParamInfo<ReadCase>& param) {
      return std::string(param.param.name);
    });

struct WriteCase {
  const char* name;
  const char* request;
  const char* trace;
  const char* reply;
  int queued;
};

// Test names and failure messages show the case by its name.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteReplyTest : public RequestTest,
                       public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteReplyTest, CarriesTheRegisterAndTheResult) {
  const WriteCase& c = GetParam();
  std::string request = c.request;
  EXPECT_EQ(send(request), traceOf(request) + c.trace + c.reply + "\r");
  EXPECT_EQ(takeCommand(), c.queued);
}

INSTANTIATE_TEST_SUITE_P(
    Values, WriteReplyTest,
    ::testing::Values(
        // The value written is not echoed: the result 01 stands in its place.
        WriteCase{"start_with_5", ":010600000514\r\n",
                  "Register 0 Value 5\nstart program\n", ":010601000117\r\n",
                  CMD_START},
        WriteCase{"start_with_255", ":01060000FFED\r\n",
                  "Register 0 Value 255\nstart program\n", ":010601000117\r\n",
                  CMD_START},
        WriteCase{"unknown_register_1", ":010600010513\r\n",
                  "Register 1 Value 5\nunknown register to write\n",
                  ":010601010116\r\n", NO_CMD},
        // The register number is encoded again, so in upper case.
        WriteCase{"lower_case_register", ":0106000a01E7\r\n",
                  "Register 10 Value 1\nunknown register to write\n",
                  ":0106010A0106\r\n", NO_CMD}),
    [](const ::testing::TestParamInfo<WriteCase>& param) {
      return std::string(param.param.name);
    });

TEST_F(RequestTest, OtherFunctionCodesGetNoReply) {
  for (const char* code : {"00", "01", "04", "05", "10", "15", "16", "FF"}) {
    SCOPED_TRACE(code);
    std::string request = std::string(":01") + code + "0000000100\r\n";
    EXPECT_EQ(send(request), traceOf(request));
    EXPECT_EQ(takeCommand(), NO_CMD);
    EXPECT_EQ(_state, HUNTING_FOR_START_OF_MESSAGE);
  }
}

// Frames too short for the fields of their function are dropped without a
// reply, also when an earlier frame left those fields in the buffer.
TEST_F(RequestTest, ShortFramesAreDroppedUnread) {
  stt_setCurrentLine(5);
  std::string earlierRead = ":010300030001B8\r\n";
  std::string earlierWrite = ":010600000118\r\n";
  send(earlierRead);
  send(earlierWrite);
  ASSERT_EQ(takeCommand(), CMD_START);

  for (const char* frame :
       {":\r\n", ":0\r\n", ":0103\r\n", ":010303\r\n", ":0103000\r\n",
        ":010300379\r\n",                 // register number runs into the LRC
        ":0106\r\n", ":01060000018\r\n",  // value runs into the LRC
        ":0106000001\r\n"}) {
    std::string request = frame;
    SCOPED_TRACE(request.substr(1, request.size() - 3));
    EXPECT_EQ(send(request), traceOf(request));
    EXPECT_EQ(takeCommand(), NO_CMD);
    EXPECT_EQ(_state, HUNTING_FOR_START_OF_MESSAGE);
  }
}

}  // namespace
