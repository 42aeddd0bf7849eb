// The PC at the far end of UART0's line, for whole-firmware scenarios with
// the link in real mode. Inside a scenario it puts characters on the
// board's receive wire at chosen virtual times and writes every byte the
// board transmits into the transcript; outside, it turns the transcript
// back into the frames that went out on the wire.
#ifndef VELTOR_TESTS_INTEGRATION_REAL_WIRE_PC_H
#define VELTOR_TESTS_INTEGRATION_REAL_WIRE_PC_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "firmware_run.h"

namespace wire {

// One character on UART0's line at 9600 bit/s as the board sets it up
// (divisor 117 from an 18 MHz peripheral clock: 9615 bit/s, 10 bits).
constexpr double kCharMs = 1.04;

// A character as the line delivers it: its byte and the line conditions
// the receiver sees with it (sim::Uart::LineError bits).
struct Char {
  std::uint8_t byte;
  unsigned errors;
};

std::vector<Char> clean(const std::string& bytes);

// ---- Inside a scenario -------------------------------------------------

// Writes every byte UART0 transmits into the transcript, at the end of its
// stop bit.
void listen();
// Puts the characters on UART0's receive wire at `ms`; the line carries
// them back to back.
void sendAt(double ms, const std::string& bytes);
void sendAt(double ms, const std::vector<Char>& chars);
// Puts one character on the wire every `gapMs` from `ms`.
void sendSpacedAt(double ms, const std::string& bytes, double gapMs);
// Writes each level change of the status LED (P0.22) into the transcript.
void watchLed();
// Writes the driver's status word for UART0 into the transcript at `ms`.
void noteUartStatusAt(double ms);
// Samples how many bytes wait in UART0's receive queue every 0.25 ms from
// `fromMs` to `toMs` and writes the highest count into the transcript.
void noteQueuePeakBetween(double fromMs, double toMs);
// From `fromMs` to `toMs`, every console write (a semihosting request)
// holds the core for `perWriteMs`, as a slow debugger probe does: no
// interrupt is taken meanwhile, while UART0 goes on receiving.
void slowConsoleBetween(double fromMs, double toMs, double perWriteMs);

// ---- Reading the outcome -----------------------------------------------

// What UART0 transmitted, cut into frames after each LF; bytes after the
// last LF form a last, unfinished frame. `ms` is the time of a frame's
// last byte.
std::vector<harness::Line> framesSent(const harness::Outcome& o);
// The texts of framesSent.
std::vector<std::string> frameTexts(const harness::Outcome& o);
// Notes (lines written by the scenario) starting with `prefix`, without it.
std::vector<harness::Line> notes(const harness::Outcome& o,
                                 const std::string& prefix);
// The driver's status words noted by noteUartStatusAt, in order.
std::vector<std::uint32_t> uartStatuses(const harness::Outcome& o);
// The highest counts noted by noteQueuePeakBetween, in order.
std::vector<unsigned> queuePeaks(const harness::Outcome& o);
// Times of the status LED's level changes.
std::vector<double> ledChanges(const harness::Outcome& o);

// The run reached its stop time and the LED kept toggling up to its end
// (its last change less than a second before the stop).
::testing::AssertionResult ranToTheEnd(const harness::Outcome& o,
                                       double stopMs);

}  // namespace wire

#endif
