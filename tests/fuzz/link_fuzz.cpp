// Hex, LRC and frame rules written again on purpose: an independent oracle.
// Fuzz target for the PC link: the input's bytes go one by one to the link's
// character source (qCommDev in development mode, UART0 in real mode), and
// one step of the link (com_executeCommunication) runs for each: the frame
// receiver, request processing and the register map behind it. The same
// source builds two programs, one per link mode.
//
// After every step:
//   - the link took exactly one character, and no frame is left waiting;
//   - the receiver's state and index agree with a model of the receiver,
//     and the index stays within the receive buffer;
//   - what went out (the console in development mode, UART0 in real mode) is
//     exactly the reply the completed frame calls for, or nothing: a frame
//     too short for its fields, a frame with a wrong LRC in real mode and a
//     function other than read or write get no reply;
//   - every reply is a well-formed frame of 13 or 15 characters: colon,
//     upper-case hex pairs, address 01, function 03 or 06, an LRC over its
//     characters, CR LF;
//   - the command queue holds one CMD_START after an answered write of the
//     start register, and nothing otherwise.
// Failures abort, and libFuzzer keeps the input.
//
// The firmware's trace lines (printf) go to /dev/null unless
// VELTOR_FUZZ_TRACE is set in the environment, for reading along when
// replaying an input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "FreeRTOS.h"
#include "basic_io.h"
#include "controlador_trajetoria.h"
#include "main.h"
#include "modbus.h"
#include "pclink_doubles.h"
#include "queue.h"
#include "quillet.h"

namespace {

// Console text written through vPrintString during one step.
std::string console;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "PC link invariant broken: %s", what);
  if (!detail.empty()) {
    std::fprintf(stderr, ": \"");
    for (unsigned char c : detail) {
      if (c >= 0x20 && c < 0x7F) {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fprintf(stderr, "\"");
  }
  std::fprintf(stderr, " (state %d, index %d)\n", _state, idxRxBuffer);
  std::abort();
}

// ---- The wire format, written here from its rules ------------------------

unsigned nibble(uint8_t c) { return c <= 0x40 ? (c & 0x0Fu) : (c & 0x0Fu) + 9; }

uint8_t byteOf(uint8_t high, uint8_t low) {
  return static_cast<uint8_t>((nibble(high) << 4) | nibble(low));
}

// Two's complement of the 8-bit sum of the characters [start, end).
uint8_t lrcOf(const uint8_t* chars, int start, int end) {
  unsigned sum = 0;
  for (int i = start; i < end; i++) {
    sum += chars[i];
  }
  return static_cast<uint8_t>(0x100u - (sum & 0xFFu));
}

void putHex(std::string& out, uint8_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += kDigits[value >> 4];
  out += kDigits[value & 0x0F];
}

// A reply frame carrying these bytes between its colon and its LRC.
std::string replyFrame(std::initializer_list<uint8_t> bytes) {
  std::string frame = ":";
  for (uint8_t b : bytes) {
    putHex(frame, b);
  }
  putHex(frame, lrcOf(reinterpret_cast<const uint8_t*>(frame.data()), 1,
                      static_cast<int>(frame.size())));
  return frame + "\r\n";
}

bool isUpperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

void checkWellFormed(const std::string& reply) {
  size_t n = reply.size();
  if (n != 13 && n != 15) {
    fail("reply of a length other than 13 or 15", reply);
  }
  if (reply[0] != ':' || reply[n - 2] != '\r' || reply[n - 1] != '\n') {
    fail("reply not framed by a colon and CR LF", reply);
  }
  for (size_t i = 1; i < n - 2; i++) {
    if (!isUpperHex(reply[i])) {
      fail("reply character outside 0-9A-F", reply);
    }
  }
  if (reply.compare(1, 2, "01") != 0) {
    fail("reply address other than 01", reply);
  }
  std::string function = reply.substr(3, 2);
  if (!((function == "03" && n == 13) || (function == "06" && n == 15))) {
    fail("reply function other than 03 (13 characters) or 06 (15)", reply);
  }
  const uint8_t* chars = reinterpret_cast<const uint8_t*>(reply.data());
  int lrcAt = static_cast<int>(n) - 4;
  if (byteOf(chars[lrcAt], chars[lrcAt + 1]) != lrcOf(chars, 1, lrcAt)) {
    fail("reply LRC does not match its characters", reply);
  }
}

// ---- The register map's values for this run -----------------------------

// X, Y, Z and the current line are set so that each read register sends a
// value of its own: 2.9 -> 02, -2.9 -> FE, 300 -> 2C, line 5 -> 05. Other
// register numbers read CTL_ERR -> FF.
constexpr float kX = 2.9f;
constexpr float kY = -2.9f;
constexpr float kZ = 300.0f;
constexpr int kLine = 5;
const uint8_t kReadValues[] = {0x02, 0xFE, 0x2C, 0x05};

// ---- A model of the frame receiver --------------------------------------

struct ReceiverModel {
  static constexpr int kCapacity = 1000;
  static_assert(kCapacity == MAX_RX_SIZE, "receive buffer size");

  bool inFrame = false;
  int index = 0;
  uint8_t frame[kCapacity] = {};

  // Takes one character; true when it completes a frame (colon at 0, LF at
  // index, CR just before).
  bool take(uint8_t c) {
    if (!inFrame) {
      if (c == ':') {
        inFrame = true;
        index = 0;
        frame[0] = c;
      }
      return false;
    }
    if (index + 1 >= kCapacity) {
      inFrame = false;
      index = 0;
      return false;
    }
    frame[++index] = c;
    if (c == '\n' && frame[index - 1] == '\r') {
      inFrame = false;
      return true;
    }
    return false;
  }
};

ReceiverModel model;

// What the link must send for the frame the model holds (empty: nothing),
// and how many start commands it must queue.
std::string expectedReply(bool realMode, int* startsQueued) {
  *startsQueued = 0;
  const uint8_t* f = model.frame;
  int last = model.index;
  // Function code at 3-4, then the LRC: LF at 8 at the least.
  if (last < 8) {
    return {};
  }
  if (realMode && byteOf(f[last - 3], f[last - 2]) != lrcOf(f, 1, last - 3)) {
    return {};
  }
  uint8_t function = byteOf(f[3], f[4]);
  if (function == READ_REGISTER && last >= 12) {
    uint8_t reg = byteOf(f[7], f[8]);
    uint8_t value = reg < 4 ? kReadValues[reg] : 0xFF;
    return replyFrame({0x01, 0x03, 0x01, value});
  }
  if (function == WRITE_REGISTER && last >= 14) {
    uint8_t reg = byteOf(f[7], f[8]);
    *startsQueued = reg == 0 ? 1 : 0;
    return replyFrame({0x01, 0x06, 0x01, reg, 0x01});
  }
  return {};
}

// ---- Running the link ----------------------------------------------------

// Empties the command queue; returns how many commands it held and whether
// each was CMD_START.
int drainCommands(bool* onlyStart) {
  int commands = 0;
  *onlyStart = true;
  trj_Data data;
  while (xQueueReceive(qControlCommands, &data, 0) == pdTRUE) {
    ++commands;
    *onlyStart = *onlyStart && data.command == CMD_START;
  }
  return commands;
}

void resetLink() {
  bool onlyStart = true;
  drainCommands(&onlyStart);
  uint8_t ch;
  while (xQueueReceive(qCommDev, &ch, 0) == pdTRUE) {
  }
  // Cleared in place rather than rebuilt (see LLVMFuzzerInitialize).
  fakeUart.rx.clear();
  fakeUart.sent.clear();
  fakeUart.initCalls = fakeUart.getCalls = fakeUart.sendCalls = 0;
  console.clear();
  std::memset(rxBuffer, 0, sizeof rxBuffer);
  std::memset(txBuffer, 0, sizeof txBuffer);
  idxRxBuffer = 0;
  stt_setX(kX);
  stt_setY(kY);
  stt_setZ(kZ);
  stt_setCurrentLine(kLine);
  com_init();
  model = ReceiverModel();
}

void step(uint8_t c) {
  bool realMode = _mode == REAL_MODE;
  if (realMode) {
    fakeUart.rx.push_back(c);
  } else if (xQueueSend(qCommDev, &c, 0) != pdTRUE) {
    fail("character queue full");
  }
  console.clear();
  fakeUart.sent.clear();

  com_executeCommunication();

  // One character per step, and the frame handled within the step.
  if (realMode ? !fakeUart.rx.empty() : uxQueueMessagesWaiting(qCommDev) != 0) {
    fail("the step did not take exactly one character");
  }
  if (_state != HUNTING_FOR_START_OF_MESSAGE &&
      _state != HUNTING_FOR_END_OF_MESSAGE) {
    fail("receiver left in a state other than hunting");
  }
  if (idxRxBuffer < 0 || idxRxBuffer > MAX_RX_SIZE - 1) {
    fail("receive index outside the buffer");
  }

  bool complete = model.take(c);
  if ((_state == HUNTING_FOR_END_OF_MESSAGE) != model.inFrame ||
      idxRxBuffer != model.index) {
    fail("receiver disagrees with the model of the receiver");
  }
  if (complete && std::memcmp(rxBuffer, model.frame,
                              static_cast<size_t>(model.index) + 1) != 0) {
    fail("received frame differs from the characters sent");
  }

  std::string reply;
  if (realMode) {
    if (!console.empty()) {
      fail("console output through vPrintString in real mode", console);
    }
    reply = fakeUart.sent;
  } else {
    if (!fakeUart.sent.empty()) {
      fail("UART0 output in development mode", fakeUart.sent);
    }
    if (!console.empty()) {
      if (console.back() != '\r') {
        fail("development reply not followed by CR", console);
      }
      reply = console.substr(0, console.size() - 1);
    }
  }
  if (!reply.empty()) {
    checkWellFormed(reply);
  }

  int startsExpected = 0;
  std::string expected;
  if (complete) {
    expected = expectedReply(realMode, &startsExpected);
  }
  if (reply != expected) {
    fail(
        expected.empty() ? "reply where none is due" : "wrong or missing reply",
        reply);
  }

  bool onlyStart = true;
  int commands = drainCommands(&onlyStart);
  if (!onlyStart) {
    fail("command other than CMD_START queued");
  }
  if (commands != startsExpected) {
    fail("start commands queued do not match the writes of the start register");
  }
}

}  // namespace

extern "C" {

// The console as the link reaches it for replies in development mode.
void vPrintString(const char* pcString) { console += pcString; }

int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Buffers that later runs reuse are allocated here, so that an input's
  // run frees what it allocates and libFuzzer's leak check stays quiet.
  static char buffer[1 << 16];
  bool trace = std::getenv("VELTOR_FUZZ_TRACE") != nullptr;
  if (!trace && std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::perror("/dev/null");
    std::abort();
  }
  std::setvbuf(stdout, buffer, trace ? _IOLBF : _IOFBF, sizeof buffer);
  console.reserve(256);
  fakeUart.sent.reserve(256);
  // The queues as main creates them.
  qControlCommands = xQueueCreate(CONTROL_Q_SIZE, sizeof(trj_Data));
  qCommDev = xQueueCreate(DEV_Q_SIZE, 1);
  if (qControlCommands == nullptr || qCommDev == nullptr) {
    std::fprintf(stderr, "queues not created\n");
    std::abort();
  }
  return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  resetLink();
  for (size_t i = 0; i < size; i++) {
    step(data[i]);
  }
  return 0;
}
}
