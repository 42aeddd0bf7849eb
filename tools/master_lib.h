// Framing, request building and reply checking for the PC side of the
// controller's Modbus ASCII link. Pure functions and one small state machine:
// no I/O, so every rule of the dialect can be tested on plain strings.
//
// The dialect: a frame runs from a colon to CR LF and carries bytes as pairs
// of hexadecimal characters, high nibble first. The last pair before CR LF is
// the LRC, the two's complement of the 8-bit sum of the CHARACTER codes
// between the colon and the LRC (not of the bytes they encode). Register
// values travel as one byte: the low 8 bits of the controller's value.
#ifndef VELTOR_TOOLS_MASTER_LIB_H
#define VELTOR_TOOLS_MASTER_LIB_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace master {

constexpr std::uint8_t kSlaveAddress = 0x01;
constexpr std::uint8_t kReadRegister = 0x03;
constexpr std::uint8_t kWriteRegister = 0x06;

// Registers of the read space.
constexpr std::uint8_t kRegX = 0;
constexpr std::uint8_t kRegY = 1;
constexpr std::uint8_t kRegZ = 2;
constexpr std::uint8_t kRegLine = 3;
// Registers of the write space (a separate numbering).
constexpr std::uint8_t kRegStart = 0;

// Reply lengths in characters, colon and CR LF included.
constexpr std::size_t kReadReplyLength = 13;   // :010301vvLLCRLF
constexpr std::size_t kWriteReplyLength = 15;  // :010601rrvvLLCRLF

// Longest frame collected before giving up on a missing CR LF.
constexpr std::size_t kMaxFrameLength = 513;

// Upper-case hexadecimal characters of the high and low nibble of `value`.
char HexHigh(std::uint8_t value);
char HexLow(std::uint8_t value);

// Value of one hexadecimal character (0-9, A-F, a-f); false for any other.
bool HexNibble(char c, std::uint8_t* nibble);

// LRC of this link over `count` characters starting at `chars`: the two's
// complement of the 8-bit sum of their codes. Over "0103" it is 0x3C.
std::uint8_t CharacterLrc(const char* chars, std::size_t count);

// A frame of this link around `body` (the hexadecimal characters between
// the colon and the LRC): colon, body, LRC in upper case, CR LF.
std::string BuildFrame(const std::string& body);

// Request frames, CR LF included.
// Read one register: ":" addr "03" "00" reg "0001" LRC CR LF.
std::string BuildReadRequest(std::uint8_t reg,
                             std::uint8_t address = kSlaveAddress);
// Write one register: ":" addr "06" "00" reg value LRC CR LF.
std::string BuildWriteRequest(std::uint8_t reg, std::uint8_t value,
                              std::uint8_t address = kSlaveAddress);

// What is wrong with a reply frame.
enum class ReplyError {
  kNone,
  kLength,     // not the length of the expected reply
  kFraming,    // no colon at the start or no CR LF at the end
  kNotHex,     // a character between colon and CR is not hexadecimal
  kLrc,        // LRC does not match the characters
  kAddress,    // not from slave address 01
  kFunction,   // function code differs from the request's
  kByteCount,  // read reply does not announce exactly one data byte
  kRegister,   // write reply names another register than the request
};

struct ReplyCheck {
  ReplyError error = ReplyError::kNone;
  std::uint8_t value = 0;  // read: the register value; write: the result
  std::string message;     // human-readable reason when error != kNone
};

// Checks a complete read reply (":" up to and including CR LF) to a read
// request. On success `value` holds the register's value (low 8 bits).
ReplyCheck CheckReadReply(const std::string& frame);

// Checks a complete write reply to a write of register `reg`. On success
// `value` holds the write's result byte.
ReplyCheck CheckWriteReply(const std::string& frame, std::uint8_t reg);

// A frame with its control characters made visible (\r, \n, \xNN).
std::string Printable(const std::string& frame);

// Collects one frame from a stream of characters. Characters before a
// colon are skipped; a colon always starts the frame afresh, so stray text
// (even text holding a colon) before a reply is ignored. The frame ends at
// an LF that follows a CR.
class FrameCollector {
 public:
  enum class Status { kIncomplete, kComplete, kOverflow };

  // Takes one character. kComplete: frame() holds the frame from its colon
  // to its LF. kOverflow: kMaxFrameLength characters came after a colon
  // without CR LF. Either ends the frame; the next Feed starts hunting.
  Status Feed(char c);
  const std::string& frame() const { return frame_; }
  void Reset();

 private:
  bool hunting_ = true;
  bool done_ = false;
  std::string frame_;
};

// Register names accepted on the command line: x, y, z, line or a number
// from 0 to 255 (decimal). False when `text` is none of these.
bool ParseReadRegister(const std::string& text, std::uint8_t* reg);

// A decimal number from `min` to `max`, nothing else in `text`.
bool ParseNumber(const std::string& text, long min, long max, long* value);

}  // namespace master

#endif
