// An output file written again from its start, for a run whose time goes
// back to 0 (a debugger's reset of the board).
#ifndef VELTOR_SIM_OUT_REWIND_H
#define VELTOR_SIM_OUT_REWIND_H

#include <cstdio>

namespace sim {

// Flushes `file`, empties it and puts its position at the start. False
// (errno set) when the file cannot be emptied: not a regular file (a pipe,
// a terminal), or a write error.
bool rewindForRewrite(std::FILE* file);

}  // namespace sim

#endif
