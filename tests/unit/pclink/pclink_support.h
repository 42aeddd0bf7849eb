// Shared pieces of the PC link and register map tests: the console capture,
// the console double and the character feed (the queues and the UART0
// double are in pclink_doubles.h).
#ifndef PCLINK_SUPPORT_H
#define PCLINK_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pclink_doubles.h"

// Runs `work` and returns what it wrote to the console (printf and
// vPrintString both reach the process's standard output, which is pointed
// at a temporary file meanwhile). Assertions belong outside `work`: their
// messages would be captured too.
std::string captureConsole(const std::function<void()>& work);

// The trace lines the receiver prints for these characters.
std::string traceOf(const std::string& chars);

// Base fixture: fresh queues, a fresh UART0 double, the link initialised
// and the trajectory state cleared.
class PcLinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Delivers each character to the link's source for the current mode
  // (qCommDev in development mode, UART0 in real mode) and runs one step of
  // the link for it. Returns the console output.
  std::string send(const std::string& chars);
  // The same with the receiver alone: a complete frame stays ready.
  std::string receive(const std::string& chars);
  // One step of the link with nothing delivered (real mode only: an empty
  // poll of UART0; in development mode the step would wait for a
  // character).
  std::string poll();

 private:
  std::string feed(const std::string& chars, void (*step)(void));
};

#endif
