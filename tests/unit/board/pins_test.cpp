// The pin connect block and GPIO port 0 models through their registers.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "sim/models/gpio.h"
#include "sim/models/pincon.h"

namespace board_test {
namespace {

using sim::Gpio0;

class Pins : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    recordedSignals().clear();
  }
};

TEST_F(Pins, FunctionLookupReadsTheSelectorOfEachPin) {
  LPC_PINCON->PINSEL0 = 0x00000050;  // P0.2 TXD0, P0.3 RXD0
  LPC_PINCON->PINSEL1 = 0x00003000;  // P0.22 function 11
  LPC_PINCON->PINSEL4 = 0x00001555;  // P2.0..P2.6 function 01
  LPC_PINCON->PINSEL3 = 0x80000000;  // P1.31 function 10
  struct {
    unsigned port, pin, function;
  } const cases[] = {{0, 2, 1},  {0, 3, 1},  {0, 1, 0}, {0, 4, 0},
                     {0, 22, 3}, {0, 21, 0}, {2, 0, 1}, {2, 6, 1},
                     {2, 7, 0},  {1, 31, 2}, {1, 15, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(sim::pinFunction(c.port, c.pin), c.function)
        << "P" << c.port << "." << c.pin;
  }
}

TEST_F(Pins, SetAndClearDriveOnlyTheirOneBits) {
  LPC_GPIO0->FIODIR = 0x00000FF0;
  LPC_GPIO0->FIOSET = 0x000003C0;
  EXPECT_EQ(sim::gpio0().levels() & 0xFF0u, 0x3C0u);
  LPC_GPIO0->FIOCLR = 0x00000140;
  EXPECT_EQ(sim::gpio0().levels() & 0xFF0u, 0x280u);
  EXPECT_EQ(rd(LPC_GPIO0->FIOSET), 0x280u) << "reads the latch";
  EXPECT_EQ(sim::busRead(LPC_GPIO0_BASE + 0x1C, 4), 0u)
      << "write-only: the model reads it as 0";
  LPC_GPIO0->FIOPIN = 0x000000F0;  // writes the whole latch
  EXPECT_EQ(rd(LPC_GPIO0->FIOPIN) & 0xFF0u, 0x0F0u);
  EXPECT_EQ(rd(LPC_GPIO0->FIOSET), 0x0F0u);
}

TEST_F(Pins, MaskedPinsIgnoreWritesAndReadAsZero) {
  LPC_GPIO0->FIODIR = 0x000000FF;
  LPC_GPIO0->FIOSET = 0x000000FF;
  LPC_GPIO0->FIOMASK = 0x0000000F;
  EXPECT_EQ(rd(LPC_GPIO0->FIOPIN) & 0xFFu, 0xF0u);
  LPC_GPIO0->FIOCLR = 0x000000FF;
  LPC_GPIO0->FIOPIN = 0x00000000;
  EXPECT_EQ(sim::gpio0().levels() & 0xFFu, 0x0Fu) << "masked pins kept";
  LPC_GPIO0->FIOMASK = 0;
  LPC_GPIO0->FIOCLR = 0x000000FF;
  EXPECT_EQ(sim::gpio0().levels() & 0xFFu, 0u);
}

TEST_F(Pins, ByteAndHalfWordAccessesReachTheirLanes) {
  Gpio0& port = sim::gpio0();
  LPC_PINCON->PINMODE1 = 0xFFFFFFFF;          // P0.16..P0.31 pulled down
  port.write(Gpio0::kFIODIR + 2, 0x0040, 2);  // FIO0DIRU: bits 31:16
  EXPECT_EQ(rd(LPC_GPIO0->FIODIR), 0x00400000u);
  port.write(Gpio0::kFIOSET + 2, 0x40, 1);  // FIO0SET2: bits 23:16
  EXPECT_TRUE(port.level(22));
  EXPECT_EQ(port.read(Gpio0::kFIOPIN + 2, 1), 0x40u);
  port.write(Gpio0::kFIOCLR + 1, 0xFF, 1);  // another lane: no effect
  EXPECT_TRUE(port.level(22));
  port.write(Gpio0::kFIOCLR + 2, 0x40, 1);
  EXPECT_FALSE(port.level(22));
}

TEST_F(Pins, InputsFollowWhatDrivesThemOrElseTheirPull) {
  Gpio0& port = sim::gpio0();
  EXPECT_TRUE(port.level(5)) << "pull-up after reset";
  LPC_PINCON->PINMODE0 = 3u << 10;  // P0.5 pull-down
  EXPECT_FALSE(port.level(5));
  port.driveInput(5, true);
  EXPECT_EQ(rd(LPC_GPIO0->FIOPIN) & (1u << 5), 1u << 5);
  port.releaseInput(5);
  EXPECT_FALSE(port.level(5));
  LPC_PINCON->PINMODE0 = 0;
  EXPECT_TRUE(port.level(5));
  EXPECT_EQ(changesOf("P0.5").size(), 4u);
}

// Writes of the output latch move the outputs only: each input keeps what
// drives it, its pull, or the level a repeater keeps; the latch written for
// an input shows once the pin is an output.
TEST_F(Pins, LatchWritesMoveOnlyTheOutputs) {
  Gpio0& port = sim::gpio0();
  LPC_PINCON->PINMODE0 = (3u << 2) | (1u << 4);  // P0.1 down, P0.2 repeater
  port.driveInput(2, false);
  port.releaseInput(2);  // the repeater keeps it low
  port.driveInput(3, false);
  LPC_GPIO0->FIODIR = 1u << 0;
  constexpr std::uint32_t kInputsLowHigh = 1u << 4;  // P0.4 pulled up
  for (const std::uint32_t set : {0x1Fu, 0x0u, 0x1Eu}) {
    LPC_GPIO0->FIOCLR = 0x1F;
    LPC_GPIO0->FIOSET = set;
    EXPECT_EQ(port.levels() & 0x1Fu, (set & 1u) | kInputsLowHigh) << set;
    LPC_GPIO0->FIOPIN = set ^ 1u;
    EXPECT_EQ(port.levels() & 0x1Fu, ((set ^ 1u) & 1u) | kInputsLowHigh) << set;
  }
  LPC_GPIO0->FIOPIN = 0x0E;
  LPC_GPIO0->FIODIR = 0x0F;  // P0.1 to P0.3 now show their latch
  EXPECT_EQ(port.levels() & 0x1Fu, 0x0Eu | kInputsLowHigh);
}

TEST_F(Pins, EveryLevelChangeIsReportedOnceAsASignal) {
  LPC_GPIO0->FIOCLR = 1u << 7;  // latch low while still an input
  LPC_GPIO0->FIODIR = 1u << 7;  // input (pulled up) to output low
  LPC_GPIO0->FIOSET = 1u << 7;
  LPC_GPIO0->FIOSET = 1u << 7;  // no change
  LPC_GPIO0->FIOCLR = 1u << 7;
  const auto changes = changesOf("P0.7");
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].value, 0u);
  EXPECT_EQ(changes[1].value, 1u);
  EXPECT_EQ(changes[2].value, 0u);
  EXPECT_LT(changes[0].when, changes[1].when);
  EXPECT_EQ(recordedSignals().size(), 3u) << "no other pin reported";
}

}  // namespace
}  // namespace board_test
