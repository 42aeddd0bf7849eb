/*
 * Flushes before truncating, so that buffered old output cannot reach the emptied file later, then
 * moves the position back to 0.
 */
#include "sim/out/rewind.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sim {

bool rewindForRewrite(std::FILE* file) {
  if (std::fflush(file) != 0 || std::ferror(file) != 0) return false;
  struct stat st {};
  if (fstat(fileno(file), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = ESPIPE;
    return false;
  }
  if (ftruncate(fileno(file), 0) != 0) return false;
  std::rewind(file);
  return true;
}

}  // namespace sim
