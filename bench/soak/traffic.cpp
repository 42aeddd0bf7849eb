#include "traffic.h"

#include <cinttypes>
#include <string>

#include "expected_replies.h"
#include "sim/core/board.h"
#include "sim/core/sim.h"
#include "sim/models/uart.h"
#include "sim/run/dev_input.h"
#include "state.h"

namespace soak {
namespace {

// Noise between frames: no colon, so the receiver stays hunting.
std::string noise(Random& r) {
  std::string n;
  const unsigned count = 1 + r.below(24);
  for (unsigned i = 0; i < count; ++i) {
    char c;
    do {
      c = static_cast<char>(r.below(256));
    } while (c == ':');
    n.push_back(c);
  }
  return n;
}

std::string validRead(Random& r, bool* lower) {
  static const int kRegisters[] = {0, 1, 2, 3, 3, 3, 3, 4, 255};
  int reg = kRegisters[r.below(sizeof kRegisters / sizeof kRegisters[0])];
  if (r.percent(5)) reg = static_cast<int>(r.below(256));
  *lower = r.percent(15);
  const unsigned address = r.percent(80) ? 1 : r.below(256);
  // The standard shape: 16-bit address, quantity 1 (not examined).
  return hexByte(address, *lower) + "03" + "00" + hexByte(reg, *lower) +
         hexByte(0, *lower) + hexByte(r.percent(90) ? 1 : r.below(256), *lower);
}

std::string validWrite(Random& r, int reg, bool* lower) {
  *lower = r.percent(15);
  const unsigned address = r.percent(80) ? 1 : r.below(256);
  return hexByte(address, *lower) + "06" + "00" + hexByte(reg, *lower) +
         hexByte(r.below(256), *lower);
}

// Replaces one to three characters between the colon and CR (the LRC
// included) by other bytes; never CR or LF, so the frame keeps its end.
std::string flipped(Random& r, std::string f) {
  const unsigned flips = 1 + r.below(3);
  for (unsigned i = 0; i < flips; ++i) {
    const std::size_t pos =
        1 + r.below(static_cast<std::uint32_t>(f.size() - 3));
    char c;
    do {
      c = static_cast<char>(r.below(256));
    } while (c == '\r' || c == '\n' || c == f[pos]);
    f[pos] = c;
  }
  return f;
}

std::string badLrc(Random& r, const std::string& body) {
  const unsigned good = lrcOf(body);
  const unsigned bad = (good + 1 + r.below(255)) & 0xFFu;
  return ":" + body + hexByte(bad) + "\r\n";
}

void scheduleNext(double gapMs);

void putOnLink(const std::string& bytes, bool lineErrors) {
  Soak& s = *state;
  if (kRealMode) {
    for (char c : bytes) {
      const auto byte = static_cast<std::uint8_t>(c);
      unsigned errors = sim::Uart::kNoError;
      if (lineErrors && s.random.percent(10)) {
        errors =
            s.random.percent(70) ? sim::Uart::kFramingError : sim::Uart::kBreak;
      }
      sim::uart0().injectRx(byte, errors);
      // The driver drops characters with line errors; 0xFF cannot be told
      // from an empty poll.
      if (errors == sim::Uart::kNoError && byte != 0xFF) ++s.charsToTake;
    }
  } else {
    sim::queueDevInput(bytes);
    s.charsToTake += bytes.size();
  }
}

double deliveryMs(std::size_t chars) {
  // Real mode: the line's character time (9600 bit/s, 10 bits); development
  // mode: the link takes a character and traces it.
  return static_cast<double>(chars) * (kRealMode ? 1.1 : 0.3);
}

void frameDeadline(std::uint64_t seq) {
  Soak& s = *state;
  if (!s.windowOpen || s.frameSeq != seq) return;
  ++s.f.rejected;
  if (s.expected.kind == Expectation::kReply ||
      s.expected.kind == Expectation::kLine) {
    violation("no reply within %.0f ms to %s", nowMs() - s.sentAtMs,
              printable(s.sentFrame).c_str());
  }
  closeWindow();
}

}  // namespace

void sendNext() {
  Soak& s = *state;
  Random& r = s.random;
  std::string before;
  if (r.percent(20)) before = noise(r);
  std::string frame;
  bool lower = false;
  const unsigned pick = r.below(100);
  if (pick < 30) {
    frame = frameOf(validRead(r, &lower), lower);
    ++s.f.validRequests;
  } else if (pick < 38) {
    frame = frameOf(validWrite(r, 0, &lower), lower);
    ++s.f.validRequests;
  } else if (pick < 42) {
    frame = frameOf(validWrite(r, 1 + static_cast<int>(r.below(255)), &lower),
                    lower);
    ++s.f.validRequests;
  } else if (pick < 48) {
    static const unsigned kFunctions[] = {0x01, 0x04, 0x10, 0x15, 0x15};
    unsigned function = kFunctions[r.below(5)];
    if (r.percent(20)) function = r.below(256);
    if (function == 0x03 || function == 0x06) function = 0x15;
    frame = frameOf("01" + hexByte(function) + "0000" + hexByte(r.below(256)));
  } else if (pick < 60) {
    bool unused = false;
    frame = flipped(r, frameOf(r.percent(50) ? validRead(r, &unused)
                                             : validWrite(r, 0, &unused)));
  } else if (pick < 70) {
    bool unused = false;
    frame = badLrc(
        r, r.percent(50) ? validRead(r, &unused) : validWrite(r, 0, &unused));
  } else if (pick < 80) {
    // Too short for the fields of its function: colon, up to 11
    // characters, CR LF.
    const unsigned n = r.below(12);
    std::string body;
    static const char kStarts[] = "0103000300010106000001";
    for (unsigned i = 0; i < n; ++i) {
      body.push_back(r.percent(80) ? kStarts[i]
                                   : "0123456789ABCDEF"[r.below(16)]);
    }
    frame = ":" + body + "\r\n";
  } else if (pick < 81) {
    // Longer than the receive buffer: dropped, the tail ignored.
    std::string body;
    const unsigned n = 1000 + r.below(200);
    for (unsigned i = 0; i < n; ++i)
      body.push_back("0123456789ABCDEF"[r.below(16)]);
    frame = ":" + body + "\r\n";
  } else {
    // Noise alone.
    const std::string n = noise(r);
    s.f.noiseBytes += n.size();
    putOnLink(n, true);
    scheduleNext(r.between(0, 1000));
    return;
  }

  s.f.noiseBytes += before.size();
  if (!before.empty()) putOnLink(before, true);
  putOnLink(frame, false);
  ++s.f.frames;
  s.windowOpen = true;
  const std::uint64_t seq = ++s.frameSeq;
  s.sentAtMs = nowMs();
  s.sentFrame = frame;
  s.expected = expectationOf(frame);
  const double bound = deliveryMs(before.size() + frame.size()) + kReplySlackMs;
  sim::schedule(sim::now() + atMs(bound), [seq] { frameDeadline(seq); });
}

namespace {

void scheduleNext(double gapMs) {
  sim::schedule(sim::now() + atMs(gapMs), sendNext);
}

}  // namespace

void closeWindow() {
  Soak& s = *state;
  s.windowOpen = false;
  if (s.charsTaken != s.charsToTake) {
    violation("the link took %" PRIu64 " characters of %" PRIu64 " sent",
              s.charsTaken, s.charsToTake);
    s.charsTaken = s.charsToTake;
  }
  if (s.startReplies != s.startPrograms) {
    violation("%" PRIu64 " start replies but %" PRIu64 " \"start program\"",
              s.startReplies, s.startPrograms);
    s.startPrograms = s.startReplies;
  }
  Random& r = s.random;
  const unsigned pick = r.below(100);
  double gap;
  if (pick < 75) {
    gap = r.between(0, 1000);
  } else if (pick < 95) {
    gap = r.between(1000, 5000);
  } else {
    gap = r.between(10000, 25000);  // quiet: a program can run to its end
  }
  scheduleNext(gap);
}

}  // namespace soak
