#include "sim/run/junit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is not a valid one.
std::size_t utf8Length(const std::string& s, std::size_t i) {
  const auto byte = [&](std::size_t k) {
    return static_cast<unsigned char>(s[k]);
  };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t code = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    code = c & 0x1Fu;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    code = c & 0x0Fu;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    code = c & 0x07u;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3Fu);
  }
  // Overlong forms, surrogates, and past the last code point.
  static const std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kLeast[n] || (code >= 0xD800 && code <= 0xDFFF) ||
      code > 0x10FFFF || code == 0xFFFE || code == 0xFFFF) {
    return 0;
  }
  return n;
}

std::string escaped(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    const std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out.push_back('?');
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    }
  }
  return out;
}

std::string seconds(Time t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f",
                static_cast<double>(t) / kPicosPerSecond);
  return text;
}

}  // namespace

std::string junitReport(const std::vector<CheckCase>& cases) {
  std::size_t failures = 0;
  std::size_t skipped = 0;
  Time total = 0;
  for (const CheckCase& c : cases) {
    failures += c.failed ? 1 : 0;
    skipped += c.skipped ? 1 : 0;
    total += c.at;
  }
  const std::string counts =
      " tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
      std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
      std::to_string(skipped) + "\" time=\"" + seconds(total) + "\"";
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites" + counts + ">\n";
  out += "  <testsuite name=\"veltor\"" + counts + ">\n";
  for (const CheckCase& c : cases) {
    out += "    <testcase name=\"" + escaped(c.name) + "\" classname=\"" +
           escaped(c.classname) + "\" time=\"" + seconds(c.at) + "\"";
    if (!c.failed && !c.skipped) {
      out += "/>\n";
      continue;
    }
    out += ">\n";
    if (c.failed) {
      out += "      <failure message=\"" + escaped(c.message) +
             "\" type=\"check\">" + escaped(c.message) + "&#10;at " +
             seconds(c.at) + " s of virtual time; last console line: " +
             escaped(c.lastConsoleLine) + "</failure>\n";
    } else {
      out += "      <skipped message=\"" + escaped(c.message) + "\"/>\n";
    }
    out += "    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

bool writeJunit(const std::string& path, const std::vector<CheckCase>& cases,
                std::string* error) {
  const std::string text = junitReport(cases);
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool written =
      std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int writeErrno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    *error = "cannot write " + path + ": " +
             std::strerror(written ? errno : writeErrno);
    return false;
  }
  return true;
}

}  // namespace sim
