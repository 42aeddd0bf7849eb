#include "master_lib.h"

#include <cstdio>

namespace master {
namespace {

char HexDigit(unsigned nibble) {
  return static_cast<char>(nibble <= 9 ? '0' + nibble : 'A' + (nibble - 10));
}

void AppendByte(std::string* out, std::uint8_t value) {
  out->push_back(HexHigh(value));
  out->push_back(HexLow(value));
}

// Appends the LRC of everything after the colon, then CR LF.
std::string Finish(std::string frame) {
  AppendByte(&frame, CharacterLrc(frame.data() + 1, frame.size() - 1));
  frame += "\r\n";
  return frame;
}

// Byte at hex pair `index` of `hex` (already checked to be hexadecimal).
std::uint8_t PairAt(const std::string& hex, std::size_t index) {
  std::uint8_t high = 0;
  std::uint8_t low = 0;
  HexNibble(hex[2 * index], &high);
  HexNibble(hex[2 * index + 1], &low);
  return static_cast<std::uint8_t>((high << 4) | low);
}

std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

ReplyCheck Fail(ReplyError error, const std::string& reason,
                const std::string& frame) {
  ReplyCheck check;
  check.error = error;
  check.message = reason + " in \"" + Printable(frame) + "\"";
  return check;
}

// Checks what read and write replies share: framing, hexadecimal body, LRC,
// slave address, function code and total length. On success `*hex` holds the
// characters between the colon and CR, LRC included.
ReplyCheck CheckCommon(const std::string& frame, std::uint8_t function,
                       std::size_t length, std::string* hex) {
  const std::size_t n = frame.size();
  if (n < 3 || frame[0] != ':' || frame[n - 2] != '\r' ||
      frame[n - 1] != '\n') {
    return Fail(ReplyError::kFraming, "frame does not run from ':' to CR LF",
                frame);
  }
  *hex = frame.substr(1, n - 3);
  for (char c : *hex) {
    std::uint8_t nibble = 0;
    if (!HexNibble(c, &nibble)) {
      return Fail(
          ReplyError::kNotHex,
          "character '" + Printable(std::string(1, c)) + "' is not hexadecimal",
          frame);
    }
  }
  if (hex->size() < 6 || hex->size() % 2 != 0) {
    return Fail(ReplyError::kLength,
                "reply has " + std::to_string(n) + " characters, expected " +
                    std::to_string(length),
                frame);
  }
  const std::size_t pairs = hex->size() / 2;
  const std::uint8_t received = PairAt(*hex, pairs - 1);
  const std::uint8_t calculated = CharacterLrc(hex->data(), hex->size() - 2);
  if (received != calculated) {
    return Fail(ReplyError::kLrc,
                "LRC mismatch: received " + Hex2(received) + ", calculated " +
                    Hex2(calculated),
                frame);
  }
  const std::uint8_t address = PairAt(*hex, 0);
  if (address != kSlaveAddress) {
    return Fail(
        ReplyError::kAddress,
        "slave address " + Hex2(address) + ", expected " + Hex2(kSlaveAddress),
        frame);
  }
  const std::uint8_t got_function = PairAt(*hex, 1);
  if (got_function != function) {
    return Fail(
        ReplyError::kFunction,
        "function code " + Hex2(got_function) + ", expected " + Hex2(function),
        frame);
  }
  if (n != length) {
    return Fail(ReplyError::kLength,
                "reply has " + std::to_string(n) + " characters, expected " +
                    std::to_string(length),
                frame);
  }
  return ReplyCheck();
}

}  // namespace

char HexHigh(std::uint8_t value) { return HexDigit(value >> 4); }

char HexLow(std::uint8_t value) { return HexDigit(value & 0x0F); }

bool HexNibble(char c, std::uint8_t* nibble) {
  if (c >= '0' && c <= '9') {
    *nibble = static_cast<std::uint8_t>(c - '0');
  } else if (c >= 'A' && c <= 'F') {
    *nibble = static_cast<std::uint8_t>(c - 'A' + 10);
  } else if (c >= 'a' && c <= 'f') {
    *nibble = static_cast<std::uint8_t>(c - 'a' + 10);
  } else {
    return false;
  }
  return true;
}

std::uint8_t CharacterLrc(const char* chars, std::size_t count) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(chars[i]));
  }
  return static_cast<std::uint8_t>(0x100 - sum);
}

std::string BuildFrame(const std::string& body) { return Finish(":" + body); }

std::string BuildReadRequest(std::uint8_t reg, std::uint8_t address) {
  std::string frame = ":";
  AppendByte(&frame, address);
  AppendByte(&frame, kReadRegister);
  AppendByte(&frame, 0x00);
  AppendByte(&frame, reg);
  frame += "0001";  // quantity: one register
  return Finish(frame);
}

std::string BuildWriteRequest(std::uint8_t reg, std::uint8_t value,
                              std::uint8_t address) {
  std::string frame = ":";
  AppendByte(&frame, address);
  AppendByte(&frame, kWriteRegister);
  AppendByte(&frame, 0x00);
  AppendByte(&frame, reg);
  AppendByte(&frame, value);
  return Finish(frame);
}

ReplyCheck CheckReadReply(const std::string& frame) {
  std::string hex;
  ReplyCheck check = CheckCommon(frame, kReadRegister, kReadReplyLength, &hex);
  if (check.error != ReplyError::kNone) return check;
  const std::uint8_t count = PairAt(hex, 2);
  if (count != 1) {
    return Fail(ReplyError::kByteCount,
                "byte count " + Hex2(count) + ", expected 0x01", frame);
  }
  check.value = PairAt(hex, 3);
  return check;
}

ReplyCheck CheckWriteReply(const std::string& frame, std::uint8_t reg) {
  std::string hex;
  ReplyCheck check =
      CheckCommon(frame, kWriteRegister, kWriteReplyLength, &hex);
  if (check.error != ReplyError::kNone) return check;
  const std::uint8_t echoed = PairAt(hex, 3);
  if (echoed != reg) {
    return Fail(ReplyError::kRegister,
                "reply names register " + std::to_string(echoed) +
                    ", the request wrote register " + std::to_string(reg),
                frame);
  }
  check.value = PairAt(hex, 4);
  return check;
}

std::string Printable(const std::string& frame) {
  std::string out;
  for (char c : frame) {
    const auto code = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (code < 0x20 || code >= 0x7F) {
      char text[8];
      std::snprintf(text, sizeof text, "\\x%02X", code);
      out += text;
    } else {
      out += c;
    }
  }
  return out;
}

FrameCollector::Status FrameCollector::Feed(char c) {
  if (done_) Reset();
  if (c == ':') {
    hunting_ = false;
    frame_.assign(1, c);
    return Status::kIncomplete;
  }
  if (hunting_) return Status::kIncomplete;
  frame_.push_back(c);
  const std::size_t n = frame_.size();
  if (c == '\n' && frame_[n - 2] == '\r') {
    done_ = true;
    return Status::kComplete;
  }
  if (n >= kMaxFrameLength) {
    done_ = true;
    return Status::kOverflow;
  }
  return Status::kIncomplete;
}

void FrameCollector::Reset() {
  hunting_ = true;
  done_ = false;
  frame_.clear();
}

bool ParseNumber(const std::string& text, long min, long max, long* value) {
  if (text.empty() || text.size() > 9) return false;
  long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  if (result < min || result > max) return false;
  *value = result;
  return true;
}

bool ParseReadRegister(const std::string& text, std::uint8_t* reg) {
  if (text == "x") {
    *reg = kRegX;
  } else if (text == "y") {
    *reg = kRegY;
  } else if (text == "z") {
    *reg = kRegZ;
  } else if (text == "line") {
    *reg = kRegLine;
  } else {
    long number = 0;
    if (!ParseNumber(text, 0, 255, &number)) return false;
    *reg = static_cast<std::uint8_t>(number);
  }
  return true;
}

}  // namespace master
