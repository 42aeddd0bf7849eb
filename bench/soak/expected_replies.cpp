#include "expected_replies.h"

#include "master_lib.h"
#include "state.h"
#include "traffic.h"

namespace soak {

std::string hexByte(unsigned v, bool lower) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  return {digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

// The link's LRC over a string of characters.
unsigned lrcOf(const std::string& chars) {
  return master::CharacterLrc(chars.data(), chars.size());
}

std::string frameOf(const std::string& body, bool lower) {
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

void onReply(const std::string& reply) {
  Soak& s = *state;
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

}  // namespace soak
