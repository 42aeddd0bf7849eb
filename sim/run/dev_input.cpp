#include "sim/run/dev_input.h"

#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/host/cpu.h"
#include "sim/models/uart.h"
#include "sim/run/firmware_view.h"
#include "sim/run/wire_feeder.h"

namespace sim {
namespace {

// Offered to the queue at this pace while bytes wait: one queue's worth per
// step at most.
constexpr Time kFeedInterval = 200 * kPicosPerMicro;
// Bytes read from the input and not yet taken by the link are held up to
// this much; the input is read no further until the link has taken some.
constexpr std::size_t kCapacity = WireFeeder::kCapacity;
// Bytes offered to the development-mode queue in one post; more than the
// queue holds.
constexpr std::size_t kPostAtMost = 64;

struct DevInput {
  DevInputOptions options;
  WireFeeder pending;
  bool eof = true;
  bool feeding = false;
  bool posting = false;  // a post to the queue is in flight
  // Paced mode: the input is watched through this epoll set, so that it
  // can be left alone while the held bytes are full.
  int epollFd = -1;
  bool watched = false;
};

DevInput& input() {
  static DevInput* instance = new DevInput;
  return *instance;
}

void setWatched(bool on) {
  DevInput& in = input();
  if (in.epollFd < 0 || on == in.watched) return;
  if (on) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = in.options.fd;
    if (epoll_ctl(in.epollFd, EPOLL_CTL_ADD, in.options.fd, &ev) != 0) return;
  } else {
    epoll_ctl(in.epollFd, EPOLL_CTL_DEL, in.options.fd, nullptr);
  }
  in.watched = on;
}

// Reads one chunk, as much as there is room for. Returns false when nothing
// was read (end of input, nothing there yet, or a signal came).
bool readChunk() {
  DevInput& in = input();
  if (in.eof || in.options.fd < 0) return false;
  const std::size_t held = in.pending.held();
  if (held + 2 > kCapacity) return false;
  // A newline on a terminal takes two places (CR LF).
  const std::size_t room =
      in.options.terminal ? (kCapacity - held) / 2 : kCapacity - held;
  char buf[kCapacity];
  const ssize_t n = ::read(in.options.fd, buf, std::min(room, sizeof buf));
  if (n < 0) {
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      std::fprintf(stderr, "veltor: input: %s; no further input\n",
                   std::strerror(errno));
      in.eof = true;
    }
    return false;
  }
  if (n == 0) {
    in.eof = true;
    return false;
  }
  for (ssize_t i = 0; i < n; ++i) {
    if (in.options.terminal && buf[i] == '\n') in.pending.push('\r');
    in.pending.push(buf[i]);
  }
  return true;
}

void scheduleFeed(Time when);

void feed() {
  DevInput& in = input();
  in.feeding = false;
  if (in.pending.held() < kCapacity / 2 && in.epollFd < 0) {
    // Batch input: the next chunk comes when the link has taken most of
    // the last one.
    readChunk();
  }
  Time next = kFeedInterval;
  // The link's mode as the firmware set it (development mode until then).
  FirmwareView& firmware = firmwareView();
  int mode = 0;
  firmware.read("_mode", 0, &mode, sizeof mode);
  if (mode == 1 && !firmware.isSet("UART0Queue")) {
    // In real mode the bytes wait until the driver has set UART0 up (bit
    // rate, receive queue): sent earlier, they would be lost on the line.
  } else if (mode == 1) {
    // In real mode the link listens on UART0: the bytes go onto its wire,
    // which delivers them at the line's rate.
    in.pending.toWire();
    next = std::max<Time>(uart0().characterTime(), kPicosPerMicro);
  } else if (!in.posting && !in.pending.empty()) {
    // Development mode: posted to qCommDev once main has created it.
    char bytes[kPostAtMost];
    const std::size_t n = in.pending.peek(bytes, kPostAtMost);
    in.posting = true;
    if (!firmware.post("qCommDev", bytes, n, [](std::size_t taken) {
          DevInput& d = input();
          d.posting = false;
          d.pending.drop(taken);
        })) {
      in.posting = false;
    }
  }
  // Paced input: watched again once there is room.
  if (in.epollFd >= 0 && !in.eof) setWatched(in.pending.room() > 0);
  if (!in.pending.empty() || (!in.eof && in.epollFd < 0)) {
    scheduleFeed(now() + next);
  }
}

void scheduleFeed(Time when) {
  DevInput& in = input();
  if (in.feeding) return;
  in.feeding = true;
  schedule(when, feed);
}

}  // namespace

void startDevInput(const DevInputOptions& options) {
  DevInput& in = input();
  in.options = options;
  in.eof = options.fd < 0;
  in.posting = false;
  if (in.eof) return;
  struct stat st {};
  const bool regular = ::fstat(options.fd, &st) == 0 && S_ISREG(st.st_mode);
  if (options.nonBlocking && !regular) {
    // Paced mode: the run loop polls the input while it waits for the
    // wall clock. A regular file, always readable, is read as the link
    // takes it instead, like --input.
    if (in.epollFd < 0) in.epollFd = epoll_create1(EPOLL_CLOEXEC);
    setWatched(true);
    if (!in.watched) {
      // Not pollable (/dev/null, for one): read as the link takes it.
      ::close(in.epollFd);
      in.epollFd = -1;
    } else {
      addInputSource({in.epollFd, [] {
                        DevInput& d = input();
                        // One read per wake-up: the input may block.
                        readChunk();
                        if (d.eof) setWatched(false);
                        // Full: left alone until the link has taken some.
                        if (d.pending.held() + 2 > kCapacity) {
                          setWatched(false);
                        }
                        if (!d.pending.empty()) scheduleFeed(now());
                        return true;
                      }});
      return;
    }
  }
  scheduleFeed(0);
}

void restartDevInput() {
  DevInput& in = input();
  // The feed's event went with the power cycle; a post in flight was cut
  // short, and its bytes are offered again.
  in.feeding = false;
  in.posting = false;
  struct stat st {};
  if (in.options.fd >= 0 && ::fstat(in.options.fd, &st) == 0 &&
      S_ISREG(st.st_mode)) {
    if (::lseek(in.options.fd, 0, SEEK_SET) != 0) {
      std::fprintf(stderr, "veltor: input: %s; no further input\n",
                   std::strerror(errno));
      in.pending.clear();
      in.eof = true;
      return;
    }
    // A file: from its first byte again.
    in.pending.clear();
    in.eof = false;
  } else if (in.options.fd < 0) {
    in.pending.clear();  // the simulator's own bytes (a scenario's)
  }
  // A pipe or a terminal goes on where it is: what it sent and the link
  // has not taken is still to come.
  if (!in.pending.empty() || (!in.eof && in.epollFd < 0)) scheduleFeed(0);
}

void queueDevInput(const std::string& bytes) {
  DevInput& in = input();
  std::size_t dropped = 0;
  for (const char c : bytes) {
    if (!in.pending.push(c)) ++dropped;
  }
  if (dropped != 0) {
    logf("input: %zu bytes beyond the 4 KB held for the link dropped", dropped);
  }
  scheduleFeed(now());
}

}  // namespace sim
