// Programs under test as child processes: started with chosen standard
// streams, watched (resident memory), signalled and awaited, every wait
// bounded.
#ifndef VELTOR_TESTS_E2E_CHILD_H
#define VELTOR_TESTS_E2E_CHILD_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

struct Streams {
  int in = -1;   // -1: /dev/null; -2: closed
  int out = -1;  // -1: /dev/null
  int err = -1;  // -1: /dev/null
};

// Starts `argv` (argv[0] is the path).
pid_t start(const std::vector<std::string>& argv, const Streams& streams);

struct Exit {
  int status = -1;        // exit status; -1 when killed or not normal
  double seconds = 0;     // wall time waited
  double cpuSeconds = 0;  // user + system time of the child
  long maxRssKb = 0;      // the child's peak resident memory
};

// Waits up to `limit` seconds for `pid`; kills it when it overstays
// (status -1).
Exit await(pid_t pid, double limit);

// The resident memory of a running process, in KB (0 when unknown).
long residentKb(pid_t pid);

// A temporary file's path (created empty), removed by the destructor.
class TempFile {
 public:
  TempFile();
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  std::string read() const;

 private:
  std::string path_;
  int fd_ = -1;
};

// Runs a program to its end (at most `seconds`) with its output captured.
struct Run {
  Exit exit;
  std::string out;
  std::string err;
};
Run run(const std::vector<std::string>& argv, double limit, int in = -1);

// Waits up to `limit` seconds for a line starting with `prefix` in `file`;
// returns the rest of that line, or empty.
std::string awaitLine(const TempFile& file, const std::string& prefix,
                      double limit);

}  // namespace e2e

#endif
