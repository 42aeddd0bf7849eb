// The veltor-master command line: argument handling and the read, start and
// watch commands, on top of the link and the frame rules of master_lib.
#ifndef VELTOR_TOOLS_CLI_H
#define VELTOR_TOOLS_CLI_H

#include <ostream>
#include <string>
#include <vector>

namespace master {

// Exit status of veltor-master.
enum ExitCode {
  kExitOk = 0,
  kExitLineError = 1,  // the line cannot be opened, failed or was closed
  kExitUsage = 2,      // bad command line
  kExitTimeout = 3,    // no reply within the timeout
  kExitBadReply = 4,   // a reply came but is malformed or does not match
};

// Runs one command line (`args` without the program name). Results go to
// `out`, errors to `err`; returns the exit status.
int RunMaster(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err);

// The --help text.
const char* UsageText();

}  // namespace master

#endif
