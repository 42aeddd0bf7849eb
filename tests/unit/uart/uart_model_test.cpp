// The UART model on its own: registers, FIFOs, interrupt identification,
// line status and timing, driven through its bus interface.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "bench_core.h"
#include "sim/models/models.h"
#include "sim/models/pincon.h"
#include "sim/models/uart.h"
#include "tests/support/param_names.h"

namespace {

using sim::Time;
using sim::Uart;

constexpr int kUart0Irq = 5;
// 8N1 with divisor 117 at 18 MHz: 10 bits of 16 * 117 / 18 MHz.
constexpr Time kCharTime = 1'040'000'000;
constexpr Time kBitTime = kCharTime / 10;

// IIR values with the FIFOs on (bits 7:6 set).
constexpr std::uint32_t kIirNone = 0xC1;
constexpr std::uint32_t kIirRls = 0xC6;
constexpr std::uint32_t kIirRda = 0xC4;
constexpr std::uint32_t kIirCti = 0xCC;
constexpr std::uint32_t kIirThre = 0xC2;

class UartModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool installed = false;
    if (!installed) {
      sim::installUarts();
      installed = true;
    }
    bench::setPclkHz(18'000'000);
    bench::reset();
    routePins(true);
    sinkId_ = uart().addTxSink(
        [this](std::uint8_t b) { sent_.emplace_back(sim::now(), b); });
  }
  void TearDown() override {
    uart().removeTxSink(sinkId_);
    uart().setLineSignals(false);
  }

  Uart& uart() { return sim::uart0(); }
  // P0.2/P0.3 to TXD0/RXD0 and P2.0/P2.1 to TXD1/RXD1, or all to GPIO.
  static void routePins(bool uart) {
    sim::pinConnect().write(sim::PinConnect::kPINSEL0, uart ? 0x50 : 0, 4);
    sim::pinConnect().write(4 * 4, uart ? 0x0A : 0, 4);  // PINSEL4
  }
  std::uint32_t rd(std::uint32_t offset) { return uart().read(offset, 4); }
  void wr(std::uint32_t offset, std::uint32_t value) {
    uart().write(offset, value, 4);
  }
  // 8N1, divisor 117, FIFOs on with the given receive trigger bits.
  void setUp8N1(std::uint32_t ier, std::uint32_t fcr = 0x07) {
    wr(Uart::kLcr, 0x83);
    wr(Uart::kRbrThrDll, 117);
    wr(Uart::kIerDlm, 0);
    wr(Uart::kLcr, 0x03);
    wr(Uart::kIirFcr, fcr);
    wr(Uart::kIerDlm, ier);
  }

  std::vector<std::pair<Time, std::uint8_t>> sent_;
  int sinkId_ = 0;
};

struct TimingCase {
  std::uint8_t dlm, dll, lcr, fdr;
  std::uint32_t pclk;
  Time character;
};

void PrintTo(const TimingCase& c, std::ostream* os) {
  *os << "DL " << (256 * c.dlm + c.dll) << " LCR " << unsigned(c.lcr) << " FDR "
      << unsigned(c.fdr) << " at " << c.pclk << " Hz";
}

class UartTimingTest : public UartModelTest,
                       public ::testing::WithParamInterface<TimingCase> {};

TEST_P(UartTimingTest, CharacterTimeFollowsDivisorFrameAndClock) {
  const TimingCase& c = GetParam();
  bench::setPclkHz(c.pclk);
  wr(Uart::kLcr, 0x80);
  wr(Uart::kRbrThrDll, c.dll);
  wr(Uart::kIerDlm, c.dlm);
  wr(Uart::kLcr, c.lcr);
  wr(Uart::kFdr, c.fdr);
  EXPECT_EQ(uart().characterTime(), c.character);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, UartTimingTest,
    ::testing::Values(
        // 9600 from 18 MHz (PCLKSEL 00 at 72 MHz): divisor 117.
        TimingCase{0, 117, 0x03, 0x10, 18'000'000, 1'040'000'000},
        // 9600 from 72 MHz (PCLKSEL 01): divisor 468 = DLM 1, DLL 212.
        TimingCase{1, 212, 0x03, 0x10, 72'000'000, 1'040'000'000},
        // A divisor of 0 counts as 1.
        TimingCase{0, 0, 0x03, 0x10, 18'000'000, 8'888'889},
        // 7 data bits, even parity, 2 stop bits: 11 bits.
        TimingCase{0, 117, 0x1E, 0x10, 18'000'000, 1'144'000'000},
        // 5 data bits, 1.5 stop bits: 7.5 bits.
        TimingCase{0, 117, 0x04, 0x10, 18'000'000, 780'000'000},
        // Fractional divider DIVADDVAL 1, MULVAL 2 stretches by 3/2.
        TimingCase{0, 117, 0x03, 0x21, 18'000'000, 1'560'000'000}),
    param_names::Printed());

TEST_F(UartModelTest, ResetStateIsTheChips) {
  setUp8N1(0x07);
  wr(Uart::kRbrThrDll, 'x');
  uart().injectRx('y');
  bench::runFor(kCharTime / 2);
  bench::reset();
  EXPECT_EQ(rd(Uart::kLsr), 0x60u);
  EXPECT_EQ(rd(Uart::kIirFcr), 0x01u);
  EXPECT_EQ(rd(Uart::kLcr), 0u);
  EXPECT_EQ(rd(Uart::kTer), 0x80u);
  EXPECT_EQ(rd(Uart::kFdr), 0x10u);
  wr(Uart::kLcr, 0x80);
  EXPECT_EQ(rd(Uart::kRbrThrDll), 1u);
  EXPECT_EQ(rd(Uart::kIerDlm), 0u);
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
  EXPECT_EQ(bench::pendingEvents(), 0u);
  bench::runFor(10 * kCharTime);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(uart().rxFifoLevel(), 0u);
}

TEST_F(UartModelTest, DivisorLatchSharesOffsetsWithData) {
  setUp8N1(0x05);
  wr(Uart::kLcr, 0x83);
  wr(Uart::kRbrThrDll, 0x42);  // DLL, not a transmission
  wr(Uart::kIerDlm, 0x03);     // DLM, IER unchanged
  EXPECT_EQ(rd(Uart::kRbrThrDll), 0x42u);
  EXPECT_EQ(rd(Uart::kIerDlm), 0x03u);
  wr(Uart::kLcr, 0x03);
  EXPECT_EQ(rd(Uart::kIerDlm), 0x05u);
  bench::runFor(10 * kCharTime);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(UartModelTest, BytesLeaveOneCharacterTimeApart) {
  setUp8N1(0);
  wr(Uart::kRbrThrDll, 'a');  // straight into the shift register
  wr(Uart::kRbrThrDll, 'b');
  wr(Uart::kRbrThrDll, 'c');
  EXPECT_EQ(uart().txFifoLevel(), 2u);
  EXPECT_EQ(rd(Uart::kLsr) & 0x60, 0u);  // neither THRE nor TEMT
  bench::runFor(2 * kCharTime);
  EXPECT_EQ(rd(Uart::kLsr) & 0x60, 0x20u);  // FIFO empty, 'c' shifting
  bench::runFor(kCharTime);
  EXPECT_EQ(rd(Uart::kLsr) & 0x60, 0x60u);
  const std::vector<std::pair<Time, std::uint8_t>> expected = {
      {kCharTime, 'a'}, {2 * kCharTime, 'b'}, {3 * kCharTime, 'c'}};
  EXPECT_EQ(sent_, expected);
}

TEST_F(UartModelTest, TransmitFifoHoldsSixteenBytes) {
  setUp8N1(0);
  for (int i = 0; i < 20; ++i) wr(Uart::kRbrThrDll, 'A' + i);
  bench::runFor(30 * kCharTime);
  // One in the shift register and sixteen in the FIFO; the rest are lost.
  ASSERT_EQ(sent_.size(), 17u);
  EXPECT_EQ(sent_.back().second, 'A' + 16);
}

TEST_F(UartModelTest, ThreInterruptFollowsTheHoldingFifo) {
  setUp8N1(0);
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
  wr(Uart::kIerDlm, 0x02);  // enabling it while empty raises it
  EXPECT_TRUE(bench::irqLine(kUart0Irq));
  EXPECT_EQ(rd(Uart::kIirFcr), kIirThre);  // the read acknowledges it
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
  EXPECT_EQ(rd(Uart::kIirFcr), kIirNone);

  wr(Uart::kRbrThrDll, '1');  // moves on to the shifter: empty again
  EXPECT_TRUE(bench::irqLine(kUart0Irq));
  wr(Uart::kRbrThrDll, '2');  // waits in the FIFO
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
  bench::runFor(kCharTime - 1);
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
  bench::runFor(1);  // '1' done, '2' into the shifter
  EXPECT_TRUE(bench::irqLine(kUart0Irq));
  EXPECT_EQ(rd(Uart::kLsr) & 0x60, 0x20u);
}

TEST_F(UartModelTest, IdentificationFollowsPriority) {
  setUp8N1(0x07);
  EXPECT_TRUE(bench::irqLine(kUart0Irq));  // THRE from the enable
  uart().injectRx('g', Uart::kFramingError);
  bench::runFor(kCharTime);
  EXPECT_EQ(rd(Uart::kIirFcr), kIirRls);
  // FE for the character at the head, RXFE, data ready, transmitter idle.
  EXPECT_EQ(rd(Uart::kLsr), 0xE9u);
  EXPECT_EQ(rd(Uart::kIirFcr), kIirRda);  // the LSR read cleared RLS
  EXPECT_EQ(rd(Uart::kRbrThrDll), 'g');
  EXPECT_EQ(rd(Uart::kLsr), 0x60u);
  EXPECT_TRUE(bench::irqLine(kUart0Irq));
  EXPECT_EQ(rd(Uart::kIirFcr), kIirThre);
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
}

TEST_F(UartModelTest, DisabledCausesDoNotRaiseTheLine) {
  setUp8N1(0);
  uart().injectRx('q', Uart::kParityError);
  bench::runFor(kCharTime * 10);
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
  EXPECT_EQ(rd(Uart::kIirFcr), kIirNone);
  wr(Uart::kIerDlm, 0x04);
  EXPECT_TRUE(bench::irqLine(kUart0Irq));
  EXPECT_EQ(rd(Uart::kIirFcr), kIirRls);
}

TEST_F(UartModelTest, ReceivedBytesArriveAtTheLineRate) {
  setUp8N1(0x01);
  for (std::uint8_t b : {0x10, 0x20, 0x30}) uart().injectRx(b);
  EXPECT_EQ(uart().rxWireBacklog(), 3u);
  bench::runFor(kCharTime - 1);
  EXPECT_EQ(rd(Uart::kLsr) & 0x01, 0u);
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
  bench::runFor(1);
  EXPECT_EQ(uart().rxFifoLevel(), 1u);
  EXPECT_TRUE(bench::irqLine(kUart0Irq));
  EXPECT_EQ(rd(Uart::kIirFcr), kIirRda);
  bench::runFor(2 * kCharTime);
  EXPECT_EQ(uart().rxWireBacklog(), 0u);
  EXPECT_EQ(rd(Uart::kRbrThrDll), 0x10u);
  EXPECT_EQ(rd(Uart::kRbrThrDll), 0x20u);
  EXPECT_EQ(rd(Uart::kRbrThrDll), 0x30u);
  EXPECT_EQ(rd(Uart::kLsr) & 0x01, 0u);
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
}

TEST_F(UartModelTest, DataAvailableWaitsForTheTriggerLevel) {
  setUp8N1(0x01, 0x47);  // trigger level 4
  for (std::uint8_t b = 1; b <= 4; ++b) uart().injectRx(b);
  bench::runFor(3 * kCharTime);
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
  bench::runFor(kCharTime);
  EXPECT_EQ(rd(Uart::kIirFcr), kIirRda);
  rd(Uart::kRbrThrDll);  // below the trigger again
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
}

TEST_F(UartModelTest, CharacterTimeOutAfterFourQuietCharacterTimes) {
  setUp8N1(0x01, 0x87);  // trigger level 8
  for (std::uint8_t b : {'x', 'y', 'z'}) uart().injectRx(b);
  bench::runFor(3 * kCharTime);  // last byte in
  bench::runFor(kCharTime * 7 / 2);
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
  bench::runFor(kCharTime);
  EXPECT_TRUE(bench::irqLine(kUart0Irq));
  EXPECT_EQ(rd(Uart::kIirFcr), kIirCti);
  EXPECT_EQ(rd(Uart::kIirFcr), kIirCti);  // reading IIR does not clear it
  EXPECT_EQ(rd(Uart::kRbrThrDll), 'x');   // reading RBR does
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
  bench::runFor(4 * kCharTime);  // and starts the count again
  EXPECT_EQ(rd(Uart::kIirFcr), kIirCti);
  rd(Uart::kRbrThrDll);
  rd(Uart::kRbrThrDll);
  bench::runFor(10 * kCharTime);
  EXPECT_FALSE(bench::irqLine(kUart0Irq));  // nothing left to time out
}

TEST_F(UartModelTest, UnreadByteTimesOutAtTriggerLevelOneToo) {
  setUp8N1(0x01);
  uart().injectRx('k');
  bench::runFor(kCharTime);
  EXPECT_EQ(rd(Uart::kIirFcr), kIirRda);
  bench::runFor(5 * kCharTime);
  EXPECT_EQ(rd(Uart::kIirFcr), kIirCti);  // shown in place of RDA
  EXPECT_EQ(rd(Uart::kRbrThrDll), 'k');
  EXPECT_EQ(rd(Uart::kIirFcr), kIirNone);
}

TEST_F(UartModelTest, SeventeenthUnreadByteOverruns) {
  setUp8N1(0x04);
  for (int i = 0; i < 17; ++i) uart().injectRx(static_cast<std::uint8_t>(i));
  bench::runFor(16 * kCharTime);
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
  bench::runFor(kCharTime);
  EXPECT_TRUE(bench::irqLine(kUart0Irq));
  EXPECT_EQ(rd(Uart::kLsr) & 0x03, 0x03u);  // OE and RDR
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
  EXPECT_EQ(rd(Uart::kLsr) & 0x03, 0x01u);  // OE cleared by the read
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rd(Uart::kRbrThrDll), unsigned(i));
  EXPECT_EQ(rd(Uart::kLsr) & 0x01, 0u);  // the 17th was lost
}

TEST_F(UartModelTest, ErrorIsReportedWhenItsCharacterReachesTheHead) {
  setUp8N1(0x04);
  uart().injectRx('a');
  uart().injectRx('b', Uart::kParityError);
  bench::runFor(2 * kCharTime);
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
  EXPECT_EQ(rd(Uart::kLsr), 0xE1u);  // RXFE, no PE yet
  EXPECT_EQ(rd(Uart::kRbrThrDll), 'a');
  EXPECT_TRUE(bench::irqLine(kUart0Irq));
  EXPECT_EQ(rd(Uart::kLsr), 0xE5u);  // PE for 'b'
  EXPECT_EQ(rd(Uart::kLsr), 0x61u);  // cleared; no further errors
  EXPECT_EQ(rd(Uart::kRbrThrDll), 'b');
}

TEST_F(UartModelTest, BreakReceivesZeroWithBreakStatus) {
  setUp8N1(0x04);
  uart().injectRx(0x7F, Uart::kBreak);
  bench::runFor(kCharTime);
  EXPECT_EQ(rd(Uart::kLsr), 0xF1u);
  EXPECT_EQ(rd(Uart::kRbrThrDll), 0u);
}

TEST_F(UartModelTest, FifoResetsEmptyTheirFifoOnly) {
  setUp8N1(0x01);
  uart().injectRx('r');
  wr(Uart::kRbrThrDll, 's');  // shifting
  wr(Uart::kRbrThrDll, 't');  // queued
  bench::runFor(kCharTime / 2);
  wr(Uart::kIirFcr, 0x05);  // transmit FIFO reset
  bench::runFor(kCharTime / 2);
  EXPECT_EQ(uart().rxFifoLevel(), 1u);
  wr(Uart::kIirFcr, 0x03);  // receive FIFO reset
  EXPECT_EQ(rd(Uart::kLsr) & 0x01, 0u);
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
  bench::runFor(5 * kCharTime);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].second, 's');
}

TEST_F(UartModelTest, TransmitEnableHoldsTheFifo) {
  setUp8N1(0);
  wr(Uart::kTer, 0);
  wr(Uart::kRbrThrDll, 'h');
  bench::runFor(3 * kCharTime);
  EXPECT_TRUE(sent_.empty());
  wr(Uart::kTer, 0x80);
  bench::runFor(kCharTime);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], std::make_pair(4 * kCharTime, std::uint8_t{'h'}));
}

TEST_F(UartModelTest, LineSignalsOnlyWhenAsked) {
  setUp8N1(0);
  wr(Uart::kRbrThrDll, 0x55);
  bench::runFor(2 * kCharTime);
  EXPECT_TRUE(bench::signals().empty());

  uart().setLineSignals(true);
  const Time start = sim::now();
  wr(Uart::kRbrThrDll, 0x55);  // 0 start, 1 0 1 0 1 0 1 0, 1 stop
  bench::runFor(2 * kCharTime);
  const auto& changes = bench::signals();
  ASSERT_EQ(changes.size(), 10u);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].name, "UART0.TXD");
    EXPECT_EQ(changes[i].when, start + i * kBitTime);
    EXPECT_EQ(changes[i].value, i % 2);
  }
}

TEST_F(UartModelTest, ReceiveLineSignalsShowAFramingError) {
  setUp8N1(0);
  uart().setLineSignals(true);
  uart().injectRx(0x00, Uart::kFramingError);
  bench::runFor(2 * kCharTime);
  // Low from the start bit through the bad stop bit, idle after it.
  const std::vector<std::pair<Time, std::uint32_t>> expected = {{0, 0},
                                                                {kCharTime, 1}};
  std::vector<std::pair<Time, std::uint32_t>> seen;
  for (const auto& c : bench::signals()) {
    EXPECT_EQ(c.name, "UART0.RXD");
    seen.emplace_back(c.when, c.value);
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(UartModelTest, LinesOffTheirPinsCarryNothing) {
  setUp8N1(0x01);
  routePins(false);
  wr(Uart::kRbrThrDll, 'o');
  uart().injectRx('i');
  bench::runFor(2 * kCharTime);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(rd(Uart::kLsr), 0x60u);  // sent all the same; nothing received
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
  routePins(true);
  wr(Uart::kRbrThrDll, 'o');
  uart().injectRx('i');
  bench::runFor(kCharTime);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(rd(Uart::kRbrThrDll), 'i');
}

TEST_F(UartModelTest, Uart1HasModemRegistersAndItsOwnLine) {
  Uart& u1 = sim::uart1();
  u1.write(Uart::kMcr, 0x03, 4);
  EXPECT_EQ(u1.read(Uart::kMcr, 4), 0x03u);
  EXPECT_EQ(u1.read(Uart::kMsr, 4), 0u);
  u1.write(Uart::kIerDlm, 0x02, 4);
  EXPECT_TRUE(bench::irqLine(6));
  EXPECT_FALSE(bench::irqLine(kUart0Irq));
  EXPECT_EQ(u1.read(Uart::kIirFcr, 4), 0x02u);  // FIFOs off at reset
  uart().write(Uart::kMcr, 0x03, 4);
  EXPECT_EQ(rd(Uart::kMcr), 0u);  // UART0 has none
}

// Firmware that touches an offset holding no register is told once per
// offset, whether it reads or writes; the registers themselves, read-only
// ones included, log nothing.
TEST_F(UartModelTest, ReservedOffsetIsLoggedOncePerOffset) {
  struct Access {
    std::uint32_t offset;
    bool write;
  };
  const Access accesses[] = {
      {0x2C, false}, {0x2C, true},   {0x34, true},       {0x34, false},
      {0x2C, false}, {0x3FFC, true}, {Uart::kLsr, true}, {Uart::kScr, true},
  };
  for (const Access& a : accesses) {
    if (a.write) {
      wr(a.offset, 0xFF);
    } else {
      EXPECT_EQ(rd(a.offset), 0u) << std::hex << a.offset;
    }
  }
  EXPECT_EQ(bench::logLines(),
            (std::vector<std::string>{
                "UART0: read of reserved offset 0x02c (ignored)",
                "UART0: write to reserved offset 0x034 (ignored)",
                "UART0: write to reserved offset 0x3ffc (ignored)"}));
  EXPECT_EQ(rd(Uart::kScr), 0xFFu);  // a register, not reserved
}

}  // namespace
