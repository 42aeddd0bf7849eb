// Doubles the PC link needs around it, without any test framework: the
// queues the firmware's main module would create and UART0 as the link sees
// it in real mode. The console double lives with each user, which decides
// where console text goes.
#ifndef PCLINK_DOUBLES_H
#define PCLINK_DOUBLES_H

#include <cstdint>
#include <deque>
#include <string>

// UART0 as the link sees it in real mode.
struct FakeUart {
  std::deque<int> rx;  // characters waiting; empty polls give NO_CHAR
  std::string sent;    // everything sent
  int initCalls = 0;
  uint32_t initPort = 0;
  uint32_t initBaud = 0;
  int getCalls = 0;
  int sendCalls = 0;
};
extern FakeUart fakeUart;

#endif
