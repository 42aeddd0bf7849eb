// Opening a file the simulator reads (an image, a program, the link's
// input) without ever blocking, and with the reason when it cannot be used.
#ifndef VELTOR_SIM_RUN_INPUT_FILE_H
#define VELTOR_SIM_RUN_INPUT_FILE_H

#include <string>

namespace sim {

enum class InputKind {
  // Read whole: only a regular file will do (not a directory, a FIFO, a
  // device such as /dev/zero, or a socket).
  File,
  // Read as a stream, as the link takes bytes: a pipe, a FIFO or a
  // character device will do as well; a directory will not.
  Stream,
};

// Opens `path` for reading and returns its descriptor (close-on-exec,
// blocking reads), or -1 with `*reason` saying why it cannot be used
// ("No such file or directory", "a directory, not a regular file"). The
// open itself never waits: a FIFO with no writer is opened (and, for a
// File, refused) at once.
int openInput(const std::string& path, InputKind kind, std::string* reason);

}  // namespace sim

#endif
