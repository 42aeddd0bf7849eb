// Serial bridges between UART0's line and the host: a pseudo-terminal or a
// TCP port on the loopback interface.
#include "bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cpu.h"
#include "models/uart.h"
#include "sim.h"

namespace sim {
namespace {

// Transmitted bytes the host has not taken yet are kept up to this much;
// beyond it the oldest are dropped.
constexpr std::size_t kMaxPendingOut = 1 << 20;
// Host bytes taken in one poll at most; the rest wait for the next one.
constexpr std::size_t kMaxTakenPerPoll = 64 * 1024;

enum class Kind { kNone, kPty, kTcp };

struct Bridge {
  Kind kind = Kind::kNone;
  int epollFd = -1;  // created once, kept for the life of the process
  int masterFd = -1;
  int slaveFd = -1;  // held open so that clients may come and go
  int listenFd = -1;
  int clientFd = -1;
  std::string address;
  std::string pendingOut;
  int sinkId = 0;
  bool dropReported = false;
};

Bridge& bridge() {
  static Bridge* instance = new Bridge;
  return *instance;
}

std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

void watch(int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(bridge().epollFd, EPOLL_CTL_ADD, fd, &ev);
}

void unwatch(int fd) {
  epoll_ctl(bridge().epollFd, EPOLL_CTL_DEL, fd, nullptr);
}

// Where the host side of the line is, or -1 when nobody is there.
int hostFd() {
  const Bridge& b = bridge();
  return b.kind == Kind::kPty ? b.masterFd : b.clientFd;
}

void flushOut() {
  Bridge& b = bridge();
  const int fd = hostFd();
  if (fd < 0) {
    b.pendingOut.clear();
    return;
  }
  std::size_t done = 0;
  while (done < b.pendingOut.size()) {
    const char* data = b.pendingOut.data() + done;
    const std::size_t size = b.pendingOut.size() - done;
    const ssize_t n = b.kind == Kind::kTcp
                          ? ::send(fd, data, size, MSG_NOSIGNAL)
                          : ::write(fd, data, size);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // the host is not taking more now (or has gone: see readHost)
    }
  }
  b.pendingOut.erase(0, done);
  if (b.pendingOut.size() > kMaxPendingOut) {
    b.pendingOut.erase(0, b.pendingOut.size() - kMaxPendingOut);
    if (!b.dropReported) {
      logf("uart0: the host is not reading; oldest transmitted bytes dropped");
      b.dropReported = true;
    }
  }
}

void onTransmit(std::uint8_t byte) {
  if (hostFd() < 0) return;  // nothing connected: the byte is lost
  bridge().pendingOut.push_back(static_cast<char>(byte));
  flushOut();
}

void closeClient() {
  Bridge& b = bridge();
  unwatch(b.clientFd);
  ::close(b.clientFd);
  b.clientFd = -1;
  b.pendingOut.clear();
  watch(b.listenFd);
  logf("uart0: client disconnected");
}

void acceptClient() {
  Bridge& b = bridge();
  if (b.kind != Kind::kTcp || b.clientFd >= 0) return;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int fd = ::accept4(b.listenFd, reinterpret_cast<sockaddr*>(&peer), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  b.clientFd = fd;
  b.dropReported = false;
  // One client at a time: the next one waits in the backlog.
  unwatch(b.listenFd);
  watch(fd);
  char host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
  logf("uart0: client %s:%u connected", host, ntohs(peer.sin_port));
}

// Puts what the host has sent on UART0's receive wire.
int readHost() {
  Bridge& b = bridge();
  const int fd = hostFd();
  if (fd < 0) return 0;
  std::size_t taken = 0;
  unsigned char buf[512];
  while (taken < kMaxTakenPerPoll) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) uart0().injectRx(buf[i]);
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of file or an error: the host side has gone.
    if (b.kind == Kind::kTcp) {
      closeClient();
    } else {
      unwatch(fd);
      logf("uart0: pseudo-terminal failed (%s); no further input",
           n < 0 ? std::strerror(errno) : "closed");
    }
    break;
  }
  return static_cast<int>(taken);
}

bool openPty(std::string* error) {
  Bridge& b = bridge();
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    *error = errnoText("posix_openpt");
    return false;
  }
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0) {
    *error = errnoText("pseudo-terminal set-up");
    ::close(master);
    return false;
  }
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    *error = errnoText(name);
    ::close(master);
    return false;
  }
  termios t{};
  if (tcgetattr(slave, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(slave, TCSANOW, &t);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  b.masterFd = master;
  b.slaveFd = slave;
  b.address = name;
  watch(master);
  return true;
}

bool openTcp(const std::string& portText, std::string* error) {
  Bridge& b = bridge();
  char* end = nullptr;
  errno = 0;
  const long port = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || errno != 0 || port < 0 ||
      port > 65535) {
    *error =
        "tcp:PORT wants a port number from 0 to 65535, not '" + portText + "'";
    return false;
  }
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errnoText("socket");
    return false;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = errnoText(("127.0.0.1:" + portText).c_str());
    ::close(fd);
    return false;
  }
  b.listenFd = fd;
  b.address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  watch(fd);
  return true;
}

}  // namespace

bool attachUart0(const std::string& spec, std::string* error) {
  Bridge& b = bridge();
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (b.kind != Kind::kNone) {
    *error = "UART0 is already attached to " + b.address;
    return false;
  }
  if (b.epollFd < 0) {
    b.epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (b.epollFd < 0) {
      *error = errnoText("epoll_create1");
      return false;
    }
    // The run loop polls the bridges with its other inputs.
    addInputSource({b.epollFd, [] {
                      pollBridges(0);
                      return true;
                    }});
  }
  bool ok = false;
  if (spec == "pty") {
    ok = openPty(error);
    if (ok) b.kind = Kind::kPty;
  } else if (spec.compare(0, 4, "tcp:") == 0) {
    ok = openTcp(spec.substr(4), error);
    if (ok) b.kind = Kind::kTcp;
  } else {
    *error =
        "unknown attachment '" + spec + "' for UART0 (use pty or tcp:PORT)";
  }
  if (!ok) return false;
  b.sinkId = uart0().addTxSink(onTransmit);
  std::fprintf(stderr, "uart0: %s\n", b.address.c_str());
  return true;
}

std::string uart0BridgeAddress() { return bridge().address; }

bool uart0BridgeConnected() { return hostFd() >= 0; }

int pollBridges(int timeoutMs) {
  Bridge& b = bridge();
  if (b.kind == Kind::kNone) return 0;
  flushOut();
  epoll_event events[4];
  int ready = epoll_wait(b.epollFd, events, 4, timeoutMs);
  if (ready < 0) ready = 0;  // interrupted by a signal: nothing to do
  for (int i = 0; i < ready; ++i) {
    if (events[i].data.fd == b.listenFd) acceptClient();
  }
  const int taken = readHost();
  flushOut();
  return taken;
}

int bridgePollFd() {
  const Bridge& b = bridge();
  return b.kind == Kind::kNone ? -1 : b.epollFd;
}

void detachBridges() {
  Bridge& b = bridge();
  if (b.kind == Kind::kNone) return;
  uart0().removeTxSink(b.sinkId);
  for (int* fd : {&b.clientFd, &b.listenFd, &b.masterFd, &b.slaveFd}) {
    if (*fd >= 0) {
      unwatch(*fd);
      ::close(*fd);
      *fd = -1;
    }
  }
  b.kind = Kind::kNone;
  b.address.clear();
  b.pendingOut.clear();
}

}  // namespace sim
