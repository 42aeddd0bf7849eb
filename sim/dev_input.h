// The development-mode character source: bytes from the simulator's input
// (a terminal, a pipe or a file) reach the PC link through qCommDev, in
// order, as fast as the queue takes them.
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
// Bytes queued for the link by the simulator itself (tests, scenarios).
void queueDevInput(const std::string& bytes);

}  // namespace sim

#endif
