#include "sim/gdb/gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace sim::gdb {
namespace {

// What readByte returns besides a byte.
constexpr int kNoData = -1;
constexpr int kClosed = -2;
constexpr int kCancel = -3;

// How long a blocking wait sleeps in poll before it asks whether it was
// cancelled.
constexpr int kCancelPollMs = 100;
// Replies the debugger refuses (-) this often in a row end the session.
constexpr int kMaxResends = 5;
// While blocked, a debugger that never stops sending is asked about the
// cancel after this many bytes.
constexpr std::size_t kBytesBetweenCancels = 65536;
// The longest monitor command taken, and the output sent per O packet.
constexpr std::size_t kMaxMonitorCommand = 256;
constexpr std::size_t kOutputChunk = 512;
// After the run's end, the debugger's leaving is waited for this long at
// most (wall time).
constexpr long kExitDrainMs = 500;
// The memory map's regions.
constexpr std::size_t kMaxRegions = 8;

// The target description: an M-profile core and its system registers, in
// the register numbering of the g and p packets.
constexpr char kTargetXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "<architecture>arm</architecture>\n"
    "<feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "<reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/>\n"
    "<reg name=\"r1\" bitsize=\"32\"/>\n"
    "<reg name=\"r2\" bitsize=\"32\"/>\n"
    "<reg name=\"r3\" bitsize=\"32\"/>\n"
    "<reg name=\"r4\" bitsize=\"32\"/>\n"
    "<reg name=\"r5\" bitsize=\"32\"/>\n"
    "<reg name=\"r6\" bitsize=\"32\"/>\n"
    "<reg name=\"r7\" bitsize=\"32\"/>\n"
    "<reg name=\"r8\" bitsize=\"32\"/>\n"
    "<reg name=\"r9\" bitsize=\"32\"/>\n"
    "<reg name=\"r10\" bitsize=\"32\"/>\n"
    "<reg name=\"r11\" bitsize=\"32\"/>\n"
    "<reg name=\"r12\" bitsize=\"32\"/>\n"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"lr\" bitsize=\"32\"/>\n"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "<reg name=\"xpsr\" bitsize=\"32\"/>\n"
    "</feature>\n"
    "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
    "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"17\"/>\n"
    "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"primask\" bitsize=\"32\"/>\n"
    "<reg name=\"basepri\" bitsize=\"32\"/>\n"
    "<reg name=\"faultmask\" bitsize=\"32\"/>\n"
    "<reg name=\"control\" bitsize=\"32\"/>\n"
    "</feature>\n"
    "</target>\n";

int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kHexDigits[] = "0123456789abcdef";

// A cursor over a packet body.
struct Cursor {
  const char* p;
  const char* end;

  bool done() const { return p == end; }
  bool take(char c) {
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }
  // A hexadecimal number of at least one digit that fits 32 bits.
  bool hex(std::uint32_t* out) {
    std::uint64_t v = 0;
    const char* start = p;
    while (p != end && hexValue(*p) >= 0) {
      v = (v << 4) | static_cast<std::uint64_t>(hexValue(*p));
      if (v > 0xffffffffu) return false;
      ++p;
    }
    *out = static_cast<std::uint32_t>(v);
    return p != start;
  }
  // A thread id: -1 (all), 0 (any) or a positive number.
  bool thread(long* out) {
    if (take('-')) {
      if (!take('1')) return false;
      *out = -1;
      return true;
    }
    std::uint32_t v = 0;
    if (!hex(&v)) return false;
    *out = static_cast<long>(v);
    return true;
  }
  // A register value: eight hex digits, least significant byte first.
  bool word(std::uint32_t* out) {
    if (end - p < 8) return false;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      int hi = hexValue(p[2 * i]);
      int lo = hexValue(p[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      v |= static_cast<std::uint32_t>(hi << 4 | lo) << (8 * i);
    }
    p += 8;
    *out = v;
    return true;
  }
};

// The range [address, address + n) lies within the 32-bit address space.
bool rangeFits(std::uint32_t address, std::uint32_t n) {
  return static_cast<std::uint64_t>(address) + n <= 0x100000000ull;
}

}  // namespace

Server::~Server() {
  if (client_ >= 0) close(client_);
  if (listen_ >= 0) close(listen_);
}

bool Server::listen(std::uint16_t port, std::string* error) {
  auto fail = [&](const char* what) {
    if (error) {
      *error = std::string("gdb server: ") + what +
               " 127.0.0.1:" + std::to_string(port) + ": " +
               std::strerror(errno);
    }
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
    return false;
  };
  if (listen_ >= 0) close(listen_);
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return fail("cannot open a socket for");
  int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("cannot bind");
  }
  if (::listen(listen_, 1) != 0) return fail("cannot listen on");
  socklen_t len = sizeof addr;
  if (getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail("cannot read the address of");
  }
  port_ = ntohs(addr.sin_port);
  return true;
}

bool Server::acceptDebugger() {
  int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  client_ = fd;
  inPos_ = inLen_ = 0;
  rx_ = Rx::Idle;
  ackMode_ = true;
  awaitingStop_ = false;
  queuedEvent_ = Event::None;
  return true;
}

void Server::refuseExtraDebugger() {
  // One debugger at a time: a second one is closed at once.
  int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) close(fd);
}

bool Server::waitForDebugger() {
  if (client_ >= 0) return true;
  if (listen_ < 0) return false;
  for (;;) {
    pollfd p = {listen_, POLLIN, 0};
    int r = poll(&p, 1, kCancelPollMs);
    if (r < 0 && errno != EINTR) {
      error_ = std::string("gdb server: ") + std::strerror(errno);
      return false;
    }
    if (r > 0 && acceptDebugger()) return true;
    if (cancelled_ && cancelled_()) return false;
  }
}

void Server::dropClient() {
  if (client_ >= 0) close(client_);
  client_ = -1;
  inPos_ = inLen_ = 0;
  rx_ = Rx::Idle;
  ackMode_ = true;
  awaitingStop_ = false;
  queuedEvent_ = Event::None;
  clearBreakpoints();
  clearWatchpoints();
  watchStop_ = false;
}

int Server::readByte(bool block) {
  if (!block) {
    if (budget_ == 0) return kNoData;
    --budget_;
  } else if (++sinceCancelAsked_ >= kBytesBetweenCancels) {
    sinceCancelAsked_ = 0;
    if (cancelled_ && cancelled_()) return kCancel;
  }
  if (inPos_ < inLen_) return static_cast<unsigned char>(in_[inPos_++]);
  if (client_ < 0) return kClosed;
  for (;;) {
    pollfd p[2] = {{client_, POLLIN, 0}, {listen_, POLLIN, 0}};
    int r = poll(p, listen_ >= 0 ? 2 : 1, block ? kCancelPollMs : 0);
    if (r < 0 && errno != EINTR) {
      error_ = std::string("gdb server: ") + std::strerror(errno);
      return kClosed;
    }
    if (r > 0 && p[0].revents != 0) {
      ssize_t n = recv(client_, in_, sizeof in_, 0);
      if (n > 0) {
        inLen_ = static_cast<std::size_t>(n);
        inPos_ = 1;
        return static_cast<unsigned char>(in_[0]);
      }
      if (n == 0) {
        error_ = "gdb server: the debugger closed the connection";
        return kClosed;
      }
      if (errno != EINTR && errno != EAGAIN) {
        error_ = std::string("gdb server: ") + std::strerror(errno);
        return kClosed;
      }
    }
    // Looked at after the debugger's own socket, so that a debugger that
    // left is seen gone before the next one is taken for a second one.
    if (r > 0 && listen_ >= 0 && (p[1].revents & POLLIN)) {
      refuseExtraDebugger();
    }
    if (!block) return kNoData;
    sinceCancelAsked_ = 0;
    if (cancelled_ && cancelled_()) return kCancel;
  }
}

Server::Event Server::nextEvent(bool block) {
  for (;;) {
    int c = readByte(block);
    if (c == kNoData) return Event::None;
    if (c == kClosed) return Event::Closed;
    if (c == kCancel) return Event::Cancelled;
    switch (rx_) {
      case Rx::Idle:
        if (c == '$') {
          rx_ = Rx::Body;
          bodyLen_ = 0;
          sum_ = 0;
          overflow_ = false;
        } else if (c == 0x03) {
          return Event::Interrupt;
        } else if (c == '+') {
          return Event::Ack;
        } else if (c == '-') {
          return Event::Nack;
        }
        break;  // anything else between packets is noise
      case Rx::Body:
        if (c == '#') {
          rx_ = Rx::Sum1;
        } else if (c == '$') {
          // A new start: the packet before it was cut short.
          bodyLen_ = 0;
          sum_ = 0;
          overflow_ = false;
        } else {
          sum_ = static_cast<std::uint8_t>(sum_ + c);
          if (bodyLen_ < kPacketSize) {
            body_[bodyLen_++] = static_cast<char>(c);
          } else {
            overflow_ = true;
          }
        }
        break;
      case Rx::Sum1:
        if (hexValue(c) < 0) {
          rx_ = Rx::Idle;
          return overflow_ ? Event::Oversized : Event::BadChecksum;
        }
        given_ = static_cast<std::uint8_t>(hexValue(c) << 4);
        rx_ = Rx::Sum2;
        break;
      case Rx::Sum2:
        rx_ = Rx::Idle;
        if (overflow_) return Event::Oversized;
        if (hexValue(c) < 0) return Event::BadChecksum;
        given_ = static_cast<std::uint8_t>(given_ | hexValue(c));
        return given_ == sum_ ? Event::Packet : Event::BadChecksum;
    }
  }
}

bool Server::sendRaw(const char* data, std::size_t n) {
  while (n > 0 && client_ >= 0) {
    ssize_t w = send(client_, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      error_ = std::string("gdb server: ") + std::strerror(errno);
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return n == 0;
}

bool Server::sendPacket(const char* data, std::size_t n) {
  for (int attempt = 0;; ++attempt) {
    // Framed in small pieces: '$', the escaped body, '#' and the checksum.
    char out[256];
    std::size_t len = 0;
    std::uint8_t sum = 0;
    out[len++] = '$';
    for (std::size_t i = 0; i < n; ++i) {
      if (len + 2 > sizeof out) {
        if (!sendRaw(out, len)) return false;
        len = 0;
      }
      char c = data[i];
      if (c == '#' || c == '$' || c == '}' || c == '*') {
        out[len++] = '}';
        sum = static_cast<std::uint8_t>(sum + '}');
        c = static_cast<char>(c ^ 0x20);
      }
      out[len++] = c;
      sum = static_cast<std::uint8_t>(sum + static_cast<unsigned char>(c));
    }
    if (len + 3 > sizeof out) {
      if (!sendRaw(out, len)) return false;
      len = 0;
    }
    out[len++] = '#';
    out[len++] = kHexDigits[sum >> 4];
    out[len++] = kHexDigits[sum & 0xf];
    if (!sendRaw(out, len)) return false;
    if (!ackMode_) return true;
    for (;;) {
      Event ev = nextEvent(true);
      if (ev == Event::Ack) return true;
      if (ev == Event::Nack) break;
      if (ev == Event::Interrupt || ev == Event::None) continue;
      // The debugger went on without acknowledging: take its next packet
      // (or its leaving) as the answer.
      queuedEvent_ = ev;
      return true;
    }
    if (attempt + 1 >= kMaxResends) {
      error_ = "gdb server: the debugger refused a reply " +
               std::to_string(kMaxResends) + " times";
      dropClient();
      return false;
    }
  }
}

bool Server::insertBreakpoint(std::uint32_t address) {
  if (isBreakpoint(address)) return true;
  if (breakpointCount_ == kMaxBreakpoints) return false;
  breakpoints_[breakpointCount_++] = address;
  if (observer_) observer_(address, true);
  return true;
}

bool Server::removeBreakpoint(std::uint32_t address) {
  for (std::size_t i = 0; i < breakpointCount_; ++i) {
    if (breakpoints_[i] == address) {
      breakpoints_[i] = breakpoints_[--breakpointCount_];
      if (observer_) observer_(address, false);
      return true;
    }
  }
  return false;
}

void Server::clearBreakpoints() {
  while (breakpointCount_ > 0) removeBreakpoint(breakpoints_[0]);
}

bool Server::isBreakpoint(std::uint32_t address) const {
  for (std::size_t i = 0; i < breakpointCount_; ++i) {
    if (breakpoints_[i] == address) return true;
  }
  return false;
}

void Server::setBreakpointObserver(
    std::function<void(std::uint32_t, bool inserted)> observer) {
  observer_ = std::move(observer);
}

void Server::setCancel(std::function<bool()> cancelled) {
  cancelled_ = std::move(cancelled);
}

bool Server::interruptRequested() {
  if (client_ < 0) {
    if (listen_ < 0) return false;
    pollfd p = {listen_, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && acceptDebugger();
  }
  bool interrupt = false;
  budget_ = kPollBudget;
  for (;;) {
    Event ev = nextEvent(false);
    if (ev == Event::None) break;
    if (ev == Event::Interrupt) interrupt = true;
    if (ev == Event::Closed) {
      budget_ = ~std::size_t(0);
      dropClient();
      return false;
    }
    // Packets while running: a debugger in all-stop mode sends none.
  }
  budget_ = ~std::size_t(0);
  return interrupt;
}

void Server::reportExit(char kind, int value) {
  if (client_ < 0) return;
  if (awaitingStop_) {
    awaitingStop_ = false;
    char reply[8];
    std::snprintf(reply, sizeof reply, "%c%02x", kind == 'X' ? 'X' : 'W',
                  value & 0xff);
    // Sent once: the run ends whether the debugger acknowledges it or not.
    ackMode_ = false;
    sendPacket(reply, 3);
  }
  // The debugger is left to close first (a debugger in extended mode stays
  // until its next command): what it still sends is read and dropped for a
  // short while, so that the connection ends cleanly and not with a reset.
  shutdown(client_, SHUT_WR);
  timespec start = {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long waited = (now.tv_sec - start.tv_sec) * 1000L +
                        (now.tv_nsec - start.tv_nsec) / 1000000L;
    if (waited >= kExitDrainMs) break;
    pollfd p = {client_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kExitDrainMs - waited)) <= 0) break;
    char scratch[512];
    if (recv(client_, scratch, sizeof scratch, 0) <= 0) break;
  }
  dropClient();
}

Resume Server::serveHalted(Target& target, int signal) {
  StopReason reason;
  reason.signal = signal;
  return serveHalted(target, reason);
}

void Server::sendStopReply() {
  char stop[96];
  int len = 0;
  if (threads_.tasks() || watchStop_) {
    len = std::snprintf(stop, sizeof stop, "T%02x", haltSignal_ & 0xff);
    if (watchStop_) {
      const char* what = hitWatch_.kind == WatchKind::Write  ? "watch"
                         : hitWatch_.kind == WatchKind::Read ? "rwatch"
                                                             : "awatch";
      len +=
          std::snprintf(stop + len, sizeof stop - static_cast<std::size_t>(len),
                        "%s:%x;", what, static_cast<unsigned>(hitAddress_));
    }
    len +=
        std::snprintf(stop + len, sizeof stop - static_cast<std::size_t>(len),
                      "thread:%x;", static_cast<unsigned>(threads_.current()));
  } else {
    len = std::snprintf(stop, sizeof stop, "S%02x", haltSignal_ & 0xff);
  }
  sendPacket(stop, static_cast<std::size_t>(len));
}

Resume Server::serveHalted(Target& target, const StopReason& reason) {
  haltSignal_ = reason.signal;
  watchStop_ = reason.watch != nullptr;
  if (watchStop_) {
    hitWatch_ = *reason.watch;
    hitAddress_ = reason.watchAddress;
  }
  if (client_ < 0) return Resume::Detach;
  threads_.scan(target);
  selected_ = threads_.current();
  if (awaitingStop_) {
    awaitingStop_ = false;
    sendStopReply();
  }
  for (;;) {
    Event ev = queuedEvent_;
    queuedEvent_ = Event::None;
    if (ev == Event::None) ev = nextEvent(true);
    switch (ev) {
      case Event::Closed:
        dropClient();
        return Resume::Detach;
      case Event::Cancelled:
        dropClient();
        return Resume::Kill;
      case Event::BadChecksum:
        if (ackMode_) {
          sendRaw("-", 1);
        } else {
          sendPacket("E02");
        }
        break;
      case Event::Oversized:
        if (ackMode_) sendRaw("+", 1);
        sendPacket("E03");
        break;
      case Event::Packet: {
        if (ackMode_) sendRaw("+", 1);
        Resume resume = Resume::Continue;
        if (handlePacket(target, &resume)) return resume;
        break;
      }
      default:
        break;  // acks, and Ctrl-C while already halted
    }
  }
}

namespace {

// Builds a reply in a fixed buffer.
struct Reply {
  char* buf;
  std::size_t cap;
  std::size_t len = 0;

  void putByte(std::uint8_t b) {
    if (len + 2 > cap) return;
    buf[len++] = kHexDigits[b >> 4];
    buf[len++] = kHexDigits[b & 0xf];
  }
  void putWord(std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      putByte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

bool equals(const char* body, std::size_t n, const char* s) {
  std::size_t len = std::strlen(s);
  return n == len && std::memcmp(body, s, len) == 0;
}

bool startsWith(const char* body, std::size_t n, const char* s) {
  std::size_t len = std::strlen(s);
  return n >= len && std::memcmp(body, s, len) == 0;
}

}  // namespace

bool Server::handlePacket(Target& target, Resume* resume) {
  const char* b = body_;
  const std::size_t n = bodyLen_;
  Reply r{reply_, sizeof reply_};
  auto send = [&](const char* s) { sendPacket(s, std::strlen(s)); };
  if (n == 0) {
    send("");
    return false;
  }
  Cursor in{b + 1, b + n};
  switch (b[0]) {
    case '?':
      sendStopReply();
      return false;
    case 'g':
      for (int i = 0; i < kRegisterCount; ++i)
        r.putWord(readThreadRegister(target, i));
      sendPacket(reply_, r.len);
      return false;
    case 'G': {
      std::uint32_t values[kRegisterCount];
      int count = 0;
      while (!in.done() && count < kRegisterCount && in.word(&values[count])) {
        ++count;
      }
      if (!in.done() || count == 0) {
        send("E01");
        return false;
      }
      for (int i = 0; i < count; ++i) {
        writeThreadRegister(target, i, values[i]);
      }
      send("OK");
      return false;
    }
    case 'p': {
      std::uint32_t reg = 0;
      if (!in.hex(&reg) || !in.done() || reg >= kRegisterCount) {
        send("E01");
        return false;
      }
      r.putWord(readThreadRegister(target, static_cast<int>(reg)));
      sendPacket(reply_, r.len);
      return false;
    }
    case 'P': {
      std::uint32_t reg = 0;
      std::uint32_t value = 0;
      if (!in.hex(&reg) || !in.take('=') || !in.word(&value) || !in.done() ||
          reg >= kRegisterCount) {
        send("E01");
        return false;
      }
      writeThreadRegister(target, static_cast<int>(reg), value);
      send("OK");
      return false;
    }
    case 'm':
      replyReadMemory(target, b + 1, n - 1);
      return false;
    case 'M':
      replyWriteMemory(target, b + 1, n - 1, false);
      return false;
    case 'X':
      replyWriteMemory(target, b + 1, n - 1, true);
      return false;
    case 'c':
    case 's':
      return handleResume(target, b[0], b + 1, n - 1, resume);
    case 'C':
    case 'S': {
      // The signal is not delivered: the CPU has no signals.
      std::uint32_t sig = 0;
      if (!in.hex(&sig)) {
        send("E01");
        return false;
      }
      const char* rest = in.p;
      std::size_t restLen = static_cast<std::size_t>(in.end - in.p);
      if (restLen > 0) {
        if (*rest != ';') {
          send("E01");
          return false;
        }
        ++rest;
        --restLen;
      }
      return handleResume(target, b[0] == 'C' ? 'c' : 's', rest, restLen,
                          resume);
    }
    case 'v':
      if (equals(b, n, "vCont?")) {
        send("vCont;c;C;s;S");
        return false;
      }
      if (startsWith(b, n, "vCont;")) {
        Cursor v{b + 5, b + n};
        char chosen = 0;
        bool wellFormed = true;
        while (wellFormed && v.take(';')) {
          char action = v.done() ? '\0' : *v.p++;
          std::uint32_t sig = 0;
          long tid = -1;
          if (action == 'C' || action == 'S') {
            wellFormed = v.hex(&sig);
            action = action == 'C' ? 'c' : 's';
          } else if (action != 'c' && action != 's') {
            wellFormed = false;  // stop and range steps are not served
          }
          if (wellFormed && v.take(':')) wellFormed = v.thread(&tid);
          if (wellFormed && chosen == 0 && threadKnown(tid)) chosen = action;
        }
        if (!wellFormed || !v.done() || chosen == 0) {
          send("E01");
          return false;
        }
        return handleResume(target, chosen, nullptr, 0, resume);
      }
      if (startsWith(b, n, "vFlashErase:")) {
        replyFlashErase(target, b + 12, n - 12);
        return false;
      }
      if (startsWith(b, n, "vFlashWrite:")) {
        replyFlashWrite(target, b + 12, n - 12);
        return false;
      }
      if (equals(b, n, "vFlashDone")) {
        send("OK");
        return false;
      }
      if (startsWith(b, n, "vKill")) {
        send("OK");
        dropClient();
        *resume = Resume::Kill;
        return true;
      }
      send("");
      return false;
    case 'Z':
    case 'z': {
      std::uint32_t type = 0;
      std::uint32_t address = 0;
      std::uint32_t kind = 0;
      if (!in.hex(&type) || !in.take(',') || !in.hex(&address) ||
          !in.take(',') || !in.hex(&kind)) {
        send("E01");
        return false;
      }
      if (type > 4) {
        send("");
        return false;
      }
      if (type >= 2) {
        if (!watchObserver_) {
          send("");  // watchpoints are not served
          return false;
        }
        Watchpoint w;
        w.kind = static_cast<WatchKind>(type);
        w.address = address;
        w.length = kind;
        if (b[0] == 'Z') {
          const bool fits =
              kind > 0 && kind <= 0x8000 && rangeFits(address, kind);
          send(fits && insertWatchpoint(w) ? "OK" : "E01");
        } else {
          removeWatchpoint(w);
          send("OK");
        }
        return false;
      }
      if (b[0] == 'Z') {
        send(insertBreakpoint(address) ? "OK" : "E01");
      } else {
        removeBreakpoint(address);
        send("OK");
      }
      return false;
    }
    case 'D':
      send("OK");
      dropClient();
      *resume = Resume::Detach;
      return true;
    case 'k':
      dropClient();
      *resume = Resume::Kill;
      return true;
    case 'H': {
      long tid = 0;
      Cursor h{b + 2, b + n};
      bool ok = n >= 2 && (b[1] == 'g' || b[1] == 'c') && h.thread(&tid) &&
                h.done() && threadKnown(tid);
      if (ok && b[1] == 'g') {
        selected_ =
            tid > 0 ? static_cast<std::uint32_t>(tid) : threads_.current();
      }
      send(ok ? "OK" : "E01");
      return false;
    }
    case 'T': {
      long tid = 0;
      bool ok = in.thread(&tid) && in.done() && tid > 0 && threadKnown(tid);
      send(ok ? "OK" : "E01");
      return false;
    }
    case 'q':
      if (startsWith(b, n, "qSupported")) {
        MemoryRegion regions[kMaxRegions];
        const bool map = target.memoryRegions(regions, kMaxRegions) > 0;
        char s[128];
        std::snprintf(s, sizeof s,
                      "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+%s",
                      kPacketSize, map ? ";qXfer:memory-map:read+" : "");
        send(s);
      } else if (equals(b, n, "qAttached") || startsWith(b, n, "qAttached:")) {
        send("1");
      } else if (equals(b, n, "qC")) {
        std::snprintf(reply_, sizeof reply_, "QC%x",
                      static_cast<unsigned>(threads_.current()));
        send(reply_);
      } else if (equals(b, n, "qfThreadInfo")) {
        threads_.scan(target);
        if (!threadKnown(static_cast<long>(selected_))) {
          selected_ = threads_.current();
        }
        std::size_t len = 0;
        reply_[len++] = 'm';
        for (std::size_t i = 0; i < threads_.count(); ++i) {
          len += static_cast<std::size_t>(std::snprintf(
              reply_ + len, sizeof reply_ - len, "%s%x", i == 0 ? "" : ",",
              static_cast<unsigned>(threads_.id(i))));
        }
        sendPacket(reply_, len);
      } else if (equals(b, n, "qsThreadInfo")) {
        send("l");
      } else if (startsWith(b, n, "qThreadExtraInfo,")) {
        Cursor t{b + 17, b + n};
        long tid = 0;
        if (!t.thread(&tid) || !t.done() || tid <= 0) {
          send("E01");
          return false;
        }
        char text[64];
        const KernelTask* task = threads_.find(static_cast<std::uint32_t>(tid));
        if (!threadKnown(tid)) {
          // A thread the debugger still lists after a reset.
          std::snprintf(text, sizeof text, "no longer a task");
        } else if (task == nullptr) {
          std::snprintf(text, sizeof text, "the core, no tasks yet");
        } else {
          std::snprintf(text, sizeof text, "%s, %s, priority %u", task->name,
                        task->state, static_cast<unsigned>(task->priority));
        }
        for (const char* c = text; *c != '\0'; ++c) {
          r.putByte(static_cast<std::uint8_t>(*c));
        }
        sendPacket(reply_, r.len);
      } else if (startsWith(b, n, "qRcmd,")) {
        replyMonitor(target, b + 6, n - 6);
      } else if (startsWith(b, n, "qXfer:memory-map:read:")) {
        const std::size_t skip = std::strlen("qXfer:memory-map:read:");
        replyMemoryMap(target, b + skip, n - skip);
      } else if (startsWith(b, n, "qXfer:features:read:")) {
        const std::size_t skip = std::strlen("qXfer:features:read:");
        replyTargetXml(b + skip, n - skip);
      } else {
        send("");
      }
      return false;
    case 'Q':
      if (equals(b, n, "QStartNoAckMode")) {
        send("OK");
        ackMode_ = false;
      } else {
        send("");
      }
      return false;
    default:
      send("");
      return false;
  }
}

bool Server::handleResume(Target& target, char action, const char* args,
                          std::size_t n, Resume* resume) {
  if (n > 0) {
    Cursor in{args, args + n};
    std::uint32_t address = 0;
    if (!in.hex(&address) || !in.done()) {
      sendPacket("E01");
      return false;
    }
    target.writeRegister(kPcRegister, address);
  }
  awaitingStop_ = true;
  *resume = action == 's' ? Resume::Step : Resume::Continue;
  return true;
}

void Server::replyReadMemory(Target& target, const char* args, std::size_t n) {
  Cursor in{args, args + n};
  std::uint32_t address = 0;
  std::uint32_t len = 0;
  if (!in.hex(&address) || !in.take(',') || !in.hex(&len) || !in.done()) {
    sendPacket("E01");
    return;
  }
  // A shorter answer than asked is allowed; the debugger asks again.
  if (len > kPacketSize / 2) len = kPacketSize / 2;
  std::uint8_t data[kPacketSize / 2];
  if (!rangeFits(address, len) || !target.readMemory(address, data, len)) {
    sendPacket("E01");
    return;
  }
  Reply r{reply_, sizeof reply_};
  for (std::uint32_t i = 0; i < len; ++i) r.putByte(data[i]);
  sendPacket(reply_, r.len);
}

void Server::replyWriteMemory(Target& target, const char* args, std::size_t n,
                              bool binary) {
  Cursor in{args, args + n};
  std::uint32_t address = 0;
  std::uint32_t len = 0;
  if (!in.hex(&address) || !in.take(',') || !in.hex(&len) || !in.take(':') ||
      len > kPacketSize) {
    sendPacket("E01");
    return;
  }
  std::uint8_t data[kPacketSize];
  std::size_t count = 0;
  if (binary) {
    while (!in.done() && count < len) {
      char c = *in.p++;
      if (c == '}') {
        if (in.done()) break;
        c = static_cast<char>(*in.p++ ^ 0x20);
      }
      data[count++] = static_cast<std::uint8_t>(c);
    }
  } else {
    while (in.end - in.p >= 2 && count < len) {
      int hi = hexValue(in.p[0]);
      int lo = hexValue(in.p[1]);
      if (hi < 0 || lo < 0) break;
      data[count++] = static_cast<std::uint8_t>(hi << 4 | lo);
      in.p += 2;
    }
  }
  if (!in.done() || count != len || !rangeFits(address, len)) {
    sendPacket("E01");
    return;
  }
  if (len > 0 && !target.writeMemory(address, data, len)) {
    sendPacket("E01");
    return;
  }
  sendPacket("OK");
}

void Server::replyXfer(const char* text, std::size_t total, const char* args,
                       std::size_t n) {
  Cursor in{args, args + n};
  std::uint32_t offset = 0;
  std::uint32_t len = 0;
  if (!in.hex(&offset) || !in.take(',') || !in.hex(&len) || !in.done()) {
    sendPacket("E01");
    return;
  }
  if (offset > total) {
    sendPacket("E01");
    return;
  }
  std::size_t chunk = total - offset;
  if (chunk > len) chunk = len;
  if (chunk > kPacketSize - 1) chunk = kPacketSize - 1;
  reply_[0] = offset + chunk < total ? 'm' : 'l';
  std::memcpy(reply_ + 1, text + offset, chunk);
  sendPacket(reply_, chunk + 1);
}

void Server::replyTargetXml(const char* args, std::size_t n) {
  const char annex[] = "target.xml:";
  const std::size_t annexLen = sizeof annex - 1;
  if (n < annexLen || std::memcmp(args, annex, annexLen) != 0) {
    sendPacket("E00");
    return;
  }
  replyXfer(kTargetXml, sizeof kTargetXml - 1, args + annexLen, n - annexLen);
}

void Server::replyMemoryMap(Target& target, const char* args, std::size_t n) {
  // The annex is empty: "::offset,length".
  if (n < 1 || args[0] != ':') {
    sendPacket("E00");
    return;
  }
  MemoryRegion regions[kMaxRegions];
  const std::size_t count = target.memoryRegions(regions, kMaxRegions);
  if (count == 0) {
    sendPacket("");
    return;
  }
  memoryMap_ =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map "
      "V1.0//EN\" \"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
      "<memory-map>\n";
  for (std::size_t i = 0; i < count && i < kMaxRegions; ++i) {
    const MemoryRegion& m = regions[i];
    const char* type = m.type == MemoryRegion::Type::Flash ? "flash"
                       : m.type == MemoryRegion::Type::Rom ? "rom"
                                                           : "ram";
    char line[192];
    if (m.type == MemoryRegion::Type::Flash) {
      std::snprintf(line, sizeof line,
                    "<memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">"
                    "<property name=\"blocksize\">0x%x</property></memory>\n",
                    static_cast<unsigned>(m.start),
                    static_cast<unsigned>(m.length),
                    static_cast<unsigned>(m.blockSize));
    } else {
      std::snprintf(line, sizeof line,
                    "<memory type=\"%s\" start=\"0x%x\" length=\"0x%x\"/>\n",
                    type, static_cast<unsigned>(m.start),
                    static_cast<unsigned>(m.length));
    }
    memoryMap_ += line;
  }
  memoryMap_ += "</memory-map>\n";
  replyXfer(memoryMap_.data(), memoryMap_.size(), args + 1, n - 1);
}

bool Server::inFlash(Target& target, std::uint32_t address, std::uint32_t n) {
  MemoryRegion regions[kMaxRegions];
  const std::size_t count = target.memoryRegions(regions, kMaxRegions);
  // A range may span flash regions that follow each other.
  std::uint64_t at = address;
  const std::uint64_t end = static_cast<std::uint64_t>(address) + n;
  bool moved = true;
  while (at < end && moved) {
    moved = false;
    for (std::size_t i = 0; i < count && i < kMaxRegions; ++i) {
      const MemoryRegion& m = regions[i];
      const std::uint64_t mEnd = static_cast<std::uint64_t>(m.start) + m.length;
      if (m.type == MemoryRegion::Type::Flash && at >= m.start && at < mEnd) {
        at = mEnd;
        moved = true;
      }
    }
  }
  return at >= end;
}

void Server::replyFlashErase(Target& target, const char* args, std::size_t n) {
  Cursor in{args, args + n};
  std::uint32_t address = 0;
  std::uint32_t len = 0;
  if (!in.hex(&address) || !in.take(',') || !in.hex(&len) || !in.done() ||
      !rangeFits(address, len) || !inFlash(target, address, len)) {
    sendPacket("E01");
    return;
  }
  // Erased flash reads as ones.
  std::uint8_t ones[256];
  std::memset(ones, 0xff, sizeof ones);
  for (std::uint32_t done = 0; done < len;) {
    const std::uint32_t part = std::min<std::uint32_t>(sizeof ones, len - done);
    if (!target.writeMemory(address + done, ones, part)) {
      sendPacket("E01");
      return;
    }
    done += part;
  }
  sendPacket("OK");
}

void Server::replyFlashWrite(Target& target, const char* args, std::size_t n) {
  Cursor in{args, args + n};
  std::uint32_t address = 0;
  if (!in.hex(&address) || !in.take(':')) {
    sendPacket("E01");
    return;
  }
  std::uint8_t data[kPacketSize];
  std::size_t count = 0;
  while (!in.done()) {
    char c = *in.p++;
    if (c == '}') {
      if (in.done()) {
        sendPacket("E01");
        return;
      }
      c = static_cast<char>(*in.p++ ^ 0x20);
    }
    data[count++] = static_cast<std::uint8_t>(c);
  }
  const auto len = static_cast<std::uint32_t>(count);
  if (!rangeFits(address, len) || !inFlash(target, address, len) ||
      (len > 0 && !target.writeMemory(address, data, len))) {
    sendPacket("E01");
    return;
  }
  sendPacket("OK");
}

void Server::replyMonitor(Target& target, const char* args, std::size_t n) {
  std::string command;
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    const int hi = hexValue(args[i]);
    const int lo = hexValue(args[i + 1]);
    if (hi < 0 || lo < 0 || command.size() >= kMaxMonitorCommand) {
      sendPacket("E01");
      return;
    }
    command.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (n % 2 != 0) {
    sendPacket("E01");
    return;
  }
  std::string output;
  const bool known = target.monitor(command, &output);
  if (!known) {
    output = "unknown monitor command: " + command + "\n";
  }
  // The rest of the session sees the target as it now is (a reset).
  threads_.scan(target);
  selected_ = threads_.current();
  for (std::size_t at = 0; at < output.size(); at += kOutputChunk) {
    Reply r{reply_, sizeof reply_};
    r.buf[r.len++] = 'O';
    const std::size_t end = std::min(output.size(), at + kOutputChunk);
    for (std::size_t i = at; i < end; ++i) {
      r.putByte(static_cast<std::uint8_t>(output[i]));
    }
    sendPacket(reply_, r.len);
  }
  sendPacket(known ? "OK" : "E01");
}

bool Server::threadKnown(long tid) const {
  if (tid == -1 || tid == 0) return true;
  return tid > 0 && threads_.known(static_cast<std::uint32_t>(tid));
}

std::uint32_t Server::readThreadRegister(Target& target, int n) {
  std::uint32_t value = 0;
  if (threads_.readRegister(target, selected_, n, &value)) return value;
  return target.readRegister(n);
}

void Server::writeThreadRegister(Target& target, int n, std::uint32_t value) {
  if (threads_.writeRegister(target, selected_, n, value)) return;
  target.writeRegister(n, value);
}

bool Server::insertWatchpoint(const Watchpoint& w) {
  for (std::size_t i = 0; i < watchpointCount_; ++i) {
    const Watchpoint& o = watchpoints_[i];
    if (o.kind == w.kind && o.address == w.address && o.length == w.length) {
      return true;
    }
  }
  if (watchpointCount_ == kMaxWatchpoints) return false;
  watchpoints_[watchpointCount_++] = w;
  if (watchObserver_) watchObserver_(w, true);
  return true;
}

bool Server::removeWatchpoint(const Watchpoint& w) {
  for (std::size_t i = 0; i < watchpointCount_; ++i) {
    const Watchpoint& o = watchpoints_[i];
    if (o.kind == w.kind && o.address == w.address && o.length == w.length) {
      const Watchpoint gone = o;
      watchpoints_[i] = watchpoints_[--watchpointCount_];
      if (watchObserver_) watchObserver_(gone, false);
      return true;
    }
  }
  return false;
}

void Server::clearWatchpoints() {
  while (watchpointCount_ > 0) removeWatchpoint(watchpoints_[0]);
}

const Watchpoint* Server::watchHit(std::uint32_t address, std::uint32_t size,
                                   bool write) const {
  for (std::size_t i = 0; i < watchpointCount_; ++i) {
    const Watchpoint& w = watchpoints_[i];
    const bool kindMatches =
        w.kind == WatchKind::Access ||
        (write ? w.kind == WatchKind::Write : w.kind == WatchKind::Read);
    const std::uint64_t end = static_cast<std::uint64_t>(address) + size;
    const std::uint64_t wEnd = static_cast<std::uint64_t>(w.address) + w.length;
    if (kindMatches && address < wEnd && w.address < end) return &w;
  }
  return nullptr;
}

void Server::setWatchpointObserver(
    std::function<void(const Watchpoint&, bool inserted)> observer) {
  watchObserver_ = std::move(observer);
}

}  // namespace sim::gdb
