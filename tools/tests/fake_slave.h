// A stand-in for the controller on the far end of the line: a thread that
// reads request frames from a pseudo-terminal or TCP socket and answers each
// through a handler, the way the firmware's PC link in real mode does.
#ifndef VELTOR_TOOLS_TESTS_FAKE_SLAVE_H
#define VELTOR_TOOLS_TESTS_FAKE_SLAVE_H

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace master {
namespace testing {

// What the slave does with one request.
struct Answer {
  std::string bytes;     // sent back as is; empty: stay silent
  bool hang_up = false;  // then close the connection (TCP only)
  int delay_ms = 0;      // how long the answer takes to start coming back
};

using Handler = std::function<Answer(const std::string& request)>;

// Answers like the controller: a read of register `reg` with `value(reg)`,
// a write with result 01. Anything else: silence.
Handler Controller(const std::function<unsigned(unsigned reg)>& value);

class FakeSlave {
 public:
  // On a pseudo-terminal pair: path() names the device the master opens.
  static bool OnPty(Handler handler, FakeSlave* slave);
  // On 127.0.0.1 at an ephemeral port: address() is "127.0.0.1:PORT".
  static bool OnTcp(Handler handler, FakeSlave* slave);

  FakeSlave() = default;
  ~FakeSlave();
  FakeSlave(const FakeSlave&) = delete;
  FakeSlave& operator=(const FakeSlave&) = delete;

  const std::string& path() const { return path_; }
  const std::string& address() const { return address_; }
  // Every request frame received so far.
  std::vector<std::string> requests();

 private:
  void Start(Handler handler);
  void RunPty();
  void RunTcp();
  // Serves one connection; false when asked to stop.
  bool Serve(int fd, bool can_hang_up);

  Handler handler_;
  int fd_ = -1;            // pty master or listening socket
  int pty_slave_fd_ = -1;  // keeps the terminal up between master runs
  int stop_[2] = {-1, -1};
  bool tcp_ = false;
  std::string path_;
  std::string address_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace master

#endif
