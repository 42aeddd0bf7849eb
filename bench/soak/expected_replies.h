// The model of what the link must answer: what a frame asks for follows
// from the frame alone (function code, register, length, and in real mode
// the LRC); the reply, or its absence, is checked against that.
#ifndef VELTOR_BENCH_SOAK_EXPECTED_REPLIES_H
#define VELTOR_BENCH_SOAK_EXPECTED_REPLIES_H

#include <cstddef>
#include <string>

namespace soak {

// Two hex digits of `v`.
std::string hexByte(unsigned v, bool lower = false);
// The link's LRC over a string of characters.
unsigned lrcOf(const std::string& chars);
// A frame of `body`: colon, body, LRC, CR LF.
std::string frameOf(const std::string& body, bool lower = false);
// The byte at positions p, p+1 of `f`; false when either is no hex digit.
bool byteAt(const std::string& f, std::size_t p, int* value);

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

Expectation expectationOf(const std::string& f);

// A reply as the link builds it: upper-case hex, slave address 01, its own
// LRC, the read or write layout.
bool wellFormedReply(const std::string& r);

// A reply of the link: checked against what the frame out wants, which it
// ends.
void onReply(const std::string& reply);

}  // namespace soak

#endif
