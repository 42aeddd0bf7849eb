/*
 * Opens a serial device or a TCP connection as a non-blocking descriptor and carries one request
 * and its reply over it at a time. OpenSerial or OpenTcp has to succeed before Exchange, which
 * drops old input with DiscardUntilQuiet, sends with WriteAll and feeds what arrives to collector_
 * until a frame is complete. A single deadline on the monotonic clock bounds these three steps
 * together. Between calls fd_ holds the descriptor, socket_ selects how to write, and settled_
 * remembers that a complete reply has been received.
 */
#include "link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace master {
namespace {

// The monotonic clock keeps a change of the system time from stretching or cutting a wait. Parts
// of a millisecond are dropped: 12 s and 345678901 ns give 12345.
long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Never negative: poll takes a negative timeout as no limit, so a deadline already passed has to
// become 0.
int Remaining(long long deadline_ms) {
  const long long left = deadline_ms - NowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Waits for `events` on `fd` until the deadline: 1 ready, 0 timed out,
// -1 failure (errno set).
int WaitFor(int fd, short events, long long deadline_ms, short* revents) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out again in each round, so interrupting signals do not push the
    // deadline back. poll also reports errors and hang-ups unasked, which is why Exchange looks at
    // revents.
    const int n = poll(&p, 1, Remaining(deadline_ms));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) *revents = p.revents;
    return n;
  }
}

}  // namespace

// A negative fd_ means that there is nothing to close.
Link::~Link() {
  if (fd_ >= 0) close(fd_);
}

bool SplitHostPort(const std::string& address, std::string* host,
                   std::string* port) {
  const std::size_t colon = address.rfind(':');
  std::string h = colon == std::string::npos ? "" : address.substr(0, colon);
  std::string p =
      colon == std::string::npos ? address : address.substr(colon + 1);
  long number = 0;
  if (!ParseNumber(p, 1, 65535, &number)) return false;
  *host = h.empty() ? "127.0.0.1" : h;
  *port = p;
  return true;
}

bool Link::OpenSerial(const std::string& path, std::string* error) {
  // O_NOCTTY keeps the device from becoming the controlling terminal. O_NONBLOCK keeps open from
  // waiting for a carrier, and later reads and writes from blocking past a deadline.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("cannot open " + path);
    return false;
  }
  termios tio{};
  // Doubles as the test for a terminal: a regular file fails here.
  if (tcgetattr(fd, &tio) != 0) {
    *error = Errno(path + " is not a serial device");
    close(fd);
    return false;
  }
  // Raw mode stops echo, line editing and the translation of CR and LF, which would change the
  // frames. It does not cover stop bits or hardware flow control, so those are cleared separately.
  cfmakeraw(&tio);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  // With both at 0 a read does not wait, and may return 0 when nothing is pending. Exchange takes
  // 0 for a closed line, so it reads only after poll has reported POLLIN.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    *error = Errno("cannot set up " + path);
    close(fd);
    return false;
  }
  // Comes after the new settings, to drop input received under the old ones.
  tcflush(fd, TCIFLUSH);
  fd_ = fd;
  socket_ = false;
  return true;
}

bool Link::OpenTcp(const std::string& address, int timeout_ms,
                   std::string* error) {
  std::string host;
  std::string port;
  if (!SplitHostPort(address, &host, &port)) {
    *error = "bad TCP address '" + address + "' (expected HOST:PORT)";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    *error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return false;
  }
  // Shared by all addresses of the host: once one has used up the time, those after it get no more
  // than an immediate check. `last` keeps the latest reason for the final message.
  const long long deadline = NowMs() + timeout_ms;
  std::string last = "no address for " + host;
  const std::string where = host + ":" + port;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd =
        socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
               ai->ai_protocol);
    if (fd < 0) {
      last = Errno("socket");
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = Errno("cannot connect to " + where);
        close(fd);
        continue;
      }
      short revents = 0;
      const int ready = WaitFor(fd, POLLOUT, deadline, &revents);
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (ready <= 0) {
        last = ready == 0 ? "timed out connecting to " + where
                          : Errno("cannot connect to " + where);
        close(fd);
        continue;
      }
      // Writable means that the attempt has ended, not that it succeeded; SO_ERROR holds the
      // outcome, which goes into errno for Errno to format.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      if (so_error != 0) {
        errno = so_error;
        last = Errno("cannot connect to " + where);
        close(fd);
        continue;
      }
    }
    const int one = 1;
    // Sends a short request at once instead of holding it back to join it with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    freeaddrinfo(found);
    fd_ = fd;
    socket_ = true;
    return true;
  }
  freeaddrinfo(found);
  *error = last;
  return false;
}

Link::Result Link::WriteAll(const std::string& data, long long deadline_ms,
                            std::string* error) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a send on a closed connection fail with EPIPE, where SIGPIPE would end
    // the program. A serial device needs write, as send works on sockets only.
    const ssize_t n =
        socket_
            ? send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL)
            : write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = Errno("write failed");
      return Result::kIoError;
    }
    // Reached when the descriptor takes nothing for now; `done` keeps the progress, so the next
    // round resumes at the first unsent byte.
    short revents = 0;
    const int ready = WaitFor(fd_, POLLOUT, deadline_ms, &revents);
    if (ready < 0) {
      *error = Errno("poll failed");
      return Result::kIoError;
    }
    if (ready == 0) {
      *error = "the line did not take the request within the timeout";
      return Result::kTimeout;
    }
  }
  return Result::kOk;
}

// False means that the deadline came first. Input restarts the quiet period, and with quiet_ms 0
// the loop ends as soon as nothing is pending. A failed or closed line returns true, leaving the
// error to the exchange.
bool Link::DiscardUntilQuiet(int quiet_ms, long long deadline_ms) {
  collector_.Reset();
  char buffer[256];
  for (;;) {
    const long long now = NowMs();
    if (now >= deadline_ms) return false;
    const long long quiet_until = now + quiet_ms;
    pollfd p{fd_, POLLIN, 0};
    const int wait = quiet_until < deadline_ms
                         ? quiet_ms
                         : static_cast<int>(deadline_ms - now);
    const int n = poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    // The wait may have been cut short by the deadline: with 40 ms wanted and 30 left, 30 silent
    // ms are not enough and the result is false.
    if (n == 0) return quiet_until <= deadline_ms;
    if (n < 0 || (p.revents & POLLIN) == 0) return true;  // left to the read
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got == 0) return true;  // closed: the exchange reports it
    if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return true;
    }
  }
}

Link::Result Link::Exchange(const std::string& request, int timeout_ms,
                            std::string* reply, std::string* error) {
  const long long deadline = NowMs() + timeout_ms;
  // The first exchange on a line waits for it to be quiet a while, so that
  // a late reply to a request of an earlier run is not taken for this one's;
  // later ones only drop what is pending.
  const int quiet_ms = settled_ ? 0 : std::min(kSettleMs, timeout_ms / 4);
  if (!DiscardUntilQuiet(quiet_ms, deadline)) {
    *error = "the line did not fall quiet within " +
             std::to_string(timeout_ms) + " ms; request not sent";
    return Result::kTimeout;
  }
  const Result sent = WriteAll(request, deadline, error);
  if (sent != Result::kOk) return sent;
  char buffer[256];
  for (;;) {
    // A line that never stops carrying bytes keeps the descriptor readable:
    // the deadline is checked on every round, not only by poll.
    short revents = 0;
    const int ready =
        NowMs() >= deadline ? 0 : WaitFor(fd_, POLLIN, deadline, &revents);
    if (ready < 0) {
      *error = Errno("poll failed");
      return Result::kIoError;
    }
    if (ready == 0) {
      *error = "no reply within " + std::to_string(timeout_ms) + " ms";
      return Result::kTimeout;
    }
    // Tests for input, not for a hang-up, so bytes that arrived before the other side closed are
    // still read.
    if ((revents & POLLIN) == 0) {
      *error = "the line was closed or failed";
      return Result::kIoError;
    }
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    }
    if (n < 0) {
      *error = Errno("read failed");
      return Result::kIoError;
    }
    if (n == 0) {
      *error = "the line was closed by the other side";
      if (socket_) {
        *error += " (a bridge serving another client closes newcomers at once)";
      }
      return Result::kIoError;
    }
    // Characters after the reply in the same read are dropped: the next
    // exchange discards earlier input anyway.
    for (ssize_t i = 0; i < n; ++i) {
      // collector_ keeps its state between reads, so a reply arriving in pieces is joined;
      // DiscardUntilQuiet reset it before the request went out.
      switch (collector_.Feed(buffer[i])) {
        case FrameCollector::Status::kIncomplete:
          break;
        case FrameCollector::Status::kComplete:
          *reply = collector_.frame();
          // Set only by a complete frame: until one has arrived, a failed exchange is followed by
          // another full quiet wait.
          settled_ = true;
          return Result::kOk;
        case FrameCollector::Status::kOverflow:
          *reply = collector_.frame();
          *error = "no CR LF within " + std::to_string(kMaxFrameLength) +
                   " characters of a reply";
          return Result::kOverflow;
      }
    }
  }
}

}  // namespace master
