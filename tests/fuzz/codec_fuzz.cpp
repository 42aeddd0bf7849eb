// Fuzz target for the PC link's codec: hex characters to bytes and back, and
// the LRC over characters. Properties checked on arbitrary bytes:
//   - decode(encodeHigh(b), encodeLow(b)) == b for every byte of the input;
//   - encodeHigh and encodeLow produce only 0-9 and A-F;
//   - decode gives the same byte for either case of a letter;
//   - the LRC of a range, added to the sum of its characters, is 0 modulo
//     256, and the LRC's own two characters decode back to it;
//   - calculateLRC of an empty or reversed range is 0 and reads nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "modbus.h"

namespace {

[[noreturn]] void fail(const char* what, unsigned a, unsigned b) {
  std::fprintf(stderr, "codec property broken: %s (0x%x, 0x%x)\n", what, a, b);
  std::abort();
}

bool isUpperHex(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool isLetter(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The other case of a letter; any other character unchanged.
uint8_t otherCase(uint8_t c) {
  return isLetter(c) ? static_cast<uint8_t>(c ^ 0x20u) : c;
}

void checkByte(uint8_t b) {
  uint8_t high = encodeHigh(b);
  uint8_t low = encodeLow(b);
  if (!isUpperHex(high) || !isUpperHex(low)) {
    fail("encoded character outside 0-9A-F", b, isUpperHex(high) ? low : high);
  }
  if (decode(high, low) != b) {
    fail("decode(encodeHigh(b), encodeLow(b)) != b", b, decode(high, low));
  }
}

void checkPair(uint8_t high, uint8_t low) {
  uint8_t value = decode(high, low);
  if (decode(otherCase(high), otherCase(low)) != value) {
    fail("decode depends on the case of a letter", high, low);
  }
  if (decode(otherCase(high), low) != value ||
      decode(high, otherCase(low)) != value) {
    fail("decode depends on the case of one letter", high, low);
  }
}

void checkLrc(std::vector<uint8_t>& frame, int start, int end) {
  uint8_t lrc = calculateLRC(frame.data(), start, end);
  unsigned sum = 0;
  for (int i = start; i < end; i++) {
    sum += frame[static_cast<size_t>(i)];
  }
  if (((sum + lrc) & 0xFFu) != 0) {
    fail("character sum plus LRC is not 0 modulo 256", sum & 0xFFu, lrc);
  }
  if (decode(encodeHigh(lrc), encodeLow(lrc)) != lrc) {
    fail("the LRC's characters do not decode to it", lrc, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; i++) {
    checkByte(data[i]);
  }
  for (size_t i = 0; i + 1 < size; i += 2) {
    checkPair(data[i], data[i + 1]);
  }

  // The LRC over the whole input and over a range chosen by its first two
  // bytes. The copy sits in a buffer of exactly the input's size, so the
  // address sanitizer catches a read outside the range.
  std::vector<uint8_t> frame(data, data + size);
  int n = static_cast<int>(size);
  checkLrc(frame, 0, n);
  if (size >= 2) {
    int start = data[0] % (n + 1);
    int end = data[1] % (n + 1);
    if (end > start) {
      checkLrc(frame, start, end);
    }
  }

  // Empty and reversed ranges sum nothing, whatever their bounds: the
  // indices here lie far outside the buffer, and reading any of them fails
  // under the address sanitizer.
  uint8_t dummy = 0;
  uint8_t* frameOrDummy = size > 0 ? frame.data() : &dummy;
  int32_t bound = 0;
  if (size >= 4) {
    std::memcpy(&bound, data, sizeof bound);
  }
  static const int32_t kBounds[] = {0,    1,     -1,        999,
                                    1000, -1000, INT32_MAX, INT32_MIN};
  for (int32_t other : kBounds) {
    int32_t hi = bound > other ? bound : other;
    int32_t lo = bound > other ? other : bound;
    if (calculateLRC(frameOrDummy, hi, lo) != 0 ||
        calculateLRC(frameOrDummy, hi, hi) != 0) {
      fail("calculateLRC of an empty range is not 0", static_cast<unsigned>(hi),
           static_cast<unsigned>(lo));
    }
  }
  return 0;
}
