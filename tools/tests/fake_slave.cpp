#include "fake_slave.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "master_lib.h"

namespace master {
namespace testing {
namespace {

// The byte of the hex pair at `pos` (a character that is no hex digit
// counts as 0).
unsigned ByteAt(const std::string& frame, std::size_t pos) {
  std::uint8_t high = 0;
  std::uint8_t low = 0;
  HexNibble(frame[pos], &high);
  HexNibble(frame[pos + 1], &low);
  return high * 16u + low;
}

void WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = write(fd, data.data() + done, data.size() - done);
      if (w <= 0) return;
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

Handler Controller(const std::function<unsigned(unsigned reg)>& value) {
  return [value](const std::string& request) {
    Answer answer;
    if (request.size() < 11) return answer;
    const unsigned function = ByteAt(request, 3);
    const unsigned reg = ByteAt(request, 7);
    char hex[16];
    if (function == 0x03) {
      std::snprintf(hex, sizeof hex, "010301%02X", value(reg) & 0xFF);
      answer.bytes = BuildFrame(hex);
    } else if (function == 0x06) {
      std::snprintf(hex, sizeof hex, "010601%02X01", reg);
      answer.bytes = BuildFrame(hex);
    }
    return answer;
  };
}

FakeSlave::~FakeSlave() {
  if (thread_.joinable()) {
    const char stop = 's';
    (void)!write(stop_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {fd_, pty_slave_fd_, stop_[0], stop_[1]}) {
    if (fd >= 0) close(fd);
  }
}

bool FakeSlave::OnPty(Handler handler, FakeSlave* slave) {
  slave->fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave->fd_ < 0 || grantpt(slave->fd_) != 0 || unlockpt(slave->fd_) != 0) {
    return false;
  }
  char name[128];
  if (ptsname_r(slave->fd_, name, sizeof name) != 0) return false;
  slave->path_ = name;
  slave->pty_slave_fd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave->pty_slave_fd_ < 0) return false;
  slave->tcp_ = false;
  slave->Start(std::move(handler));
  return true;
}

bool FakeSlave::OnTcp(Handler handler, FakeSlave* slave) {
  slave->fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (slave->fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(slave->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(slave->fd_, 4) != 0 ||
      getsockname(slave->fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return false;
  }
  slave->address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  slave->tcp_ = true;
  slave->Start(std::move(handler));
  return true;
}

std::vector<std::string> FakeSlave::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FakeSlave::Start(Handler handler) {
  handler_ = std::move(handler);
  if (pipe2(stop_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { tcp_ ? RunTcp() : RunPty(); });
}

void FakeSlave::RunPty() { Serve(fd_, false); }

void FakeSlave::RunTcp() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    const bool go_on = Serve(conn, true);
    close(conn);
    if (!go_on) return;
  }
}

bool FakeSlave::Serve(int fd, bool can_hang_up) {
  std::string frame;
  bool in_frame = false;
  char buffer[256];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;  // the master closed its end
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c == ':') {
        in_frame = true;
        frame.clear();
      }
      if (!in_frame) continue;
      frame.push_back(c);
      if (frame.size() < 2 || frame.compare(frame.size() - 2, 2, "\r\n") != 0) {
        continue;
      }
      in_frame = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(frame);
      }
      const Answer answer = handler_(frame);
      if (answer.delay_ms > 0) {
        // The controller's latency (the request's own time on the line);
        // a stop request cuts it short.
        pollfd stop{stop_[0], POLLIN, 0};
        if (poll(&stop, 1, answer.delay_ms) > 0) return false;
      }
      WriteAll(fd, answer.bytes);
      if (answer.hang_up && can_hang_up) return true;
    }
  }
}

}  // namespace testing
}  // namespace master
