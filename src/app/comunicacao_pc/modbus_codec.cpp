/* PC link: hexadecimal characters to bytes and back, and the link's LRC. */
#include "modbus.h"

namespace {

/* Nibble value of one character: codes up to 0x40 (digits) keep their low
 * four bits; codes above (letters of either case) add 9, so A-F and a-f both
 * give 10 to 15. Other characters are not rejected and follow the same
 * rule. */
unsigned nibbleValue(uint8_t c) {
  unsigned value = c & 0x0Fu;
  if (c > 0x40u) {
    value += 9u;
  }
  return value;
}

/* Upper-case hex character of a nibble (0 to 15). */
uint8_t hexChar(unsigned nibble) {
  return static_cast<uint8_t>(nibble <= 9u ? nibble + 0x30u : nibble + 0x37u);
}

}  // namespace

extern "C" {

uint8_t decode(uint8_t high, uint8_t low) {
  /* Combined by OR, not by addition: a low value above 15 (G..O) sets bit 4
   * instead of carrying into the high nibble. */
  return static_cast<uint8_t>((nibbleValue(high) << 4) | nibbleValue(low));
}

uint8_t encodeHigh(uint8_t value) { return hexChar(value >> 4); }

uint8_t encodeLow(uint8_t value) { return hexChar(value & 0x0Fu); }

// The frame stays writable in the signature the link's callers use.
// NOLINTNEXTLINE(readability-non-const-parameter)
uint8_t calculateLRC(uint8_t* frame, int start, int end) {
  uint8_t accum = 0;
  for (int i = start; i < end; i++) {
    accum = static_cast<uint8_t>(accum + frame[i]);
  }
  return static_cast<uint8_t>(0x100u - accum);
}
}
