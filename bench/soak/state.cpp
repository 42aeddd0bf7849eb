#include "state.h"

#include <cstdarg>

namespace soak {

sim::Time atMs(double ms) {
  return static_cast<sim::Time>(ms * static_cast<double>(sim::kPicosPerMilli));
}

double nowMs() {
  return static_cast<double>(sim::now()) /
         static_cast<double>(sim::kPicosPerMilli);
}

Soak* state = nullptr;

void violation(const char* fmt, ...) {
  Soak& s = *state;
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

}  // namespace soak
