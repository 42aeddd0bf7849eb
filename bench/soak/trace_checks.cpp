#include "trace_checks.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "expected_replies.h"
#include "sim/core/sim.h"
#include "sim/host/firmware_calls.h"
#include "state.h"

namespace soak {

// ---- The firmware's console -------------------------------------------------

namespace {

bool parseInt(const char* text, int base, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, base);
  if (end == text || *end != '\0') return false;
  *out = static_cast<int>(v);
  return true;
}

void onCurrLine(int n) {
  Soak& s = *state;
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
  Soak& s = *state;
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

}  // namespace

void onConsole(const char* data, std::size_t n) {
  Soak& s = *state;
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
  Soak& s = *state;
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
  Soak& s = *state;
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
  Soak& s = *state;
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
  Soak& s = *state;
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

}  // namespace soak
