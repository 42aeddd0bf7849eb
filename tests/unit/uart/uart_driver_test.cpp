// The UART driver on the simulated board: set-up, reception through the
// interrupt handler into the ring and the queue, line errors, the
// time-out, and transmission paced by the THRE interrupt. The test body
// stands for thread-mode code before the scheduler starts; interrupts are
// taken through the vector table as virtual time runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "pwm.h"
#include "queue.h"
#include "sim/core/board.h"
#include "sim/core/sim.h"
#include "sim/models/uart.h"
#include "system_LPC17xx.h"
#include "tests/support/param_names.h"
#include "uart.h"

namespace {

using sim::Time;
using sim::Uart;

// 9600 requested from an 18 MHz peripheral clock: divisor 117, 9615 bit/s,
// 10 bits a character.
constexpr Time kChar = 1'040'000'000;
constexpr std::uint32_t kNoChar = 0xFFFFFFFFu;

struct WireByte {
  Time when;
  std::uint8_t byte;
};

// A driver fault that would spin forever ends the process instead, once
// virtual time passes `budget` from now.
void stopIfStuckFor(Time budget, const char* what) {
  sim::schedule(sim::now() + budget, [what] {
    std::fprintf(stderr, "stuck: %s\n", what);
    std::fflush(stderr);
    _exit(86);
  });
}

void resetDriverState() {
  UART0Status = 0;
  UART1Status = 0;
  UART0TxEmpty = 1;
  UART1TxEmpty = 1;
  for (int i = 0; i < BUFSIZE; ++i) {
    UART0Buffer[i] = 0;
    UART1Buffer[i] = 0;
  }
  UART0Count = 0;
  UART1Count = 0;
  if (UART0Queue != nullptr) vQueueDelete(UART0Queue);
  if (UART1Queue != nullptr) vQueueDelete(UART1Queue);
  UART0Queue = nullptr;
  UART1Queue = nullptr;
}

template <typename Block>
std::uint32_t divisorOf(Block* uart) {
  uart->LCR = 0x83;
  const std::uint32_t divisor = 256u * uart->DLM + uart->DLL;
  uart->LCR = 0x03;
  return divisor;
}

std::string bytesOf(const std::vector<WireByte>& wire) {
  std::string s;
  for (const auto& w : wire) s.push_back(static_cast<char>(w.byte));
  return s;
}

class UartDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim::installBoard(); }

  void SetUp() override {
    sim::powerOn();
    SystemInit();  // 72 MHz core, every peripheral clock at 18 MHz
    SystemClockUpdate();
    resetDriverState();
    // Every test here needs well under a second of virtual time.
    stopIfStuckFor(10 * sim::kPicosPerSecond, "a driver wait never ended");
    sink0_ = sim::uart0().addTxSink([this](std::uint8_t b) {
      wire0_.push_back({sim::now(), b});
    });
    sink1_ = sim::uart1().addTxSink([this](std::uint8_t b) {
      wire1_.push_back({sim::now(), b});
    });
  }

  void TearDown() override {
    sim::uart0().removeTxSink(sink0_);
    sim::uart1().removeTxSink(sink1_);
    resetDriverState();
  }

  static void runChars(unsigned n) { sim::runFor(n * kChar); }

  std::vector<WireByte> wire0_;
  std::vector<WireByte> wire1_;
  int sink0_ = 0;
  int sink1_ = 0;
};

// ---- Set-up ----------------------------------------------------------------

struct DivisorCase {
  std::uint32_t port;
  std::uint32_t pclksel;  // the port's two PCLKSEL0 bits
  std::uint32_t divisor;
};

void PrintTo(const DivisorCase& c, std::ostream* os) {
  *os << "UART" << c.port << " PCLKSEL " << c.pclksel;
}

class UartDivisorTest : public UartDriverTest,
                        public ::testing::WithParamInterface<DivisorCase> {};

TEST_P(UartDivisorTest, DivisorFollowsThePeripheralClockSelection) {
  const DivisorCase& c = GetParam();
  LPC_SC->PCLKSEL0 = c.pclksel << (c.port == 0 ? 6 : 8);
  ASSERT_EQ(UARTInit(c.port, 9600), static_cast<std::uint32_t>(TRUE));
  if (c.port == 0) {
    EXPECT_EQ(divisorOf(LPC_UART0), c.divisor);
  } else {
    EXPECT_EQ(divisorOf(LPC_UART1), c.divisor);
  }
}

INSTANTIATE_TEST_SUITE_P(
    At72MHz, UartDivisorTest,
    ::testing::Values(DivisorCase{0, 0, 117},  // 18 MHz: DLM 0, DLL 117
                      DivisorCase{0, 1, 468},  // 72 MHz: DLM 1, DLL 212
                      DivisorCase{0, 2, 234},  // 36 MHz
                      DivisorCase{0, 3, 58},   // 9 MHz, truncated
                      DivisorCase{1, 0, 117}, DivisorCase{1, 1, 468}),
    param_names::Printed());

TEST_F(UartDriverTest, InitSetsUpPinsFrameFifosAndInterrupt) {
  LPC_PINCON->PINSEL0 = 0xA3;  // P0.2/P0.3 elsewhere, P0.0/P0.1 in use
  LPC_PINCON->PINSEL4 = 0xF5;
  ASSERT_EQ(UARTInit(0, 9600), static_cast<std::uint32_t>(TRUE));
  ASSERT_EQ(UARTInit(1, 9600), static_cast<std::uint32_t>(TRUE));
  EXPECT_EQ(static_cast<std::uint32_t>(LPC_PINCON->PINSEL0), 0x53u);
  EXPECT_EQ(static_cast<std::uint32_t>(LPC_PINCON->PINSEL4), 0xFAu);
  EXPECT_EQ(static_cast<std::uint32_t>(LPC_UART0->LCR), 0x03u);
  EXPECT_EQ(static_cast<std::uint32_t>(LPC_UART0->IER), 0x07u);
  EXPECT_EQ(LPC_UART0->IIR & 0xC0, 0xC0u);  // FIFOs on
  EXPECT_EQ(static_cast<std::uint32_t>(NVIC->ISER[0]) & 0x60, 0x60u);
  // Level 6: may call the kernel's from-interrupt operations.
  EXPECT_EQ(static_cast<std::uint8_t>(NVIC->IP[UART0_IRQn]), 0x30);
  EXPECT_EQ(static_cast<std::uint8_t>(NVIC->IP[UART1_IRQn]), 0x30);
  EXPECT_NE(UART0Queue, nullptr);
  EXPECT_NE(UART1Queue, nullptr);
  EXPECT_EQ(sim::uart0().characterTime(), kChar);
}

TEST_F(UartDriverTest, InitOfAnotherPortTouchesNothing) {
  LPC_PINCON->PINSEL0 = 0x12345678;
  LPC_PINCON->PINSEL4 = 0x9ABCDEF0;
  const std::uint64_t writes0 = sim::uart0().registerWrites();
  const std::uint64_t writes1 = sim::uart1().registerWrites();
  for (std::uint32_t port : {2u, 3u, 0xFFFFFFFFu}) {
    EXPECT_EQ(UARTInit(port, 9600), static_cast<std::uint32_t>(FALSE));
  }
  EXPECT_EQ(sim::uart0().registerWrites(), writes0);
  EXPECT_EQ(sim::uart1().registerWrites(), writes1);
  EXPECT_EQ(static_cast<std::uint32_t>(LPC_PINCON->PINSEL0), 0x12345678u);
  EXPECT_EQ(static_cast<std::uint32_t>(LPC_PINCON->PINSEL4), 0x9ABCDEF0u);
  EXPECT_EQ(static_cast<std::uint32_t>(NVIC->ISER[0]), 0u);
  EXPECT_EQ(UART0Queue, nullptr);
  EXPECT_EQ(UART1Queue, nullptr);
  EXPECT_EQ(UART0TxEmpty, 1);
  EXPECT_EQ(UART1TxEmpty, 1);
}

// ---- Reception --------------------------------------------------------------

TEST_F(UartDriverTest, ReceivedBytesReachQueueAndRing) {
  ASSERT_TRUE(UARTInit(0, 9600));
  for (std::uint8_t b : {0x3A, 0xFF, 0x00}) sim::uart0().injectRx(b);
  runChars(4);
  EXPECT_EQ(UART0Count, 3u);
  EXPECT_EQ(UART0Buffer[0], 0x3A);
  EXPECT_EQ(UART0Buffer[1], 0xFF);
  EXPECT_EQ(UARTGetChar(0, 0), 0x3Au);
  EXPECT_EQ(UARTGetChar(0, 0), 255u);  // a received 0xFF is not NO_CHAR
  EXPECT_EQ(UARTGetChar(0, 0), 0u);
  EXPECT_EQ(UARTGetChar(0, 0), kNoChar);
}

TEST_F(UartDriverTest, PortsOtherThanZeroMeanUart1) {
  ASSERT_TRUE(UARTInit(1, 9600));
  sim::uart1().injectRx('z');
  runChars(2);
  EXPECT_EQ(UARTGetChar(0, 0), kNoChar);  // UART0 has no queue
  EXPECT_EQ(UARTGetChar(5, 0), static_cast<std::uint32_t>('z'));
  UARTSend(2, reinterpret_cast<std::uint8_t*>(const_cast<char*>("u1")), 2);
  runChars(3);
  EXPECT_EQ(bytesOf(wire1_), "u1");
  EXPECT_TRUE(wire0_.empty());
}

TEST_F(UartDriverTest, Uart1LosesItsPinsToPwmUntilInitAgain) {
  ASSERT_TRUE(UARTInit(1, 9600));
  PWM_Init(1, 1200);  // P2.0 to P2.5 become PWM1.1 to PWM1.6
  std::uint8_t byte = 'a';
  UARTSend(1, &byte, 1);
  sim::uart1().injectRx('b');
  runChars(3);
  EXPECT_TRUE(wire1_.empty());
  EXPECT_EQ(UARTGetChar(1, 0), kNoChar);

  ASSERT_TRUE(UARTInit(1, 9600));
  byte = 'c';
  UARTSend(1, &byte, 1);
  sim::uart1().injectRx('d');
  runChars(3);
  EXPECT_EQ(bytesOf(wire1_), "c");
  EXPECT_EQ(UARTGetChar(1, 0), static_cast<std::uint32_t>('d'));
}

TEST_F(UartDriverTest, PortWithoutQueueGivesNoChar) {
  // No UARTInit: no queue. A blocking call must not wait on a null queue.
  EXPECT_EQ(UARTGetChar(0, 0), kNoChar);
  EXPECT_EQ(UARTGetChar(1, 0), kNoChar);
  EXPECT_EQ(UARTGetChar(0, 1), kNoChar);
  EXPECT_EQ(UARTGetChar(1, 1), kNoChar);
}

TEST_F(UartDriverTest, WithoutQueueBytesStillReachTheRing) {
  ASSERT_TRUE(UARTInit(0, 9600));
  vQueueDelete(UART0Queue);  // as if the kernel heap had been exhausted
  UART0Queue = nullptr;
  sim::uart0().injectRx('r');
  runChars(2);
  EXPECT_EQ(UART0Buffer[0], 'r');
  EXPECT_EQ(UART0Count, 1u);
  EXPECT_EQ(UARTGetChar(0, 0), kNoChar);
}

TEST_F(UartDriverTest, BurstFillsTheQueueAndWrapsTheRing) {
  ASSERT_TRUE(UARTInit(0, 9600));
  for (int i = 1; i <= 65; ++i) {
    sim::uart0().injectRx(static_cast<std::uint8_t>(i));
  }
  runChars(66);
  EXPECT_EQ(uxQueueMessagesWaiting(UART0Queue), 50u);
  EXPECT_EQ(UART0Buffer[50], 51);  // in the ring, not in the full queue
  EXPECT_EQ(UART0Buffer[63], 64);
  EXPECT_EQ(UART0Buffer[0], 65);  // the 65th byte went to slot 0
  EXPECT_EQ(UART0Count, 1u);
  for (std::uint32_t i = 1; i <= 50; ++i) EXPECT_EQ(UARTGetChar(0, 0), i);
  EXPECT_EQ(UARTGetChar(0, 0), kNoChar);
}

TEST_F(UartDriverTest, FramingErrorDropsTheByteAndKeepsTheLineStatus) {
  ASSERT_TRUE(UARTInit(0, 9600));
  sim::uart0().injectRx('x', Uart::kFramingError);
  runChars(2);
  EXPECT_NE(UART0Status & LSR_FE, 0u);
  EXPECT_EQ(UART0Status & ~0xFFu, 0u);  // the LSR byte, nothing else
  EXPECT_EQ(UART0Count, 0u);
  EXPECT_EQ(UART0Buffer[0], 0);
  EXPECT_EQ(UARTGetChar(0, 0), kNoChar);
  sim::uart0().injectRx('y');  // the port goes on receiving
  runChars(2);
  EXPECT_EQ(UARTGetChar(0, 0), static_cast<std::uint32_t>('y'));
}

TEST_F(UartDriverTest, TimeOutSetsBit8AndTakesTheWaitingByte) {
  ASSERT_TRUE(UARTInit(0, 9600));
  sim::uart0().injectRx('f', Uart::kFramingError);
  runChars(2);
  const std::uint32_t lineStatus = UART0Status;
  ASSERT_NE(lineStatus & LSR_FE, 0u);

  LPC_UART0->FCR = 0x41;  // receive trigger level 4: one byte waits
  sim::uart0().injectRx('p');
  runChars(2);
  EXPECT_EQ(UARTGetChar(0, 0), kNoChar);
  EXPECT_EQ(UART0Status, lineStatus);
  runChars(4);
  EXPECT_EQ(UART0Status, lineStatus | 0x100);  // bit 8 added, LSR kept
  EXPECT_EQ(UARTGetChar(0, 0), static_cast<std::uint32_t>('p'));
  EXPECT_EQ(UART0Buffer[0], 'p');
  runChars(10);  // taken, so the time-out does not come back
  EXPECT_EQ(UART0Count, 1u);

  sim::uart0().injectRx('q', Uart::kParityError);
  runChars(2);
  EXPECT_EQ(UART0Status & 0x100, 0u);  // the error replaced the whole word
  EXPECT_NE(UART0Status & LSR_PE, 0u);
  EXPECT_EQ(UART0Status & LSR_FE, 0u);
}

TEST_F(UartDriverTest, OverrunReportsAndDropsTheOldestByte) {
  ASSERT_TRUE(UARTInit(0, 9600));
  NVIC->ICER[0] = 1u << UART0_IRQn;  // the handler held off
  for (int i = 1; i <= 17; ++i) {
    sim::uart0().injectRx(static_cast<std::uint8_t>(i));
  }
  runChars(18);
  NVIC->ISER[0] = 1u << UART0_IRQn;
  runChars(1);
  EXPECT_NE(UART0Status & LSR_OE, 0u);
  // Byte 1 was read and dropped with the error; 17 never got in.
  EXPECT_EQ(uxQueueMessagesWaiting(UART0Queue), 15u);
  EXPECT_EQ(UARTGetChar(0, 0), 2u);
}

// ---- Transmission -----------------------------------------------------------

TEST_F(UartDriverTest, BytesGoOutOneCharacterTimeApart) {
  ASSERT_TRUE(UARTInit(0, 9600));
  runChars(1);
  const Time start = sim::now();
  UARTSend(0, reinterpret_cast<std::uint8_t*>(const_cast<char*>("HELLO")), 5);
  // Returns once the last byte is in THR, not when it has left the line.
  EXPECT_LT(wire0_.size(), 5u);
  EXPECT_LT(sim::now() - start, 5 * kChar);
  runChars(10);
  ASSERT_EQ(bytesOf(wire0_), "HELLO");
  // Each byte leaves one character time after the one before it (plus the
  // few CPU cycles the handler and the send loop take between them).
  EXPECT_GE(wire0_[0].when - start, kChar);
  EXPECT_LT(wire0_[0].when - start, kChar + sim::kPicosPerMicro);
  for (std::size_t i = 1; i < wire0_.size(); ++i) {
    const Time gap = wire0_[i].when - wire0_[i - 1].when;
    EXPECT_GE(gap, kChar) << "byte " << i;
    EXPECT_LT(gap, kChar + sim::kPicosPerMicro) << "byte " << i;
  }
}

TEST_F(UartDriverTest, NullTerminatedSendStopsAtTheNul) {
  ASSERT_TRUE(UARTInit(0, 9600));
  std::uint8_t text[] = {'H', 'I', 0, 'X'};
  UARTSendNullTerminated(0, text);
  std::uint8_t empty[] = {0, 'Y'};
  UARTSendNullTerminated(0, empty);
  runChars(5);
  EXPECT_EQ(bytesOf(wire0_), "HI");
}

TEST_F(UartDriverTest, FirstByteAfterResetGoesWithoutWaiting) {
  // No UARTInit, so no THRE interrupt could set the flag: its reset value
  // lets the first byte go. Only the pins are set, to see the byte.
  LPC_PINCON->PINSEL0 = 0x50;
  const Time start = sim::now();
  std::uint8_t byte = 'A';
  UARTSend(0, &byte, 1);
  EXPECT_LT(sim::now() - start, sim::kPicosPerMicro);
  EXPECT_EQ(UART0TxEmpty, 0);
  sim::runFor(sim::kPicosPerMilli);
  EXPECT_EQ(bytesOf(wire0_), "A");
}

TEST_F(UartDriverTest, NothingToSendReturnsWithoutLookingAtTheFlag) {
  EXPECT_EXIT(
      {
        UART0TxEmpty = 0;  // a wait would never end
        stopIfStuckFor(sim::kPicosPerSecond, "empty send waited");
        std::uint8_t empty[] = {0};
        UARTSend(0, empty, 0);
        UARTSendNullTerminated(0, empty);
        _exit(wire0_.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The THRE interrupt that a THR write brings about (the line idle, the byte
// going straight to the shift register) must find the flag cleared already;
// otherwise its setting is overwritten and the next send waits forever.
TEST_F(UartDriverTest, ThreInterruptRightAfterTheWriteIsNeverLost) {
  EXPECT_EXIT(
      {
        if (!UARTInit(0, 9600)) _exit(2);
        runChars(1);
        stopIfStuckFor(100 * kChar, "transmit flag lost");
        for (std::uint8_t i = 0; i < 20; ++i) {
          std::uint8_t byte = static_cast<std::uint8_t>('a' + i);
          UARTSend(0, &byte, 1);
          runChars(2);  // the line goes idle between bytes
        }
        _exit(wire0_.size() == 20 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
