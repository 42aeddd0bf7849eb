// Serial bridges between UART0's line and the host: a pseudo-terminal or a
// TCP port on the loopback interface.
#include "sim/run/bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "sim/core/sim.h"
#include "sim/host/cpu.h"
#include "sim/models/uart.h"
#include "sim/run/wire_feeder.h"

namespace sim {
namespace {

// Transmitted bytes the host has not taken yet are kept up to this much;
// beyond it the oldest are dropped.
constexpr std::size_t kMaxPendingOut = 4096;
// After a client leaves, what UART0 transmits goes to nobody until the line
// has been quiet this many character times: the replies to that client.
constexpr Time kDrainCharacters = 10;
// A client whose bytes have waited for the line this long, the bridge full
// (its kernel may hold far more, unsent, even after it has closed), gives
// the port up to a newcomer.
constexpr Time kHeldBackLimit = 10 * kPicosPerSecond;

enum class Kind { kNone, kPty, kTcp };

struct Bridge {
  Kind kind = Kind::kNone;
  int epollFd = -1;  // created once, kept for the life of the process
  int masterFd = -1;
  int slaveFd = -1;  // held open so that clients may come and go
  int listenFd = -1;
  int clientFd = -1;
  std::uint32_t hostEvents = 0;  // what the host side's fd is watched for
  bool hostInputEnded = false;   // the client shut down its sending side
  bool hostReadEnded = false;    // and everything it sent has been read
  bool hostFailed = false;       // the pseudo-terminal failed
  std::string address;
  std::string linkPath;  // the stable symlink to the pty, if any
  // Host bytes not yet on the line: when it is full the bridge stops
  // reading its socket or pseudo-terminal, and the kernel's own flow
  // control holds the writer back.
  WireFeeder in;
  // Since when the client's bytes have filled the bridge (0: they do not).
  Time fullSince = 0;
  bool takeover = false;  // tcp:PORT,takeover: every newcomer takes over
  bool feedScheduled = false;
  std::uint64_t generation = 0;  // counts power-ons; stale feeds check it
  std::string pendingOut;
  bool draining = false;
  Time drainFrom = 0;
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

// Sets what the host side's fd is watched for: its input while there is
// room for it, and (TCP) the client shutting down its sending side, which
// is noticed even while its input is left alone.
void watchHost(bool input) {
  Bridge& b = bridge();
  const int fd = hostFd();
  if (fd < 0) return;
  std::uint32_t events =
      input && !b.hostReadEnded ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
  if (b.kind == Kind::kTcp && !b.hostInputEnded) {
    events |= static_cast<std::uint32_t>(EPOLLRDHUP);
  }
  if (events == b.hostEvents) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (events == 0) {
    epoll_ctl(b.epollFd, EPOLL_CTL_DEL, fd, nullptr);
  } else {
    epoll_ctl(b.epollFd, b.hostEvents == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd,
              &ev);
  }
  b.hostEvents = events;
}

void closeClient(const char* why);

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
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
               b.kind == Kind::kTcp) {
      // The client has gone altogether (it may have shut down only its
      // sending side before; now its receiving side is gone too).
      closeClient("disconnected");
      return;
    } else {
      break;  // the host is not taking more now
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
  Bridge& b = bridge();
  if (b.draining) {
    const Time gap = kDrainCharacters * uart0().characterTime();
    if (now() - b.drainFrom < gap) {
      b.drainFrom = now();  // a reply to the client that left: to nobody
      return;
    }
    b.draining = false;
  }
  if (hostFd() < 0) return;  // nothing connected: the byte is lost
  b.pendingOut.push_back(static_cast<char>(byte));
  flushOut();
}

void scheduleFeed(Time when);

// Puts held host bytes on UART0's receive wire; the rest follow one
// character time apart.
void feedLine() {
  const Time step = bridge().in.toWire();
  if (step != 0) scheduleFeed(now() + step);
}

int readHost();

void scheduleFeed(Time when) {
  Bridge& b = bridge();
  if (b.feedScheduled) return;
  b.feedScheduled = true;
  const std::uint64_t generation = b.generation;
  schedule(when, [generation] {
    Bridge& br = bridge();
    if (generation != br.generation) return;
    br.feedScheduled = false;
    feedLine();
    // Room again: take what the host has been holding back.
    if (br.in.held() < WireFeeder::kCapacity / 2) readHost();
  });
}

void dropHeld() {
  Bridge& b = bridge();
  b.in.clear();
  b.fullSince = 0;
}

void closeClient(const char* why) {
  Bridge& b = bridge();
  if (b.clientFd < 0) return;
  if (b.hostEvents != 0) unwatch(b.clientFd);
  ::close(b.clientFd);
  b.clientFd = -1;
  b.hostEvents = 0;
  b.hostInputEnded = false;
  b.hostReadEnded = false;
  b.pendingOut.clear();
  // What it sent that the line has not taken is dropped; what the firmware
  // answers it goes to nobody.
  dropHeld();
  b.draining = true;
  b.drainFrom = now();
  logf("uart0: client %s", why);
}

void acceptClient() {
  Bridge& b = bridge();
  if (b.kind != Kind::kTcp) return;
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(b.listenFd, reinterpret_cast<sockaddr*>(&peer),
                             &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    const bool heldBack = b.fullSince != 0 && now() >= b.fullSince &&
                          now() - b.fullSince >= kHeldBackLimit;
    if (b.clientFd >= 0 && !b.hostInputEnded && !b.takeover && !heldBack) {
      // One client at a time: the newcomer is turned away at once, never
      // kept waiting to be served later.
      ::close(fd);
      logf("uart0: client %s:%u refused: another client is attached", host,
           ntohs(peer.sin_port));
      continue;
    }
    if (b.clientFd >= 0) {
      closeClient(
          b.hostInputEnded ? "replaced: it had stopped sending"
          : b.takeover
              ? "replaced: a new client takes over"
              : "replaced: its bytes had waited for the line over 10 s");
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    b.clientFd = fd;
    b.hostEvents = 0;
    b.hostInputEnded = false;
    b.hostReadEnded = false;
    b.dropReported = false;
    watchHost(true);
    logf("uart0: client %s:%u connected", host, ntohs(peer.sin_port));
  }
}

// Takes what the host has sent, as far as there is room; returns the number
// of bytes taken.
int readHost() {
  Bridge& b = bridge();
  const int fd = hostFd();
  if (fd < 0 || b.hostReadEnded || b.hostFailed) return 0;
  std::size_t taken = 0;
  while (b.in.room() > 0) {
    std::size_t room = 0;
    char* tail = b.in.back(&room);
    const ssize_t n = ::read(fd, tail, room);
    if (n > 0) {
      b.in.commit(static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (b.kind == Kind::kTcp && n == 0) {
      // The client shut down its sending side: what it sent still goes on
      // the line, and its replies still go to it.
      if (!b.hostInputEnded) logf("uart0: client stopped sending");
      b.hostInputEnded = true;
      b.hostReadEnded = true;
    } else if (b.kind == Kind::kTcp) {
      closeClient("disconnected");
    } else {
      watchHost(false);
      b.hostFailed = true;
      logf("uart0: pseudo-terminal failed (%s); no further input",
           n < 0 ? std::strerror(errno) : "closed");
    }
    break;
  }
  // Full: the descriptor is left alone until the line has taken some.
  if (b.in.room() == 0) {
    if (b.fullSince == 0) b.fullSince = std::max<Time>(now(), 1);
  } else {
    b.fullSince = 0;
  }
  watchHost(b.in.room() > 0 && !b.hostFailed);
  if (!b.in.empty()) feedLine();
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
  // A small receive buffer, inherited by every client: little of a
  // flooding client's data waits in the kernel on this side either.
  const int receiveBuffer = static_cast<int>(WireFeeder::kCapacity);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = errnoText(("127.0.0.1:" + portText).c_str());
    ::close(fd);
    return false;
  }
  b.listenFd = fd;
  b.address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // Always watched: a newcomer is accepted at once, and turned away while
  // a client is attached.
  watch(fd);
  return true;
}

// Points `path` at the pty's slave, replacing an earlier symlink but never
// anything else.
bool makeLink(const std::string& path, std::string* error) {
  Bridge& b = bridge();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    *error = path + " exists and is not a symbolic link; not replaced";
    return false;
  }
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  if (::symlink(b.address.c_str(), temp.c_str()) != 0) {
    *error = errnoText(("cannot create " + path).c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    *error = errnoText(("cannot create " + path).c_str());
    ::unlink(temp.c_str());
    return false;
  }
  b.linkPath = path;
  return true;
}

void removeLink() {
  Bridge& b = bridge();
  if (b.linkPath.empty()) return;
  // Only while it still points at this run's terminal.
  char target[256];
  const ssize_t n = ::readlink(b.linkPath.c_str(), target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    if (b.address == target) ::unlink(b.linkPath.c_str());
  }
  b.linkPath.clear();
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
    // Held bytes and pending feeds do not outlive a power-on.
    onPowerOn([] {
      Bridge& br = bridge();
      ++br.generation;
      br.feedScheduled = false;
      br.draining = false;
      dropHeld();
    });
  }
  bool ok = false;
  std::string linkPath;
  if (spec == "pty" || spec.compare(0, 4, "pty:") == 0) {
    linkPath = spec.size() > 4 ? spec.substr(4) : "";
    if (spec.size() == 4 && spec[3] == ':') {
      *error = "pty:PATH wants a path for the link";
      return false;
    }
    ok = openPty(error);
    if (ok) b.kind = Kind::kPty;
  } else if (spec.compare(0, 4, "tcp:") == 0) {
    static const std::string kTakeover = ",takeover";
    std::string port = spec.substr(4);
    const bool takeover = port.size() > kTakeover.size() &&
                          port.compare(port.size() - kTakeover.size(),
                                       kTakeover.size(), kTakeover) == 0;
    if (takeover) port.erase(port.size() - kTakeover.size());
    ok = openTcp(port, error);
    if (ok) {
      b.kind = Kind::kTcp;
      b.takeover = takeover;
    }
  } else {
    *error = "unknown attachment '" + spec +
             "' for UART0 (use pty, pty:PATH, tcp:PORT or tcp:PORT,takeover)";
  }
  if (!ok) return false;
  if (!linkPath.empty() && !makeLink(linkPath, error)) {
    detachBridges();
    return false;
  }
  b.hostEvents = 0;
  b.hostInputEnded = false;
  b.hostReadEnded = false;
  b.hostFailed = false;
  if (b.kind == Kind::kPty) watchHost(true);
  b.sinkId = uart0().addTxSink(onTransmit);
  std::fprintf(stderr, "uart0: %s %s\n", b.kind == Kind::kPty ? "pty" : "tcp",
               uart0BridgeAddress().c_str());
  return true;
}

std::string uart0BridgeAddress() {
  const Bridge& b = bridge();
  return b.linkPath.empty() ? b.address : b.linkPath;
}

bool uart0BridgeConnected() { return hostFd() >= 0; }

int pollBridges(int timeoutMs) {
  Bridge& b = bridge();
  if (b.kind == Kind::kNone) return 0;
  flushOut();
  epoll_event events[4];
  int ready = epoll_wait(b.epollFd, events, 4, timeoutMs);
  if (ready < 0) ready = 0;  // interrupted by a signal: nothing to do
  for (int i = 0; i < ready; ++i) {
    const int fd = events[i].data.fd;
    if (fd == b.clientFd && (events[i].events & (EPOLLHUP | EPOLLERR)) != 0) {
      closeClient("disconnected");  // both directions gone, or reset
    } else if (fd == b.clientFd && (events[i].events & EPOLLRDHUP) != 0) {
      if (!b.hostInputEnded) logf("uart0: client stopped sending");
      b.hostInputEnded = true;
    }
  }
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

std::size_t uart0BridgeHeld() { return bridge().in.held(); }

void detachBridges() {
  Bridge& b = bridge();
  if (b.kind == Kind::kNone && b.masterFd < 0 && b.listenFd < 0) return;
  removeLink();
  if (b.sinkId != 0) uart0().removeTxSink(b.sinkId);
  b.sinkId = 0;
  for (int* fd : {&b.clientFd, &b.listenFd, &b.masterFd, &b.slaveFd}) {
    if (*fd >= 0) {
      unwatch(*fd);
      ::close(*fd);
      *fd = -1;
    }
  }
  b.kind = Kind::kNone;
  b.takeover = false;
  b.hostEvents = 0;
  b.hostInputEnded = false;
  b.hostReadEnded = false;
  b.hostFailed = false;
  b.address.clear();
  b.pendingOut.clear();
  b.draining = false;
  ++b.generation;
  b.feedScheduled = false;
  dropHeld();
}

}  // namespace sim
