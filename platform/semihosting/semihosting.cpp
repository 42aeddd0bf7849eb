/* Semihosting requests, the standard library's system calls over them, and
 * the fault path that lets a request fail when no debugger is attached. */
#include "semihosting.h"

#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>

#undef errno
extern "C" int errno;

namespace {

// Host handles of the console, opened on first use: ":tt" for reading,
// writing and appending (the standard library's input, output and error).
int consoleHandles[3] = {-1, -1, -1};

// SYS_OPEN modes of ":tt" for the three standard streams: "r", "w", "a".
constexpr int kOpenModes[3] = {0, 4, 8};

void openConsole() {
  static const char kConsoleName[] = ":tt";
  for (int fd = 0; fd < 3; ++fd) {
    if (consoleHandles[fd] >= 0) continue;
    uint32_t block[3] = {reinterpret_cast<uint32_t>(kConsoleName),
                         static_cast<uint32_t>(kOpenModes[fd]),
                         sizeof(kConsoleName) - 1};
    consoleHandles[fd] = semihosting_call(SYS_OPEN, block);
  }
}

// The host handle behind a standard stream, or -1. A console that could not
// be opened (no debugger) is tried again on the next request.
int hostHandle(int fd) {
  if (fd < 0 || fd > 2) return -1;
  if (consoleHandles[fd] < 0) openConsole();
  return consoleHandles[fd];
}

}  // namespace

extern "C" {

__attribute__((noinline)) int semihosting_call(int op, void* arg) {
  register int r0 __asm("r0") = op;
  register void* r1 __asm("r1") = arg;
  __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

__attribute__((weak)) void vConsoleWriteHook(int fh, int len, int result) {
  (void)fh;
  (void)len;
  (void)result;
}

int _swiwrite(int fh, char* ptr, int len) {
#if defined(VELTOR_BOARD_QEMU)
  // The emulator numbers the handles it opens from 1 and knows no handle
  // 0; direct console writes on handle 0 go to the console's output there.
  if (fh == 0) fh = hostHandle(1);
#endif
  uint32_t block[3] = {static_cast<uint32_t>(fh),
                       reinterpret_cast<uint32_t>(ptr),
                       static_cast<uint32_t>(len)};
  int result = semihosting_call(SYS_WRITE, block);
  vConsoleWriteHook(fh, len, result);
  return result;
}

/* ---- System calls of the standard library --------------------------- */

int _write(int fd, char* ptr, int len) {
  int fh = hostHandle(fd);
  if (fh < 0) {
    errno = EBADF;
    return -1;
  }
  int left = _swiwrite(fh, ptr, len);
  if (left < 0 || left > len) {
    errno = EIO;
    return -1;
  }
  return len - left;
}

int _read(int fd, char* ptr, int len) {
  int fh = hostHandle(fd);
  if (fh < 0) {
    errno = EBADF;
    return -1;
  }
  uint32_t block[3] = {static_cast<uint32_t>(fh),
                       reinterpret_cast<uint32_t>(ptr),
                       static_cast<uint32_t>(len)};
  int left = semihosting_call(SYS_READ, block);
  if (left < 0 || left > len) {
    errno = EIO;
    return -1;
  }
  return len - left;
}

int _isatty(int fd) {
  int fh = hostHandle(fd);
  if (fh < 0) {
    errno = EBADF;
    return 0;
  }
  uint32_t block[1] = {static_cast<uint32_t>(fh)};
  return semihosting_call(SYS_ISTTY, block) == 1 ? 1 : 0;
}

// The standard streams are character devices (the stream is line-buffered
// when the host reports an interactive console); nothing else is open.
int _fstat(int fd, struct stat* st) {
  if (fd < 0 || fd > 2) {
    errno = EBADF;
    return -1;
  }
  *st = {};
  st->st_mode = S_IFCHR;
  return 0;
}

int _close(int fd) {
  errno = EBADF;
  return -1;
}

int _lseek(int fd, int offset, int whence) {
  errno = ESPIPE;
  return -1;
}

}  // extern "C"
