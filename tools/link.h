// The line to the controller: a serial device (or pseudo-terminal) set to
// raw 8N1 at 9600 baud without flow control, or a TCP connection. One
// exchange sends a request and waits, never longer than its timeout, for the
// reply frame.
#ifndef VELTOR_TOOLS_LINK_H
#define VELTOR_TOOLS_LINK_H

#include <string>

#include "master_lib.h"

namespace master {

class Link {
 public:
  // How long the line must be quiet before the first request: longer than
  // a reply frame at 9600 bit/s (15 characters, 16 ms) with room to spare.
  static constexpr int kSettleMs = 40;

  enum class Result {
    kOk,        // `reply` holds one frame from ':' to CR LF
    kTimeout,   // no complete frame within the timeout
    kIoError,   // the line failed or was closed
    kOverflow,  // a frame started but ran on without CR LF
  };

  Link() = default;
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Opens a serial device or pseudo-terminal and sets it to raw 8N1,
  // 9600 baud, no flow control. Whatever it had already received is
  // discarded.
  bool OpenSerial(const std::string& path, std::string* error);

  // Connects to "HOST:PORT", ":PORT" or "PORT" (host 127.0.0.1), giving up
  // after `timeout_ms`.
  bool OpenTcp(const std::string& address, int timeout_ms, std::string* error);

  // Sends `request` and waits up to `timeout_ms` for the reply frame; every
  // wait, the discarding included, ends by then whatever the line carries.
  // Before sending, anything pending is discarded; on the first exchange
  // the line must also have been quiet for kSettleMs (at most a quarter of
  // the timeout), so that a late reply to an earlier run's request is
  // dropped. A line that never falls quiet is a time-out, and the request
  // is not sent.
  Result Exchange(const std::string& request, int timeout_ms,
                  std::string* reply, std::string* error);

 private:
  Result WriteAll(const std::string& data, long long deadline_ms,
                  std::string* error);
  // Reads and drops input until nothing came for `quiet_ms`; false when
  // the deadline came first.
  bool DiscardUntilQuiet(int quiet_ms, long long deadline_ms);

  int fd_ = -1;
  bool socket_ = false;
  bool settled_ = false;  // a reply has been paired on this line
  FrameCollector collector_;
};

// Splits "HOST:PORT", ":PORT" or "PORT"; the host defaults to 127.0.0.1.
bool SplitHostPort(const std::string& address, std::string* host,
                   std::string* port);

}  // namespace master

#endif
