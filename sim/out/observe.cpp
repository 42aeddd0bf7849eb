// The timeline's outputs as the command line asks for them, and the
// emulated Cortex-M3 as a timeline target.
#include "sim/out/observe.h"

#include <cstdio>
#include <string>
#include <vector>

#include "sim/cm3/cm3.h"
#include "sim/out/coverage.h"
#include "sim/out/stats.h"
#include "sim/out/timeline.h"
#include "sim/out/trace.h"
#include "sim/run/run.h"

namespace sim::observe {
namespace {

constexpr std::uint32_t kFlashBytes = 512 * 1024;
constexpr std::uint32_t kStackFill = 0xa5a5a5a5u;
// The chip's two RAMs: what the timeline may read.
constexpr std::uint32_t kLocalRam = 0x10000000;
constexpr std::uint32_t kLocalRamBytes = 32 * 1024;
constexpr std::uint32_t kAhbRam = 0x2007C000;
constexpr std::uint32_t kAhbRamBytes = 32 * 1024;

struct State {
  Options options;
  bool timeline = false;
  bool image = false;
  // The main stack of the image: filled at power-on, looked at the end.
  std::uint32_t stackBottom = 0;
  std::uint32_t stackTop = 0;
  // Blocks that write PRIMASK or BASEPRI (MSR, CPS): 0 not looked at,
  // 1 no, 2 yes; one entry per halfword of flash.
  std::vector<std::uint8_t> masks;
  bool watchMasks = false;
  bool lastChangedMask = false;
  std::string restartError;  // a file that could not start again
};

State& state() {
  static State* instance = new State;
  return *instance;
}

bool inRam(std::uint64_t address, std::size_t n) {
  const auto inside = [&](std::uint32_t base, std::uint32_t bytes) {
    return address >= base && address + n <= std::uint64_t{base} + bytes;
  };
  return inside(kLocalRam, kLocalRamBytes) || inside(kAhbRam, kAhbRamBytes);
}

std::uint32_t imageWord(cm3::Cpu* cpu, std::uint32_t at) {
  std::uint32_t v = 0;
  if (at == 0 || !inRam(at, 4) ||
      !cpu->readMemory(at, reinterpret_cast<std::uint8_t*>(&v), 4)) {
    return 0;
  }
  return v;
}

// The CPU of the run, asked for each time: it is gone once the run is.
// `image` is that CPU at the start, for the addresses looked up once.
timeline::Target imageTarget(cm3::Cpu* image) {
  timeline::Target t;
  t.pointerBytes = 4;
  t.read = [](std::uint64_t address, void* out, std::size_t n) {
    cm3::Cpu* cpu = cm3::activeCpu();
    return cpu != nullptr && inRam(address, n) &&
           cpu->readMemory(static_cast<std::uint32_t>(address),
                           static_cast<std::uint8_t*>(out), n);
  };
  t.address = [](const char* symbol) -> std::uint64_t {
    cm3::Cpu* cpu = cm3::activeCpu();
    return cpu != nullptr ? cpu->symbolAddress(symbol) : 0;
  };
  // The kernel heap's figures are file-local globals of its module; their
  // addresses are looked up once.
  const std::uint32_t freeAt =
      image->symbolAddress("_ZN12_GLOBAL__N_119xFreeBytesRemainingE");
  const std::uint32_t lowestAt =
      image->symbolAddress("_ZN12_GLOBAL__N_116xMinimumEverFreeE");
  t.heap = [freeAt, lowestAt](std::uint64_t* free, std::uint64_t* lowest) {
    cm3::Cpu* active = cm3::activeCpu();
    if (active == nullptr || freeAt == 0) return false;
    *free = imageWord(active, freeAt);
    *lowest = imageWord(active, lowestAt);
    return true;
  };
  return t;
}

// Whether the block's instructions write PRIMASK, BASEPRI or FAULTMASK:
// MSR to SYSm 0x10..0x13, or CPS.
bool writesMask(const std::uint8_t* p, std::uint32_t size) {
  for (std::uint32_t off = 0; off + 1 < size;) {
    const std::uint32_t hw = p[off] | (p[off + 1] << 8);
    if ((hw >> 11) >= 0x1D) {
      if (off + 3 >= size) return false;
      const std::uint32_t hw2 = p[off + 2] | (p[off + 3] << 8);
      if ((hw & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800 &&
          (hw2 & 0xFC) == 0x10) {
        return true;
      }
      off += 4;
    } else {
      if ((hw & 0xFFE0) == 0xB660) return true;
      off += 2;
    }
  }
  return false;
}

bool blockWritesMask(std::uint32_t address, std::uint32_t size) {
  State& s = state();
  const bool cached = address < kFlashBytes;
  if (cached && s.masks[address >> 1] != 0) return s.masks[address >> 1] == 2;
  std::uint8_t bytes[256];
  if (size > sizeof bytes) size = sizeof bytes;
  cm3::Cpu* cpu = cm3::activeCpu();
  const bool writes = cpu != nullptr && cpu->readMemory(address, bytes, size) &&
                      writesMask(bytes, size);
  if (cached) s.masks[address >> 1] = writes ? 2 : 1;
  return writes;
}

void onBlock(std::uint32_t address, std::uint32_t size, Time t) {
  State& s = state();
  if (!s.options.coveragePath.empty()) coverage::countBlock(address, size);
  if (!s.watchMasks) return;
  if (s.lastChangedMask) {
    cm3::Cpu* cpu = cm3::activeCpu();
    if (cpu != nullptr) {
      const bool primask = (cpu->readRegister(19) & 1) != 0;
      const bool basepri = (cpu->readRegister(20) & 0xFF) != 0;
      timeline::mask(primask || basepri, t);
    }
  }
  s.lastChangedMask = blockWritesMask(address, size);
}

void onTurns(std::uint32_t head, std::uint64_t turns) {
  coverage::countTurns(head, turns);
}

// The deepest use of the image's main stack: the lowest word below its
// top that no longer holds the fill.
long mainStackDepth() {
  State& s = state();
  cm3::Cpu* cpu = cm3::activeCpu();
  if (cpu == nullptr || s.stackTop <= s.stackBottom) return -1;
  for (std::uint32_t a = s.stackBottom; a + 4 <= s.stackTop; a += 4) {
    std::uint32_t w = 0;
    if (!cpu->readMemory(a, reinterpret_cast<std::uint8_t*>(&w), 4) ||
        w != kStackFill) {
      return static_cast<long>(s.stackTop - a);
    }
  }
  return 0;
}

// At the end of the run, before the CPU is gone.
class EndOfRun : public timeline::Listener {
 public:
  void finished(Time) override {
    if (state().image) stats::setMainStackDepth(mainStackDepth());
  }
};

}  // namespace

bool open(const Options& options, std::string* error) {
  State& s = state();
  s.options = options;
  s.image = !options.imagePath.empty();
  if (!options.coveragePath.empty() && !s.image) {
    *error = "--coverage needs --image (the chip image's lines)";
    return false;
  }
  if (!options.tracePath.empty()) {
    std::string why;
    if (!trace::open(options.tracePath, &why)) {
      *error = "cannot create " + options.tracePath + ": " + why;
      return false;
    }
  }
  if (!options.statsJsonPath.empty()) {
    // Created now, so that a path that cannot be written is refused
    // before the run rather than after it.
    std::FILE* f = std::fopen(options.statsJsonPath.c_str(), "w");
    if (f == nullptr) {
      *error = "cannot create " + options.statsJsonPath;
      return false;
    }
    std::fclose(f);
  }
  if (!options.coveragePath.empty()) {
    std::FILE* f = std::fopen(options.coveragePath.c_str(), "w");
    if (f == nullptr) {
      *error = "cannot create " + options.coveragePath;
      return false;
    }
    std::fclose(f);
    coverage::enable();
  }
  const bool stats = options.stats || !options.statsJsonPath.empty();
  if (stats) {
    static EndOfRun* endOfRun = new EndOfRun;
    timeline::addListener(endOfRun);
    stats::enable();
  }
  s.timeline = options.vcd || stats || !options.tracePath.empty();
  return true;
}

void start() {
  State& s = state();
  cm3::Cpu* cpu = s.image ? cm3::activeCpu() : nullptr;
  const bool stats = s.options.stats || !s.options.statsJsonPath.empty();
  if (cpu != nullptr) {
    stats::setCpuName("emulated");
    if (stats) {
      // The main stack's room, below the stack top, filled as the kernel
      // fills a task's stack; nothing of the image reads it before use.
      s.stackBottom = cpu->symbolAddress("_ebss");
      s.stackTop = cpu->symbolAddress("_vStackTop");
      if (s.stackBottom != 0 && s.stackTop > s.stackBottom &&
          inRam(s.stackBottom, s.stackTop - s.stackBottom)) {
        const std::vector<std::uint32_t> fill((s.stackTop - s.stackBottom) / 4,
                                              kStackFill);
        cpu->writeMemory(s.stackBottom,
                         reinterpret_cast<const std::uint8_t*>(fill.data()),
                         fill.size() * 4);
      } else {
        s.stackTop = s.stackBottom = 0;
      }
      s.masks.assign(kFlashBytes / 2, 0);
      s.watchMasks = true;
    }
    if (s.watchMasks || !s.options.coveragePath.empty()) {
      timeline::blockHook = onBlock;
    }
    if (!s.options.coveragePath.empty()) timeline::turnsHook = onTurns;
    if (s.timeline) timeline::begin(imageTarget(cpu), now());
  } else if (s.timeline) {
    stats::setCpuName("host");
    timeline::begin(timeline::hostTarget(), now());
  }
}

void restart() {
  State& s = state();
  if (!s.options.tracePath.empty() && s.restartError.empty()) {
    if (!trace::restart(&s.restartError)) requestStop(1);
  }
  if (s.options.stats || !s.options.statsJsonPath.empty()) stats::restart();
  start();
}

std::string finish(Time end) {
  State& s = state();
  timeline::end(end);
  timeline::blockHook = nullptr;
  timeline::turnsHook = nullptr;
  std::string error = s.restartError;
  const auto keep = [&error](const std::string& e) {
    if (error.empty()) error = e;
  };
  if (!s.options.tracePath.empty()) keep(trace::finish(end));
  const bool stats = s.options.stats || !s.options.statsJsonPath.empty();
  if (stats) {
    if (s.options.stats) std::fputs(stats::text(end).c_str(), stderr);
    if (!s.options.statsJsonPath.empty()) {
      std::FILE* f = std::fopen(s.options.statsJsonPath.c_str(), "w");
      const std::string json = stats::json(end);
      bool written = f != nullptr && std::fputs(json.c_str(), f) >= 0;
      if (f != nullptr && std::fclose(f) != 0) written = false;
      if (!written) keep("cannot write " + s.options.statsJsonPath);
    }
  }
  if (!s.options.coveragePath.empty()) {
    std::string why;
    if (!coverage::write(s.options.imagePath, s.options.coveragePath, &why)) {
      keep(why);
    }
  }
  return error;
}

}  // namespace sim::observe
