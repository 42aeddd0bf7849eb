// Semihosting in the simulator: what the firmware writes to the debugger
// console reaches the simulator's console sink.
#include <stdio.h>
#include <stdio_ext.h>

#include <cstdarg>

#include "sim/host/cpu.h"
#include "sim/host/print_format.h"

namespace sim {
namespace {

FILE* firmwareStdout = nullptr;

// Whether the only newline of `text` is its last character.
bool endsOnlyLine(const char* text, int n) {
  if (n <= 0 || text[n - 1] != '\n') return false;
  for (int i = 0; i < n - 1; ++i) {
    if (text[i] == '\n') return false;
  }
  return true;
}

ssize_t writeStdout(void*, const char* data, size_t n) {
  consoleWrite(data, n);
  return static_cast<ssize_t>(n);
}

}  // namespace

void attachFirmwareStdout() {
  if (firmwareStdout == nullptr) {
    cookie_io_functions_t io = {};
    io.write = writeStdout;
    firmwareStdout = fopencookie(nullptr, "w", io);
    setvbuf(firmwareStdout, nullptr, _IOLBF, 1024);
  }
  fflush(stdout);
  stdout = firmwareStdout;
}

}  // namespace sim

extern "C" {

// printf while the firmware's stream is standard output: a line of the
// usual conversions, with nothing held in the stream before it, is one
// console write, just as the line-buffered stream would make it; anything
// else goes through the stream.
int printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (stdout == sim::firmwareStdout && __fpending(stdout) == 0) {
    char text[256];
    va_list copy;
    va_copy(copy, args);
    const int n = sim::formatCommon(text, sizeof text, format, copy);
    va_end(copy);
    if (sim::endsOnlyLine(text, n)) {
      va_end(args);
      sim::consoleWrite(text, static_cast<std::size_t>(n));
      return n;
    }
  }
  const int n = vfprintf(stdout, format, args);
  va_end(args);
  return n;
}

// SYS_WRITE on a host file handle: returns the number of bytes not written.
int _swiwrite(int fh, char* ptr, int len) {
  (void)fh;
  sim::consoleWrite(ptr, len > 0 ? static_cast<std::size_t>(len) : 0);
  return 0;
}
}
