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

  // Sends `request` and waits up to `timeout_ms` for the reply frame.
  // Anything received before the request is sent is discarded, so a reply
  // always belongs to the request just sent.
  Result Exchange(const std::string& request, int timeout_ms,
                  std::string* reply, std::string* error);

 private:
  Result WriteAll(const std::string& data, long long deadline_ms,
                  std::string* error);
  void DiscardInput();

  int fd_ = -1;
  bool socket_ = false;
  FrameCollector collector_;
};

// Splits "HOST:PORT", ":PORT" or "PORT"; the host defaults to 127.0.0.1.
bool SplitHostPort(const std::string& address, std::string* host,
                   std::string* port);

}  // namespace master

#endif
