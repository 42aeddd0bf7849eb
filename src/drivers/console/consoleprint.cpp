// Console write: one semihosting SYS_WRITE on host file handle 0, straight
// to the debugger console, bypassing the standard library's buffering.
#include "consoleprint.h"

#include <string.h>

extern "C" int _swiwrite(int fh, char* ptr, int len);

#define LIBSTUB_SYS_WRITE _swiwrite

extern "C" {

int consoleprint(char* cpstring) {
  const int slen = (int)strlen(cpstring);
  return LIBSTUB_SYS_WRITE(0, cpstring, slen);
}

}  // extern "C"
