// Semihosting in the simulator: what the firmware writes to the debugger
// console reaches the simulator's console sink.
#include <stdio.h>

#include <cstring>

#include "cpu.h"

namespace sim {
namespace {

ssize_t writeStdout(void*, const char* data, size_t n) {
  consoleWrite(data, n);
  return static_cast<ssize_t>(n);
}

}  // namespace

void attachFirmwareStdout() {
  static FILE* stream = nullptr;
  if (stream == nullptr) {
    cookie_io_functions_t io = {};
    io.write = writeStdout;
    stream = fopencookie(nullptr, "w", io);
    setvbuf(stream, nullptr, _IOLBF, 1024);
  }
  fflush(stdout);
  stdout = stream;
}

}  // namespace sim

extern "C" {

// SYS_WRITE on a host file handle: returns the number of bytes not written.
int _swiwrite(int fh, char* ptr, int len) {
  (void)fh;
  sim::consoleWrite(ptr, len > 0 ? static_cast<std::size_t>(len) : 0);
  return 0;
}
}
