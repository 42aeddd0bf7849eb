// Semihosting: the debugger console's requests (BKPT 0xAB).
#include "sim/cm3/cpu_impl.h"

namespace sim::cm3 {
namespace {

// Semihosting operations.
constexpr std::uint32_t kSysOpen = 0x01;
constexpr std::uint32_t kSysClose = 0x02;
constexpr std::uint32_t kSysWriteC = 0x03;
constexpr std::uint32_t kSysWrite0 = 0x04;
constexpr std::uint32_t kSysWrite = 0x05;
constexpr std::uint32_t kSysRead = 0x06;
constexpr std::uint32_t kSysIsTty = 0x09;
constexpr std::uint32_t kSysSeek = 0x0A;
constexpr std::uint32_t kSysFlen = 0x0C;
constexpr std::uint32_t kSysClock = 0x10;
constexpr std::uint32_t kSysTime = 0x11;
constexpr std::uint32_t kSysErrno = 0x13;
constexpr std::uint32_t kSysElapsed = 0x30;
constexpr std::uint32_t kSysTickFreq = 0x31;

constexpr int kEbadf = 9;
constexpr int kEspipe = 29;
constexpr int kEnoent = 2;

}  // namespace

// For most operations `arg` is the address of a block of words that word() reads from the image's
// memory; the two text operations take it as the address of the characters themselves. A result of
// ~0 means failure, and except for an unknown operation errno_ is set first, for kSysErrno to
// return later.
std::uint32_t CpuImpl::semihost(std::uint32_t op, std::uint32_t arg) {
  switch (op) {
    case kSysOpen: {
      char name[8] = {};
      const std::uint32_t len = word(arg + 8);
      if (len == 3 &&
          readMemory(word(arg), reinterpret_cast<std::uint8_t*>(name), 3) &&
          std::memcmp(name, ":tt", 3) == 0) {
        // Reading modes get handle 1, writing 2, appending 3.
        const std::uint32_t mode = word(arg + 4);
        // Mode 3 gives handle 1, mode 4 handle 2, mode 8 handle 3. A second open of the same kind
        // shares the handle, so one close ends both.
        const std::uint32_t handle = mode < 4 ? 1 : (mode < 8 ? 2 : 3);
        consoleOpen_[handle] = true;
        return handle;
      }
      errno_ = kEnoent;
      return ~0u;
    }
    case kSysClose: {
      const std::uint32_t handle = word(arg);
      // The range test must come first, as it guards the index. Closing a handle twice fails the
      // second time.
      if (handle > 0 && handle < 4 && consoleOpen_[handle]) {
        consoleOpen_[handle] = false;
        return 0;
      }
      errno_ = kEbadf;
      return ~0u;
    }
    case kSysWriteC: {
      char c = 0;
      if (readMemory(arg, reinterpret_cast<std::uint8_t*>(&c), 1)) {
        console(&c, 1);
      }
      return 0;
    }
    case kSysWrite0: {
      // At most 4 KB: a string longer than that is cut.
      std::uint32_t at = arg;
      std::string text;
      while (text.size() < 4096) {
        std::uint8_t c = 0;
        // An unreadable byte ends the string as a zero does; what was gathered before it is still
        // printed.
        if (!readMemory(at++, &c, 1) || c == 0) break;
        text.push_back(static_cast<char>(c));
      }
      console(text.data(), text.size());
      return 0;
    }
    case kSysWrite: {
      const std::uint32_t handle = word(arg);
      const std::uint32_t address = word(arg + 4);
      const std::uint32_t len = word(arg + 8);
      if (!isConsole(handle)) {
        errno_ = kEbadf;
        return ~0u;
      }
      const std::uint8_t* p = hostPointer(address, len);
      // The result counts the bytes not written: all of `len` here, 0 once the console has them.
      if (p == nullptr) return len;
      console(reinterpret_cast<const char*>(p), len);
      return 0;
    }
    case kSysRead: {
      const std::uint32_t len = word(arg + 8);
      return len;  // nothing to read: end of file
    }
    case kSysIsTty:
      return isConsole(word(arg)) ? 1 : 0;
    case kSysSeek:
      errno_ = kEspipe;
      return ~0u;
    case kSysFlen:
      if (isConsole(word(arg))) return 0;
      errno_ = kEbadf;
      return ~0u;
    case kSysClock:
      // Hundredths of a second of virtual time, rounded down: 1.239 s gives 123.
      return static_cast<std::uint32_t>(now() / (10 * kPicosPerMilli));
    case kSysTime:
      return static_cast<std::uint32_t>(now() / kPicosPerSecond);
    case kSysErrno:
      return static_cast<std::uint32_t>(errno_);
    case kSysElapsed: {
      // A tick is one counted instruction, including the loop turns skipTurns() adds without
      // running them. The low word is stored first.
      const std::uint64_t ticks = counters_.instructions;
      putWord(arg, static_cast<std::uint32_t>(ticks));
      putWord(arg + 4, static_cast<std::uint32_t>(ticks >> 32));
      return 0;
    }
    case kSysTickFreq:
      return hz_;
    default:
      return ~0u;
  }
}

}  // namespace sim::cm3
