// UART0's line attached to the host: a program on the host side of a
// pseudo-terminal or a TCP connection talks to the driver, in both
// directions, at the line's rate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "LPC17xx.h"
#include "queue.h"
#include "sim/core/board.h"
#include "sim/core/sim.h"
#include "sim/models/uart.h"
#include "sim/run/bridge.h"
#include "system_LPC17xx.h"
#include "uart.h"

namespace {

constexpr sim::Time kChar = 1'040'000'000;  // 8N1 at 9615 bit/s

// Serves the bridges until `n` host bytes have been taken (or two seconds
// of waiting have passed).
int takeFromHost(int n) {
  int taken = 0;
  for (int i = 0; i < 40 && taken < n; ++i) taken += sim::pollBridges(50);
  return taken;
}

// What the host side can read within two seconds, up to `n` bytes.
std::string readOnHost(int fd, std::size_t n) {
  std::string got;
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    char buf[64];
    const ssize_t k = ::read(fd, buf, sizeof buf);
    if (k <= 0) break;
    got.append(buf, static_cast<std::size_t>(k));
  }
  return got;
}

void writeOnHost(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
}

int connectTo(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port =
      htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class UartBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim::installBoard(); }

  void SetUp() override {
    sim::powerOn();
    SystemInit();
    SystemClockUpdate();
    UART0TxEmpty = 1;
    UART0Count = 0;
    ASSERT_TRUE(UARTInit(0, 9600));
  }

  void TearDown() override {
    sim::detachBridges();
    if (UART0Queue != nullptr) vQueueDelete(UART0Queue);
    UART0Queue = nullptr;
  }

  // The firmware side: sends back every byte it has received.
  static std::string echo() {
    std::string got;
    for (std::uint32_t c = UARTGetChar(0, 0); c != 0xFFFFFFFFu;
         c = UARTGetChar(0, 0)) {
      got.push_back(static_cast<char>(c));
    }
    UARTSend(0, reinterpret_cast<std::uint8_t*>(const_cast<char*>(got.data())),
             static_cast<std::uint32_t>(got.size()));
    sim::runFor((got.size() + 1) * kChar);  // until the last one is out
    return got;
  }
};

TEST_F(UartBridgeTest, PseudoTerminalRoundTrip) {
  std::string error;
  ASSERT_TRUE(sim::attachUart0("pty", &error)) << error;
  const std::string path = sim::uart0BridgeAddress();
  ASSERT_EQ(path.compare(0, 9, "/dev/pts/"), 0) << path;
  const int host = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(host, 0);

  // Raw: CR, LF and control characters pass unchanged.
  const std::string request = ":0103\r\n\x03\xFF";
  writeOnHost(host, request);
  ASSERT_EQ(takeFromHost(static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  // On the wire at the line's rate: two character times bring two bytes.
  sim::runFor(2 * kChar);
  EXPECT_EQ(uxQueueMessagesWaiting(UART0Queue), 2u);
  sim::runFor(request.size() * kChar);
  EXPECT_EQ(echo(), request);
  EXPECT_EQ(readOnHost(host, request.size()), request);
  ::close(host);
}

TEST_F(UartBridgeTest, TcpRoundTripOneClientAtATime) {
  std::string error;
  ASSERT_TRUE(sim::attachUart0("tcp:0", &error)) << error;
  const std::string address = sim::uart0BridgeAddress();
  ASSERT_EQ(address.compare(0, 10, "127.0.0.1:"), 0) << address;

  const int first = connectTo(address);
  ASSERT_GE(first, 0);
  writeOnHost(first, "one");
  ASSERT_EQ(takeFromHost(3), 3);
  EXPECT_TRUE(sim::uart0BridgeConnected());

  // A second client is turned away at once: closed, its bytes never read,
  // not kept waiting to be served after the first.
  const int second = connectTo(address);
  ASSERT_GE(second, 0);
  writeOnHost(second, "two");
  EXPECT_EQ(readOnHost(second, 1), "");  // end of file: closed
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sim::pollBridges(10), 0);
  sim::runFor(4 * kChar);
  EXPECT_EQ(echo(), "one");
  EXPECT_EQ(readOnHost(first, 3), "one");
  ::close(second);

  // A client that closes looks, from this side, like one that only stopped
  // sending; the next client to connect takes its place.
  ::close(first);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sim::pollBridges(10), 0);
  sim::runFor(4 * kChar);
  EXPECT_EQ(echo(), "");
  const int third = connectTo(address);
  ASSERT_GE(third, 0);
  writeOnHost(third, "three");
  ASSERT_EQ(takeFromHost(5), 5);
  sim::runFor(30 * kChar);  // past the quiet time after the first left
  EXPECT_EQ(echo(), "three");
  EXPECT_EQ(readOnHost(third, 5), "three");
  ::close(third);
}

// Writes to `fd` (non-blocking) until its kernel takes no more; returns
// the number of bytes written.
std::size_t floodUntilHeldBack(int fd) {
  const std::string block(1024, 'x');
  std::size_t written = 0;
  for (int round = 0; round < 4096; ++round) {
    const ssize_t n =
        ::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) {
      if (sim::pollBridges(0) == 0) break;
      continue;
    }
    written += static_cast<std::size_t>(n);
    sim::pollBridges(0);
  }
  return written;
}

// Whether a client connecting now is kept (true) or turned away at once.
bool newcomerIsKept(const std::string& address, int* fd) {
  *fd = connectTo(address);
  if (*fd < 0) return false;
  for (int i = 0; i < 5; ++i) sim::pollBridges(10);
  pollfd p{*fd, POLLIN, 0};
  // Turned away: end of file at once. Kept: nothing to read.
  if (::poll(&p, 1, 200) <= 0) return true;
  char c = 0;
  return ::read(*fd, &c, 1) != 0;
}

TEST_F(UartBridgeTest, ANewcomerTakesThePortFromAClientHeldBackTooLong) {
  std::string error;
  ASSERT_TRUE(sim::attachUart0("tcp:0", &error)) << error;
  const std::string address = sim::uart0BridgeAddress();
  const int flooder = connectTo(address);
  ASSERT_GE(flooder, 0);
  for (int i = 0; i < 40 && !sim::uart0BridgeConnected(); ++i) {
    sim::pollBridges(50);
  }
  ASSERT_GT(floodUntilHeldBack(flooder), 4096u);
  EXPECT_EQ(sim::uart0BridgeHeld(), 4096u);
  // Held back for a moment only: the port is still the flooder's.
  int early = -1;
  EXPECT_FALSE(newcomerIsKept(address, &early));
  ::close(early);
  // The flooder leaves; its kernel still holds what the line has not
  // taken. Ten seconds of the line later the port is free for a newcomer.
  ::close(flooder);
  sim::runFor(10 * sim::kPicosPerSecond + 100 * kChar);
  int late = -1;
  EXPECT_TRUE(newcomerIsKept(address, &late));
  // What the flooder left is gone with it; the newcomer's bytes are read.
  EXPECT_EQ(sim::uart0BridgeHeld(), 0u);
  writeOnHost(late, "hi");
  EXPECT_EQ(takeFromHost(2), 2);
  ::close(late);
}

TEST_F(UartBridgeTest, WithTakeoverEveryNewcomerTakesThePort) {
  std::string error;
  ASSERT_TRUE(sim::attachUart0("tcp:0,takeover", &error)) << error;
  const std::string address = sim::uart0BridgeAddress();
  ASSERT_EQ(address.find(','), std::string::npos) << address;
  int first = -1;
  ASSERT_TRUE(newcomerIsKept(address, &first));
  writeOnHost(first, "one");
  ASSERT_EQ(takeFromHost(3), 3);
  int second = -1;
  EXPECT_TRUE(newcomerIsKept(address, &second));
  // The first client was let go; what it sent that the line had not taken
  // went with it: of "one", the two characters on the wire arrive.
  EXPECT_EQ(readOnHost(first, 1), "");
  sim::runFor(30 * kChar);
  EXPECT_EQ(echo(), "on");
  writeOnHost(second, "two");
  ASSERT_EQ(takeFromHost(3), 3);
  sim::runFor(5 * kChar);
  EXPECT_EQ(echo(), "two");
  EXPECT_EQ(readOnHost(second, 5), "ontwo");
  ::close(first);
  ::close(second);
}

TEST_F(UartBridgeTest, AHalfClosedClientStillGetsItsReply) {
  std::string error;
  ASSERT_TRUE(sim::attachUart0("tcp:0", &error)) << error;
  const int client = connectTo(sim::uart0BridgeAddress());
  ASSERT_GE(client, 0);
  writeOnHost(client, "ping");
  ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
  ASSERT_EQ(takeFromHost(4), 4);
  for (int i = 0; i < 5; ++i) sim::pollBridges(10);  // sees the end of input
  sim::runFor(6 * kChar);
  EXPECT_EQ(echo(), "ping");
  EXPECT_EQ(readOnHost(client, 4), "ping");
  ::close(client);
}

TEST_F(UartBridgeTest, AFloodIsHeldBackAtAFixedSize) {
  std::string error;
  ASSERT_TRUE(sim::attachUart0("pty", &error)) << error;
  const int host = ::open(sim::uart0BridgeAddress().c_str(),
                          O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(host, 0);
  // Write until the terminal takes no more: the bridge has stopped reading.
  const std::string block(1024, 'x');
  std::size_t written = 0;
  for (int round = 0; round < 4096; ++round) {
    const ssize_t n = ::write(host, block.data(), block.size());
    if (n <= 0) {
      if (sim::pollBridges(0) == 0) break;
      continue;
    }
    written += static_cast<std::size_t>(n);
    sim::pollBridges(0);
  }
  EXPECT_LE(sim::uart0BridgeHeld(), 4096u);
  EXPECT_LT(written, 4096u * 1024u) << "the writer was never held back";
  // The line takes them at its rate, no more than two on the wire at once,
  // and the bridge refills from the terminal without holding more.
  for (int step = 0; step < 50; ++step) {
    sim::runFor(7 * kChar);
    sim::pollBridges(0);
    ASSERT_LE(sim::uart0().rxWireBacklog(), 2u);
    ASSERT_LE(sim::uart0BridgeHeld(), 4096u);
  }
  EXPECT_GT(sim::uart0BridgeHeld(), 0u);
  ::close(host);
}

TEST_F(UartBridgeTest, BytesSentWithNoClientAreLost) {
  std::string error;
  ASSERT_TRUE(sim::attachUart0("tcp:0", &error)) << error;
  EXPECT_FALSE(sim::uart0BridgeConnected());
  std::uint8_t early[] = {'x', 'y'};
  UARTSend(0, early, 2);
  sim::runFor(3 * kChar);
  const int client = connectTo(sim::uart0BridgeAddress());
  ASSERT_GE(client, 0);
  for (int i = 0; i < 40 && !sim::uart0BridgeConnected(); ++i) {
    sim::pollBridges(50);
  }
  ASSERT_TRUE(sim::uart0BridgeConnected());
  std::uint8_t late[] = {'z'};
  UARTSend(0, late, 1);
  sim::runFor(2 * kChar);
  EXPECT_EQ(readOnHost(client, 1), "z");
  ::close(client);
}

TEST_F(UartBridgeTest, AttachRejectsWhatItCannotServe) {
  std::string error;
  for (const char* spec :
       {"serial", "tcp:", "tcp:70000", "tcp:12x", "tcp:1,takeoff"}) {
    EXPECT_FALSE(sim::attachUart0(spec, &error)) << spec;
    EXPECT_FALSE(error.empty()) << spec;
    EXPECT_EQ(sim::bridgePollFd(), -1) << spec;
  }
  ASSERT_TRUE(sim::attachUart0("tcp:0", &error)) << error;
  EXPECT_FALSE(sim::attachUart0("pty", &error));
  EXPECT_NE(error.find("already"), std::string::npos) << error;
}

}  // namespace
