// The frame receiver in development mode: characters from qCommDev.
#include <gtest/gtest.h>

#include <string>

#include "modbus.h"
#include "pclink_support.h"

namespace {

class ReceiverTest : public PcLinkTest {};

TEST_F(ReceiverTest, StartsInDevelopmentModeWithoutTouchingUart0) {
  EXPECT_EQ(_mode, DEVELOPMENT_MODE);
  EXPECT_EQ(_state, HUNTING_FOR_START_OF_MESSAGE);
  receive(":01\r\n");
  EXPECT_EQ(fakeUart.initCalls, 0);
  EXPECT_EQ(fakeUart.getCalls, 0);
}

TEST_F(ReceiverTest, CharactersBeforeTheColonAreTracedAndDropped) {
  std::string input = "xy\r\n\x7f:";
  EXPECT_EQ(receive(input), traceOf(input));
  EXPECT_EQ(_state, HUNTING_FOR_END_OF_MESSAGE);
  EXPECT_EQ(idxRxBuffer, 0);
  EXPECT_EQ(rxBuffer[0], ':');
}

TEST_F(ReceiverTest, TraceIsLowerCaseHexWithoutLeadingZeros) {
  EXPECT_EQ(receive(":\x0a\xAB"), "got 3a\ngot a\ngot ab\n");
}

TEST_F(ReceiverTest, ColonInsideAFrameIsContent) {
  receive(":01:3");
  EXPECT_EQ(_state, HUNTING_FOR_END_OF_MESSAGE);
  EXPECT_EQ(idxRxBuffer, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rxBuffer), 5), ":01:3");
}

TEST_F(ReceiverTest, OnlyLfAfterCrEndsAFrame) {
  // A lone CR, a lone LF and LF CR are content.
  receive(":\rA\nB\n\r");
  EXPECT_EQ(_state, HUNTING_FOR_END_OF_MESSAGE);
  EXPECT_EQ(idxRxBuffer, 6);
  receive("\n");
  EXPECT_EQ(_state, MESSAGE_READY);
  EXPECT_EQ(idxRxBuffer, 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rxBuffer), 8), ":\rA\nB\n\r\n");
}

TEST_F(ReceiverTest, ShortestFrameIsColonCrLf) {
  receive(":\r\n");
  EXPECT_EQ(_state, MESSAGE_READY);
  EXPECT_EQ(idxRxBuffer, 2);
}

TEST_F(ReceiverTest, FrameOfAThousandCharactersCompletes) {
  std::string frame = ":" + std::string(997, 'A') + "\r\n";
  ASSERT_EQ(frame.size(), 1000u);
  receive(frame);
  EXPECT_EQ(_state, MESSAGE_READY);
  EXPECT_EQ(idxRxBuffer, 999);
  EXPECT_EQ(rxBuffer[998], '\r');
  EXPECT_EQ(rxBuffer[999], '\n');
}

// The store past the buffer's last slot would be caught by the address
// sanitizer these tests are built with.
TEST_F(ReceiverTest, LongerFrameIsDroppedAtItsThousandFirstCharacter) {
  receive(":" + std::string(998, 'A') + "\r");
  EXPECT_EQ(idxRxBuffer, 999);
  EXPECT_EQ(rxBuffer[999], '\r');

  std::string out = receive("\n");
  EXPECT_EQ(out, "got a\n");
  EXPECT_EQ(_state, HUNTING_FOR_START_OF_MESSAGE);
  EXPECT_EQ(idxRxBuffer, 0);
  EXPECT_EQ(rxBuffer[999], '\r');

  // The tail is ignored until a colon starts the next frame.
  receive("AB\r\n");
  EXPECT_EQ(_state, HUNTING_FOR_START_OF_MESSAGE);
  receive(":0");
  EXPECT_EQ(_state, HUNTING_FOR_END_OF_MESSAGE);
  EXPECT_EQ(idxRxBuffer, 1);
}

TEST_F(ReceiverTest, ByteFfIsAnOrdinaryCharacter) {
  EXPECT_EQ(receive(":\xff"), "got 3a\ngot ff\n");
  EXPECT_EQ(idxRxBuffer, 1);
  EXPECT_EQ(rxBuffer[1], 0xFF);
}

TEST_F(ReceiverTest, NextCharacterAfterAHandledFrameIsHuntedFor) {
  send(":01FF00\r\n");
  EXPECT_EQ(_state, HUNTING_FOR_START_OF_MESSAGE);
  send("0:");
  EXPECT_EQ(_state, HUNTING_FOR_END_OF_MESSAGE);
  EXPECT_EQ(idxRxBuffer, 0);
}

}  // namespace
