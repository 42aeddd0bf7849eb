/*
 * Turns arbitrary bytes into text that can stand in an XML document. The escaper walks the string
 * one UTF-8 sequence at a time: multi-byte sequences are copied whole, single bytes are escaped or
 * replaced.
 */
#include "sim/out/xml_text.h"

#include <cstdint>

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
  // Checked before the loop, which would otherwise read past the end of a cut-off sequence.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3Fu);
  }
  // Overlong forms, surrogates, and past the last code point.
  static const std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // For example, C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach, and is refused.
  if (code < kLeast[n] || (code >= 0xD800 && code <= 0xDFFF) ||
      code > 0x10FFFF || code == 0xFFFE || code == 0xFFFF) {
    return 0;
  }
  return n;
}

}  // namespace

std::string xmlEscaped(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    const std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out.push_back('?');
      // Only one byte is skipped, so a good character after a bad one survives: C3 41 gives "?A".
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
        // Tab, newline and carriage return were handled above; XML 1.0 allows no other character
        // below 0x20, even as a reference.
        out.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    }
  }
  return out;
}

}  // namespace sim
