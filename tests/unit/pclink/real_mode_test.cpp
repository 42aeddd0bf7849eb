// The PC link in real mode: characters polled from UART0, the LRC of every
// request checked, replies sent on UART0.
#include <gtest/gtest.h>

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

class RealModeTest : public PcLinkTest {
 protected:
  int pendingCommands() {
    return static_cast<int>(uxQueueMessagesWaiting(qControlCommands));
  }
};

TEST_F(RealModeTest, InitSelectsRealModeAndBringsUpUart0) {
  EXPECT_EQ(_mode, REAL_MODE);
  EXPECT_EQ(_state, HUNTING_FOR_START_OF_MESSAGE);
  EXPECT_EQ(fakeUart.initCalls, 1);
  EXPECT_EQ(fakeUart.initPort, 0u);
  EXPECT_EQ(fakeUart.initBaud, 9600u);
}

TEST_F(RealModeTest, EmptyPollIsTracedAsFfAndStoresNothing) {
  EXPECT_EQ(poll(), "got ff\n");
  EXPECT_EQ(_state, HUNTING_FOR_START_OF_MESSAGE);

  receive(":0");
  EXPECT_EQ(poll(), "got ff\n");
  EXPECT_EQ(_state, HUNTING_FOR_END_OF_MESSAGE);
  EXPECT_EQ(idxRxBuffer, 1);
  EXPECT_EQ(fakeUart.getCalls, 4);
}

TEST_F(RealModeTest, ReceivedFfIsStored) {
  EXPECT_EQ(receive(":\xff"), "got 3a\ngot ff\n");
  EXPECT_EQ(idxRxBuffer, 1);
  EXPECT_EQ(rxBuffer[1], 0xFF);
}

TEST_F(RealModeTest, ReadIsAnsweredOnUart0) {
  stt_setCurrentLine(5);
  std::string request = ":010300030001B8\r\n";
  EXPECT_EQ(send(request), traceOf(request) + "LCR rx=b8 calc=b8 \n");
  EXPECT_EQ(fakeUart.sent, ":0103010576\r\n");
  EXPECT_EQ(fakeUart.sendCalls, 1);
}

TEST_F(RealModeTest, WriteIsAnsweredOnUart0) {
  std::string request = ":010600000118\r\n";
  EXPECT_EQ(send(request), traceOf(request) +
                               "LCR rx=18 calc=18 \n"
                               "Register 0 Value 1\nstart program\n");
  EXPECT_EQ(fakeUart.sent, ":010601000117\r\n");
  EXPECT_EQ(pendingCommands(), 1);
}

struct LrcCase {
  const char* name;
  const char* request;
  const char* lrcTrace;
  const char* reply;  // empty: dropped
};

// Test names and failure messages show the case by its name.
void PrintTo(const LrcCase& c, std::ostream* os) { *os << c.name; }

class LrcCheckTest : public RealModeTest,
                     public ::testing::WithParamInterface<LrcCase> {};

TEST_P(LrcCheckTest, DecidesWhetherTheRequestIsAnswered) {
  const LrcCase& c = GetParam();
  stt_setCurrentLine(5);
  std::string request = c.request;
  EXPECT_EQ(send(request), traceOf(request) + c.lrcTrace);
  EXPECT_EQ(fakeUart.sent, c.reply);
  EXPECT_EQ(_state, HUNTING_FOR_START_OF_MESSAGE);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LrcCheckTest,
    ::testing::Values(
        LrcCase{"lower_case_lrc", ":010300030001b8\r\n", "LCR rx=b8 calc=b8 \n",
                ":0103010576\r\n"},
        LrcCase{"mismatch", ":010300030001B9\r\n", "LCR rx=b9 calc=b8 \n", ""},
        LrcCase{"byte_wise_lrc_rejected", ":010300030001FB\r\n",
                "LCR rx=fb calc=b8 \n", ""},
        // Lower case in a field changes the character sum, and so the LRC.
        LrcCase{"upper_case_field", ":0103000A0001AA\r\n",
                "LCR rx=aa calc=aa \n", ":010301FF4F\r\n"},
        LrcCase{"lower_case_field", ":0103000a00018A\r\n",
                "LCR rx=8a calc=8a \n", ":010301FF4F\r\n"},
        LrcCase{"lower_case_field_with_upper_case_lrc", ":0103000a0001AA\r\n",
                "LCR rx=aa calc=8a \n", ""},
        LrcCase{"shortest_read", ":0103000379\r\n", "LCR rx=79 calc=79 \n",
                ":0103010576\r\n"}),
    [](const ::testing::TestParamInfo<LrcCase>& param) {
      return std::string(param.param.name);
    });

TEST_F(RealModeTest, WriteWithWrongLrcChangesNothing) {
  std::string request = ":010600000119\r\n";
  EXPECT_EQ(send(request), traceOf(request) + "LCR rx=19 calc=18 \n");
  EXPECT_EQ(fakeUart.sent, "");
  EXPECT_EQ(pendingCommands(), 0);
}

struct ShortCase {
  const char* request;
  const char* lrcTrace;  // empty: rejected before the LRC is read
};

// A frame needs room for its function code and LRC before either is read;
// the fields of its function must then stand before the LRC. The store is
// primed with a longer frame so that leftover fields would show.
TEST_F(RealModeTest, ShortFramesAreDroppedBeforeTheirFieldsAreRead) {
  stt_setCurrentLine(5);
  send(":010600000118\r\n");
  trj_Data data;
  ASSERT_EQ(xQueueReceive(qControlCommands, &data, 0), pdTRUE);
  std::string primed = fakeUart.sent;

  const ShortCase cases[] = {
      {":\r\n", ""},  // nothing before CR to take an LRC from
      {":3C\r\n", ""},
      {":0103C\r\n", ""},                            // one short of a function
      {":01033C\r\n", "LCR rx=3c calc=3c \n"},       // shortest with a function
      {":011539\r\n", "LCR rx=39 calc=39 \n"},       // write file: no reply
      {":0103003A9\r\n", "LCR rx=a9 calc=a9 \n"},    // one short of a read
      {":01060000049\r\n", "LCR rx=49 calc=49 \n"},  // one short of a write
  };
  for (const ShortCase& c : cases) {
    std::string request = c.request;
    SCOPED_TRACE(request.substr(1, request.size() - 3));
    EXPECT_EQ(send(request), traceOf(request) + c.lrcTrace);
    EXPECT_EQ(fakeUart.sent, primed);
    EXPECT_EQ(pendingCommands(), 0);
    EXPECT_EQ(_state, HUNTING_FOR_START_OF_MESSAGE);
  }
}

}  // namespace
