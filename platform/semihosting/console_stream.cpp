/* Serialised standard output. The standard library is built for a single
 * thread: its output stream takes no lock of its own. Every entry point the
 * firmware's printing reaches (the compiler turns some printf calls into
 * puts or putchar) holds the scheduler suspended while it formats and
 * writes, so lines of different tasks never mix. Interrupts stay enabled;
 * before the scheduler starts there is nothing to hold back. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "FreeRTOS.h"
#include "task.h"

namespace {

bool inHandler() {
  uint32_t ipsr;
  __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  return ipsr != 0;
}

class ConsoleLock {
 public:
  ConsoleLock() : held_(xPortSchedulerRunning() != pdFALSE && !inHandler()) {
    if (held_) vTaskSuspendAll();
  }
  ~ConsoleLock() {
    if (held_) xTaskResumeAll();
  }
  ConsoleLock(const ConsoleLock&) = delete;
  ConsoleLock& operator=(const ConsoleLock&) = delete;

 private:
  bool held_;
};

}  // namespace

extern "C" {

int vprintf(const char* format, va_list args) {
  ConsoleLock lock;
  return vfprintf(stdout, format, args);
}

int printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result;
  {
    ConsoleLock lock;
    result = vfprintf(stdout, format, args);
  }
  va_end(args);
  return result;
}

int puts(const char* text) {
  ConsoleLock lock;
  if (fputs(text, stdout) < 0 || fputc('\n', stdout) == EOF) return EOF;
  return 1;
}

int putchar(int c) {
  ConsoleLock lock;
  return fputc(c, stdout);
}

}  // extern "C"
