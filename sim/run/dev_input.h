// The simulator's input towards the PC link: bytes from a terminal, a pipe
// or a file reach the link in order. In development mode they go through
// qCommDev, as fast as the queue takes them; in real mode onto UART0's
// receive wire, at the line's rate. At most 4 KB read from the input wait
// for the link: the input is read in chunks as the link takes bytes, so
// memory stays flat whatever its size, and a flooding writer is held back
// by the pipe or terminal's own flow control.
#ifndef VELTOR_SIM_DEV_INPUT_H
#define VELTOR_SIM_DEV_INPUT_H

#include <string>

namespace sim {

struct DevInputOptions {
  // File descriptor to read; -1 for none.
  int fd = -1;
  // On a terminal the Enter key sends CR LF.
  bool terminal = false;
  // Paced mode: read without blocking, when the input is readable.
  bool nonBlocking = false;
};

void startDevInput(const DevInputOptions& options);
// After a power cycle of the board (a debugger's reset): a file from its
// first byte again, a pipe or a terminal from where it is, fed from time
// zero as at power-on.
void restartDevInput();
// Bytes queued for the link by the simulator itself (tests, scenarios).
void queueDevInput(const std::string& bytes);

}  // namespace sim

#endif
