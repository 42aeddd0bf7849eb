#include "sim/host/print_format.h"

#include <cstring>

namespace sim {
namespace {

// The digits of `value` in `base`, written backwards ending at `end`;
// returns where they start.
char* digitsBefore(char* end, unsigned value, unsigned base, bool upper) {
  const char* const set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    *--end = set[value % base];
    value /= base;
  } while (value != 0);
  return end;
}

// Writes `c` `n` times at `o`; returns the end.
char* repeat(char* o, char c, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) *o++ = c;
  return o;
}

}  // namespace

int formatCommon(char* out, std::size_t size, const char* format,
                 std::va_list args) {
  if (size == 0) return -1;
  char* o = out;
  char* const last = out + size - 1;  // room for the terminating null
  const char* p = format;
  for (;;) {
    // The literal text up to the next conversion.
    while (*p != '%' && *p != '\0') {
      if (o == last) return -1;
      *o++ = *p++;
    }
    if (*p == '\0') break;
    ++p;
    bool left = false;
    bool zero = false;
    for (;; ++p) {
      if (*p == '-') {
        left = true;
      } else if (*p == '0') {
        zero = true;
      } else {
        break;
      }
    }
    std::size_t width = 0;
    for (int n = 0; *p >= '0' && *p <= '9'; ++p, ++n) {
      if (n == 2) return -1;
      width = width * 10 + static_cast<std::size_t>(*p - '0');
    }
    char number[12];
    char* const numberEnd = number + sizeof number;
    const char* body = nullptr;
    std::size_t bodyLength = 0;
    bool negative = false;
    auto digits = [&](unsigned value, unsigned base, bool upper) {
      body = digitsBefore(numberEnd, value, base, upper);
      bodyLength = static_cast<std::size_t>(numberEnd - body);
    };
    switch (*p++) {
      case '%':
        if (left || zero || width != 0) return -1;
        if (o == last) return -1;
        *o++ = '%';
        continue;
      case 'd':
      case 'i': {
        const int v = va_arg(args, int);
        negative = v < 0;
        const unsigned magnitude =
            negative ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
        digits(magnitude, 10, false);
        break;
      }
      case 'u':
        digits(va_arg(args, unsigned), 10, false);
        break;
      case 'x':
        digits(va_arg(args, unsigned), 16, false);
        break;
      case 'X':
        digits(va_arg(args, unsigned), 16, true);
        break;
      case 'c':
        if (zero) return -1;
        number[0] = static_cast<char>(va_arg(args, int));
        body = number;
        bodyLength = 1;
        break;
      case 's':
        if (zero) return -1;
        body = va_arg(args, const char*);
        if (body == nullptr) return -1;
        bodyLength = std::strlen(body);
        break;
      default:
        return -1;
    }
    const std::size_t length = bodyLength + (negative ? 1 : 0);
    const std::size_t fill = width > length ? width - length : 0;
    if (static_cast<std::size_t>(last - o) < length + fill) return -1;
    // '0' pads numbers only, and not when they are left-justified. The
    // pieces are a few characters long: plain loops beat library calls.
    const char padding = zero && !left ? '0' : ' ';
    if (!left && padding == ' ') o = repeat(o, ' ', fill);
    if (negative) *o++ = '-';
    if (padding == '0') o = repeat(o, '0', fill);
    for (std::size_t i = 0; i < bodyLength; ++i) *o++ = body[i];
    if (left) o = repeat(o, ' ', fill);
  }
  *o = '\0';
  return static_cast<int>(o - out);
}

}  // namespace sim
