// Soak run: the firmware on the simulated board for hours of virtual time
// under random PC traffic, with its invariants checked as it goes.
//
// The PC side sends, at random intervals and from a seeded generator (the
// same seed gives the same run): valid reads of registers 0 to 4 and 255,
// start writes and writes of other registers, frames with flipped
// characters or a wrong LRC, frames too short for their fields, unknown
// function codes, an over-long frame now and then, and noise between
// frames. In the development-mode build the characters go through
// qCommDev; in the real-mode build onto UART0's line (the noise there also
// carries characters with framing errors and breaks).
//
// One frame is out at a time. What the link must answer follows from the
// frame alone (function code, register, length, and in real mode the LRC);
// the reply, or its absence, is checked against that within a time bound.
// The console trace is checked line by line: the trajectory's lines and
// setpoints, the starts, the LED's one-second toggle, the kernel heap and
// the line register are watched from simulator events. Prints figures;
// exits 1 when an invariant was broken.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "cmdline.h"
#include "dev_input.h"
#include "firmware_calls.h"
#include "master_lib.h"
#include "models/uart.h"
#include "sim/board.h"
#include "sim/cpu.h"
#include "sim/sim.h"

namespace {

constexpr bool kRealMode = COM_LINK_MODE == 1;

// The firmware's program has 50 lines; the line register runs 0..50.
constexpr int kProgramLines = 50;

// Traffic starts once the kernel heap has settled after start-up.
constexpr double kHeapBaselineMs = 2000;
constexpr double kTrafficStartMs = 2500;

// Bounds of the checks.
constexpr double kReplySlackMs = 600;  // after the frame's last character
constexpr double kPeriodMs = 200;      // NCProcessing's period
constexpr double kPeriodToleranceMs = 5;
constexpr double kLedPeriodMs = 1000;
constexpr double kLedToleranceMs = 5;
constexpr double kSetpointBoundMs = 50;  // CurrLine -> its setpoint line
constexpr double kStartBoundMs = 450;    // "start program" -> started

sim::Time atMs(double ms) {
  return static_cast<sim::Time>(ms * static_cast<double>(sim::kPicosPerMilli));
}

double nowMs() {
  return static_cast<double>(sim::now()) /
         static_cast<double>(sim::kPicosPerMilli);
}

double wallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---- Deterministic random numbers (splitmix64) -----------------------------

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint32_t below(std::uint32_t n) {
    return static_cast<std::uint32_t>(next() % n);
  }
  double between(double lo, double hi) {
    return lo +
           (hi - lo) * static_cast<double>(next() >> 11) / 9007199254740992.0;
  }
  bool percent(unsigned p) { return below(100) < p; }

 private:
  std::uint64_t state_;
};

// ---- Frames of the link ---------------------------------------------------

std::string hexByte(unsigned v, bool lower = false) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  return {digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

// The link's LRC over a string of characters.
unsigned lrcOf(const std::string& chars) {
  return master::CharacterLrc(chars.data(), chars.size());
}

std::string frameOf(const std::string& body, bool lower = false) {
  return ":" + body + hexByte(lrcOf(body), lower) + "\r\n";
}

// The byte at positions p, p+1 of `f`; false when either is no hex digit.
bool byteAt(const std::string& f, std::size_t p, int* value) {
  std::uint8_t hi = 0;
  std::uint8_t lo = 0;
  if (!master::HexNibble(f[p], &hi) || !master::HexNibble(f[p + 1], &lo)) {
    return false;
  }
  *value = hi * 16 + lo;
  return true;
}

// What the link must do with a frame (colon to CR LF).
struct Expectation {
  enum Kind {
    kNone,     // no reply
    kReply,    // exactly `reply`
    kLine,     // the read reply of the line register, value 0..50
    kUnknown,  // a field holds a non-hex character: no reply or any
               // well-formed reply
  };
  Kind kind = kNone;
  std::string reply;
};

Expectation expectationOf(const std::string& f) {
  Expectation e;
  // Longer than the receive buffer (1000 characters): dropped.
  if (f.size() > 1000) return e;
  const std::size_t lf = f.size() - 1;
  // Too short for the function code and the LRC: dropped unread.
  if (lf < 8) return e;
  int value = 0;
  if (kRealMode) {
    if (!byteAt(f, lf - 3, &value)) {
      e.kind = Expectation::kUnknown;
      return e;
    }
    if (static_cast<unsigned>(value) != lrcOf(f.substr(1, lf - 4))) return e;
  }
  int function = 0;
  if (!byteAt(f, 3, &function)) {
    e.kind = Expectation::kUnknown;
    return e;
  }
  int reg = 0;
  if (function == 0x03) {
    if (lf < 12) return e;
    if (!byteAt(f, 7, &reg)) {
      e.kind = Expectation::kUnknown;
      return e;
    }
    if (reg == 3) {
      e.kind = Expectation::kLine;
    } else {
      e.kind = Expectation::kReply;
      e.reply = frameOf("010301" + hexByte(reg <= 2 ? 0x00 : 0xFF));
    }
  } else if (function == 0x06) {
    if (lf < 14) return e;
    if (!byteAt(f, 7, &reg)) {
      e.kind = Expectation::kUnknown;
      return e;
    }
    e.kind = Expectation::kReply;
    e.reply = frameOf("010601" + hexByte(reg) + "01");
  }
  return e;
}

// A reply as the link builds it: upper-case hex, slave address 01, its own
// LRC, the read or write layout.
bool wellFormedReply(const std::string& r) {
  if (r.size() != 13 && r.size() != 15) return false;
  if (r[0] != ':' || r.compare(r.size() - 2, 2, "\r\n") != 0) return false;
  for (std::size_t i = 1; i + 2 < r.size(); ++i) {
    const char c = r[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  int lrc = 0;
  byteAt(r, r.size() - 4, &lrc);
  if (static_cast<unsigned>(lrc) != lrcOf(r.substr(1, r.size() - 5)))
    return false;
  if (r.compare(1, 2, "01") != 0 || r.compare(5, 2, "01") != 0) return false;
  if (r.size() == 13) return r.compare(3, 2, "03") == 0;
  return r.compare(3, 2, "06") == 0 && r.compare(9, 2, "01") == 0;
}

std::string printable(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c > 0x7E) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---- The soak --------------------------------------------------------------

struct Figures {
  std::uint64_t frames = 0;         // frames sent (colon to CR LF)
  std::uint64_t validRequests = 0;  // of which well-formed reads and writes
  std::uint64_t replies = 0;
  std::uint64_t rejected = 0;  // frames without a reply
  std::uint64_t noiseBytes = 0;
  std::uint64_t setpoints = 0;
  std::uint64_t starts = 0;  // "starting trajectory"
  std::uint64_t programsCompleted = 0;
  std::uint64_t ledToggles = 0;
  std::uint64_t lcrMismatches = 0;
  std::uint64_t violations = 0;
  double slowestReplyMs = 0;
  int lineRegisterMax = 0;
  std::size_t heapBaseline = 0;
  std::size_t heapLowest = 0;
  std::uint64_t consoleDigest = 0xcbf29ce484222325ULL;  // FNV-1a
};

struct Soak {
  Random random{1};
  Figures f;
  FILE* out = stdout;       // violations and figures
  FILE* progress = stderr;  // a line per virtual hour
  double hours = 0;
  double wallStart = 0;

  // The frame out on the link.
  bool windowOpen = false;
  std::uint64_t frameSeq = 0;
  double sentAtMs = 0;
  std::string sentFrame;
  Expectation expected;
  // Characters that must reach the link (a "got" line each) and those that
  // did. In real mode 0xFF is left out on both sides: an empty poll prints
  // the same line.
  std::uint64_t charsToTake = 0;
  std::uint64_t charsTaken = 0;
  std::uint64_t emptyPolls = 0;
  // Starts: write replies naming register 0, "start program" lines, and
  // the times of those not yet followed by "starting trajectory".
  std::uint64_t startReplies = 0;
  std::uint64_t startPrograms = 0;
  std::deque<double> startsWaiting;

  // The trajectory as the trace shows it.
  bool running = false;
  bool justStarted = false;
  double startedAtMs = 0;
  int lastLine = -1;
  double lastLineMs = 0;
  bool setpointDue = false;
  double ledLastMs = -1;
  bool bannerSeen = false;
  bool setupSeen = false;
  // In development mode each reply is followed by one more CR, written
  // separately: another task's line may come between.
  bool crOwed = false;

  // Console and UART0 assembly.
  std::string partialLine;
  std::string txFrame;
};

Soak* soak = nullptr;

void violation(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void violation(const char* fmt, ...) {
  Soak& s = *soak;
  ++s.f.violations;
  if (s.f.violations > 50) return;
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::fprintf(s.out, "VIOLATION at %.3f s: %s\n", nowMs() / 1000, buf);
  if (s.f.violations == 50) {
    std::fprintf(s.out, "(further violations are counted, not shown)\n");
  }
}

// ---- The PC side: traffic -------------------------------------------------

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
  Soak& s = *soak;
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

void closeWindow();

void frameDeadline(std::uint64_t seq) {
  Soak& s = *soak;
  if (!s.windowOpen || s.frameSeq != seq) return;
  ++s.f.rejected;
  if (s.expected.kind == Expectation::kReply ||
      s.expected.kind == Expectation::kLine) {
    violation("no reply within %.0f ms to %s", nowMs() - s.sentAtMs,
              printable(s.sentFrame).c_str());
  }
  closeWindow();
}

void sendNext() {
  Soak& s = *soak;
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

void scheduleNext(double gapMs) {
  sim::schedule(sim::now() + atMs(gapMs), sendNext);
}

// The frame's business is over (replied, or its time is up): every
// character sent has reached the link, and every start written has been
// traced as one.
void closeWindow() {
  Soak& s = *soak;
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

void onReply(const std::string& reply) {
  Soak& s = *soak;
  ++s.f.replies;
  if (!s.windowOpen) {
    violation("reply %s with no request out", printable(reply).c_str());
    return;
  }
  const double latency = nowMs() - s.sentAtMs;
  if (latency > s.f.slowestReplyMs) s.f.slowestReplyMs = latency;
  const std::string& sent = s.sentFrame;
  switch (s.expected.kind) {
    case Expectation::kNone:
      violation("reply %s to %s, which wants none", printable(reply).c_str(),
                printable(sent).c_str());
      break;
    case Expectation::kReply:
      if (reply != s.expected.reply) {
        violation("reply %s to %s, not %s", printable(reply).c_str(),
                  printable(sent).c_str(), printable(s.expected.reply).c_str());
      }
      break;
    case Expectation::kLine: {
      int value = -1;
      if (!wellFormedReply(reply) || reply.compare(0, 7, ":010301") != 0 ||
          !byteAt(reply, 7, &value)) {
        violation("reply %s to a read of the line register",
                  printable(reply).c_str());
      } else if (value > kProgramLines) {
        violation("line register reads %d", value);
      }
      if (value > s.f.lineRegisterMax) s.f.lineRegisterMax = value;
      break;
    }
    case Expectation::kUnknown:
      if (!wellFormedReply(reply)) {
        violation("malformed reply %s to %s", printable(reply).c_str(),
                  printable(sent).c_str());
      }
      break;
  }
  if (reply.size() == 15 && reply.compare(0, 9, ":01060100") == 0) {
    ++s.startReplies;
  }
  closeWindow();
}

// ---- The firmware's console -------------------------------------------------

bool parseInt(const char* text, int base, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, base);
  if (end == text || *end != '\0') return false;
  *out = static_cast<int>(v);
  return true;
}

void onCurrLine(int n) {
  Soak& s = *soak;
  const double t = nowMs();
  if (s.setpointDue)
    violation("CurrLine %d before the setpoint of line %d", n, s.lastLine);
  if (!s.running) {
    violation("CurrLine %d while no trajectory runs", n);
  } else if (s.justStarted) {
    if (n != 0) violation("CurrLine %d first after a start", n);
    if (t - s.startedAtMs > kPeriodToleranceMs) {
      violation("CurrLine 0 %.1f ms after the start", t - s.startedAtMs);
    }
  } else {
    if (n != s.lastLine + 1) {
      violation("CurrLine %d after CurrLine %d", n, s.lastLine);
    }
    const double gap = t - s.lastLineMs;
    if (gap < kPeriodMs - kPeriodToleranceMs ||
        gap > kPeriodMs + kPeriodToleranceMs) {
      violation("CurrLine %d %.1f ms after the previous one", n, gap);
    }
  }
  if (n < 0 || n >= kProgramLines) violation("CurrLine %d", n);
  s.justStarted = false;
  s.lastLine = n;
  s.lastLineMs = t;
  s.setpointDue = true;
  if (n == kProgramLines - 1) {
    s.running = false;  // the program's last line
    ++s.f.programsCompleted;
  }
}

void onConsoleLine(std::string line) {
  Soak& s = *soak;
  if (!line.empty() && line[0] == '\r') {
    if (!s.crOwed || kRealMode) {
      violation("CR at the start of \"%s\"", printable(line).c_str());
    }
    s.crOwed = false;
  }
  while (!line.empty() && line[0] == '\r') line.erase(0, 1);
  bool endsWithCr = false;
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
    endsWithCr = true;
  }
  int a = 0;
  int b = 0;
  if (line.compare(0, 4, "got ") == 0 && parseInt(line.c_str() + 4, 16, &a) &&
      a >= 0 && a <= 0xFF && line == "got " + std::string(line.c_str() + 4)) {
    if (kRealMode && a == 0xFF) {
      ++s.emptyPolls;
    } else {
      ++s.charsTaken;
    }
  } else if (line == "X=0 Y=0 Z=0") {
    ++s.f.setpoints;
    if (!s.setpointDue) {
      violation("setpoint line without its CurrLine");
    } else if (nowMs() - s.lastLineMs > kSetpointBoundMs) {
      violation("setpoint %.1f ms after its CurrLine", nowMs() - s.lastLineMs);
    }
    s.setpointDue = false;
  } else if (line.compare(0, 9, "CurrLine ") == 0 &&
             parseInt(line.c_str() + 9, 10, &a) &&
             line == "CurrLine " + std::to_string(a)) {
    onCurrLine(a);
  } else if (line == "starting trajectory") {
    ++s.f.starts;
    if (s.startsWaiting.empty()) {
      violation("\"starting trajectory\" without a start written");
    } else {
      const double waited = nowMs() - s.startsWaiting.front();
      if (waited > kStartBoundMs) {
        violation("start took %.1f ms to be taken", waited);
      }
      s.startsWaiting.pop_front();
    }
    if (s.setpointDue)
      violation("start before the setpoint of line %d", s.lastLine);
    s.running = true;
    s.justStarted = true;
    s.startedAtMs = nowMs();
  } else if (line == "start program") {
    ++s.startPrograms;
    s.startsWaiting.push_back(nowMs());
  } else if ((std::sscanf(line.c_str(), "Register %d Value %d", &a, &b) == 2 &&
              line == "Register " + std::to_string(a) + " Value " +
                          std::to_string(b)) ||
             line == "unknown register to write") {
    // A write's trace: nothing to check.
  } else if (kRealMode &&
             std::sscanf(line.c_str(), "LCR rx=%x calc=%x ", &a, &b) == 2) {
    if (a != b) ++s.f.lcrMismatches;
  } else if (!kRealMode && !line.empty() && line[0] == ':' && endsWithCr) {
    if (s.crOwed) violation("no CR after the previous reply");
    s.crOwed = true;
    onReply(line + "\r\n");
  } else if (line == "nao apague esta linha" && !s.bannerSeen) {
    s.bannerSeen = true;
  } else if (line == "Hardware setup completed." && !s.setupSeen) {
    s.setupSeen = true;
  } else {
    violation("unexpected console line \"%s\"", printable(line).c_str());
  }
}

void onConsole(const char* data, std::size_t n) {
  Soak& s = *soak;
  for (std::size_t i = 0; i < n; ++i) {
    s.f.consoleDigest =
        (s.f.consoleDigest ^ static_cast<unsigned char>(data[i])) *
        0x100000001b3ULL;
    if (data[i] == '\n') {
      onConsoleLine(s.partialLine);
      s.partialLine.clear();
    } else if (s.partialLine.size() < 4096) {
      s.partialLine.push_back(data[i]);
    }
  }
}

// Real mode: the replies on UART0's transmit line.
void onTransmitted(std::uint8_t byte) {
  Soak& s = *soak;
  if (s.txFrame.empty() && byte != ':') {
    violation("byte 0x%02x on TXD outside a frame", byte);
    return;
  }
  s.txFrame.push_back(static_cast<char>(byte));
  const std::size_t n = s.txFrame.size();
  if (n >= 2 && s.txFrame[n - 2] == '\r' && s.txFrame[n - 1] == '\n') {
    const std::string reply = s.txFrame;
    s.txFrame.clear();
    onReply(reply);
  } else if (n > 64) {
    violation("TXD frame without an end: %s", printable(s.txFrame).c_str());
    s.txFrame.clear();
  }
}

// ---- Watching from outside: LED, heap, line register, stalls ---------------

void onSignal(sim::Time, const std::string& name, std::uint32_t) {
  if (name != "P0.22") return;
  Soak& s = *soak;
  const double t = nowMs();
  ++s.f.ledToggles;
  // The first change sets the pin up as an output; the toggles follow.
  if (s.ledLastMs >= 0 && t > 10) {
    const double gap = t - s.ledLastMs;
    if (gap < kLedPeriodMs - kLedToleranceMs ||
        gap > kLedPeriodMs + kLedToleranceMs) {
      violation("LED toggled %.1f ms after its previous toggle", gap);
    }
  }
  s.ledLastMs = t;
}

void watch() {
  Soak& s = *soak;
  const double t = nowMs();
  if (stt_line < 0 || stt_line > kProgramLines) {
    violation("line register holds %d", stt_line);
  }
  if (stt_line > s.f.lineRegisterMax) s.f.lineRegisterMax = stt_line;
  if (t - s.ledLastMs > kLedPeriodMs + 100) {
    violation("LED has not toggled for %.0f ms", t - s.ledLastMs);
    s.ledLastMs = t;
  }
  if (s.justStarted && t - s.startedAtMs > kPeriodMs) {
    violation("no CurrLine 0 after a start");
    s.justStarted = false;
    s.lastLineMs = t;
  }
  if (s.running && !s.justStarted && t - s.lastLineMs > kPeriodMs + 100) {
    violation("trajectory stalled after CurrLine %d", s.lastLine);
    s.lastLineMs = t;
  }
  if (s.setpointDue && t - s.lastLineMs > kSetpointBoundMs + 50) {
    violation("no setpoint for line %d", s.lastLine);
    s.setpointDue = false;
  }
  if (!s.startsWaiting.empty() &&
      t - s.startsWaiting.front() > kStartBoundMs + 50) {
    violation("start written at %.3f s not taken",
              s.startsWaiting.front() / 1000);
    s.startsWaiting.pop_front();
  }
  sim::schedule(sim::now() + atMs(100), watch);
}

void watchHeap() {
  Soak& s = *soak;
  const std::size_t free = xPortGetFreeHeapSize();
  if (s.f.heapBaseline == 0) {
    s.f.heapBaseline = free;
    s.f.heapLowest = free;
  } else if (free < s.f.heapLowest) {
    s.f.heapLowest = free;
    violation("kernel heap free %zu bytes, %zu after start-up", free,
              s.f.heapBaseline);
  }
  sim::schedule(sim::now() + atMs(1000), watchHeap);
}

void progress(int hour) {
  Soak& s = *soak;
  std::fprintf(s.progress,
               "soak: %d of %.2f virtual hours, wall %.1f s, frames %" PRIu64
               ", violations %" PRIu64 "\n",
               hour, s.hours, wallSeconds() - s.wallStart, s.f.frames,
               s.f.violations);
  sim::schedule(sim::now() + atMs(3600.0 * 1000),
                [hour] { progress(hour + 1); });
}

const char kUsage[] =
    "usage: veltor-soak --hours H [--seed S]\n"
    "\n"
    "Runs the firmware for H hours of virtual time under random PC traffic\n"
    "(seeded: the same seed gives the same run) and checks its invariants\n"
    "as it goes. Prints figures.\n"
    "\n"
    "options (each also as --option=value):\n"
    "  --hours H     virtual hours to run, more than 0 and at most 10000\n"
    "                (decimal, e.g. 0.5); required\n"
    "  --seed S      seed of the traffic, a whole number from 0 to\n"
    "                18446744073709551615 (default 1)\n"
    "  --help        show this text\n"
    "  --version     show the version\n"
    "\n"
    "exit status:\n"
    "  0  every invariant held\n"
    "  1  an invariant was broken\n"
    "  2  bad command line\n";

}  // namespace

extern "C" int sim_host_main(int argc, char** argv) {
  double hours = -1;
  std::uint64_t seed = 1;
  const int parsed = cmdline::handle(
      argc, argv, "veltor-soak", kUsage,
      {
          {"--hours", true, cmdline::decimalInto("--hours", 0, 10000, &hours)},
          {"--seed", true,
           cmdline::unsignedInto("--seed", 0, UINT64_MAX, &seed)},
      });
  if (parsed >= 0) return parsed;
  if (!(hours > 0)) {
    std::fputs(cmdline::refusalText("veltor-soak",
                                    "--hours wants a number of hours above 0")
                   .c_str(),
               stderr);
    return cmdline::kExitUsage;
  }

  soak = new Soak;
  Soak& s = *soak;
  s.random = Random(seed);
  s.hours = hours;
  // The simulator's own messages (an LED line a second) are not wanted
  // here; the soak's progress goes to the original standard error.
  const int saved = ::dup(STDERR_FILENO);
  const int quiet = ::open("/dev/null", O_WRONLY);
  ::dup2(quiet, STDERR_FILENO);
  s.progress = ::fdopen(saved, "w");
  setvbuf(s.progress, nullptr, _IOLBF, 0);

  // The firmware's printf takes over stdout: figures go to a stream of
  // their own on the same file.
  s.out = ::fdopen(::dup(STDOUT_FILENO), "w");
  setvbuf(s.out, nullptr, _IOLBF, 0);
  sim::installBoard();
  sim::attachFirmwareStdout();
  sim::setConsoleFd(quiet);
  sim::addConsoleObserver(onConsole);
  sim::addSignalObserver(onSignal);
  if (kRealMode) sim::uart0().addTxSink(onTransmitted);

  sim::RunOptions options;
  options.realTime = false;
  options.stopAtSeconds = hours * 3600;
  options.afterPowerOn = [] {
    sim::schedule(atMs(kHeapBaselineMs), watchHeap);
    sim::schedule(atMs(kTrafficStartMs), sendNext);
    sim::schedule(atMs(100), watch);
    sim::schedule(atMs(3600.0 * 1000), [] { progress(1); });
  };
  s.wallStart = wallSeconds();
  const sim::RunResult result = sim::runFirmware(options);
  const double wall = wallSeconds() - s.wallStart;
  if (result.end == sim::RunEnd::Halted) {
    violation("the firmware stopped in %s", result.haltedIn.c_str());
  } else if (result.end == sim::RunEnd::Interrupted) {
    std::fprintf(s.out, "interrupted at %.3f s of virtual time\n",
                 static_cast<double>(result.at) / sim::kPicosPerSecond);
  }
  if (!s.bannerSeen || !s.setupSeen) violation("start-up lines missing");

  const Figures& f = s.f;
  const double virtualHours =
      static_cast<double>(result.at) / sim::kPicosPerSecond / 3600;
  std::fprintf(s.out, "link                  %s\n",
               kRealMode ? "real mode (UART0, 9600 bit/s)"
                         : "development mode (qCommDev)");
  std::fprintf(s.out, "seed                  %" PRIu64 "\n", seed);
  std::fprintf(s.out, "virtual hours         %.2f\n", virtualHours);
  std::fprintf(s.out,
               "wall time             %.1f s (%.0f virtual s per wall s)\n",
               wall, wall > 0 ? virtualHours * 3600 / wall : 0);
  std::fprintf(s.out,
               "requests sent         %" PRIu64 " frames (%" PRIu64
               " valid reads and writes), %" PRIu64 " bytes of noise\n",
               f.frames, f.validRequests, f.noiseBytes);
  std::fprintf(s.out, "replies received      %" PRIu64 " (slowest %.1f ms)\n",
               f.replies, f.slowestReplyMs);
  std::fprintf(s.out, "frames rejected       %" PRIu64 " (no reply)\n",
               f.rejected);
  if (kRealMode) {
    std::fprintf(s.out, "LRC mismatches        %" PRIu64 "\n", f.lcrMismatches);
  }
  std::fprintf(s.out,
               "starts                %" PRIu64 " (%" PRIu64
               " programs run to line 49)\n",
               f.starts, f.programsCompleted);
  std::fprintf(s.out, "setpoints             %" PRIu64 "\n", f.setpoints);
  std::fprintf(s.out, "LED changes           %" PRIu64 "\n", f.ledToggles);
  std::fprintf(s.out, "line register max     %d\n", f.lineRegisterMax);
  std::fprintf(s.out,
               "kernel heap free      %zu bytes after start-up, lowest %zu\n",
               f.heapBaseline, f.heapLowest);
  std::fprintf(s.out, "console digest        %016" PRIx64 "\n",
               f.consoleDigest);
  std::fprintf(s.out, "invariant violations  %" PRIu64 "\n", f.violations);
  std::fflush(s.out);
  return f.violations == 0 ? 0 : 1;
}
