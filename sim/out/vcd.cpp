// Value Change Dump of the board's signals.
#include "sim/out/vcd.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "sim/host/cpu.h"
#include "sim/models/gpio.h"
#include "sim/models/pwm.h"
#include "sim/models/uart.h"
#include "sim/run/firmware_view.h"

namespace sim {
namespace {

constexpr Time kPicosPerNano = 1000;
constexpr Time kLineSamplePeriod = kPicosPerMilli;

enum class Kind {
  Wire,     // 1 bit
  Integer,  // 32-bit integer
  Real,     // a float, kept as its bits
};

struct Var {
  const char* signal;  // the simulator's signal name; null: sampled
  const char* name;    // the name in the dump
  char id;             // the dump's short identifier
  Kind kind;
};

constexpr Var kVars[] = {
    {"P0.22", "P0_22", '!', Kind::Wire},
    {"PWM1.1", "PWM1_1", '"', Kind::Wire},
    {"PWM1.2", "PWM1_2", '#', Kind::Wire},
    {"PWM1.3", "PWM1_3", '$', Kind::Wire},
    {"PWM1.4", "PWM1_4", '%', Kind::Wire},
    {"PWM1.5", "PWM1_5", '&', Kind::Wire},
    {"PWM1.6", "PWM1_6", '\'', Kind::Wire},
    {"UART0.TXD", "UART0_TXD", '(', Kind::Wire},
    {"UART0.RXD", "UART0_RXD", ')', Kind::Wire},
    {nullptr, "current_line", '*', Kind::Integer},
    {nullptr, "setpoint_x", '+', Kind::Real},
    {nullptr, "setpoint_y", ',', Kind::Real},
    {nullptr, "setpoint_z", '-', Kind::Real},
};
constexpr std::size_t kVarCount = sizeof kVars / sizeof kVars[0];
constexpr std::size_t kCurrentLine = 9;
constexpr std::size_t kSetpoint = 10;  // X, Y, Z follow each other

struct Writer {
  std::FILE* file = nullptr;
  std::string path;
  std::string error;  // the first write error, empty while all is well
  bool started = false;
  bool observing = false;
  Time stamp = 0;  // the last time stamp written, in ns
  std::uint32_t values[kVarCount] = {};
};

Writer& writer() {
  static Writer* instance = new Writer;
  return *instance;
}

void writeValue(std::size_t var, std::uint32_t value) {
  Writer& w = writer();
  if (kVars[var].kind == Kind::Real) {
    float f;
    std::memcpy(&f, &value, sizeof f);
    std::fprintf(w.file, "r%.9g %c\n", static_cast<double>(f), kVars[var].id);
  } else if (kVars[var].kind == Kind::Integer) {
    char bits[33];
    int n = 0;
    for (int b = 31; b >= 0; --b) {
      if (n == 0 && b > 0 && ((value >> b) & 1u) == 0) continue;
      bits[n++] = ((value >> b) & 1u) ? '1' : '0';
    }
    bits[n] = '\0';
    std::fprintf(w.file, "b%s %c\n", bits, kVars[var].id);
  } else {
    std::fprintf(w.file, "%c%c\n", value ? '1' : '0', kVars[var].id);
  }
}

// A value at virtual time `t`. Changes made by the firmware can be reported
// a little ahead of a model's event that runs after them, so time stamps
// never go back: such a change is written at the last stamp.
void change(Time t, std::size_t var, std::uint32_t value) {
  Writer& w = writer();
  if (!w.started || w.file == nullptr) return;
  if (kVars[var].kind == Kind::Wire) value = value != 0 ? 1u : 0u;
  if (value == w.values[var]) return;
  w.values[var] = value;
  const Time ns = t / kPicosPerNano;
  if (ns > w.stamp) {
    w.stamp = ns;
    std::fprintf(w.file, "#%llu\n", static_cast<unsigned long long>(ns));
  }
  writeValue(var, value);
}

void onSignal(Time t, const std::string& name, std::uint32_t value) {
  for (std::size_t i = 0; i < kVarCount; ++i) {
    if (kVars[i].signal != nullptr && name == kVars[i].signal) {
      change(t, i, value);
      return;
    }
  }
}

std::uint32_t currentLine() {
  std::int32_t line = 0;
  firmwareView().read("stt_line", 0, &line, sizeof line);
  return static_cast<std::uint32_t>(line);
}

// The firmware writes the current line when it likes; it is read from the
// outside once a millisecond and written when it has changed. The
// controller sends program line n to the PIC link and moves the current
// line to n + 1 in one step, so the setpoint last handed on is program line
// (current line - 1) once the line is past 0; before any start it stays 0.
void sampleFirmware(Time t) {
  const std::uint32_t line = currentLine();
  change(t, kCurrentLine, line);
  const auto signedLine = static_cast<std::int32_t>(line);
  if (signedLine < 1) return;
  std::uint32_t xyz[3];
  const std::size_t offset =
      static_cast<std::size_t>(signedLine - 1) * sizeof xyz;
  if (!firmwareView().read("ptj_program", offset, xyz, sizeof xyz)) return;
  for (std::size_t i = 0; i < 3; ++i) change(t, kSetpoint + i, xyz[i]);
}

void sampleCurrentLine() {
  sampleFirmware(now());
  Writer& w = writer();
  if (w.file != nullptr && std::ferror(w.file) != 0) {
    // The dump can no longer be written (disk full, I/O error): the run
    // ends rather than go on with its waveforms lost.
    if (w.error.empty()) w.error = "write error on " + w.path;
    requestStop();
    return;
  }
  schedule(now() + kLineSamplePeriod, sampleCurrentLine);
}

void writeHeader() {
  Writer& w = writer();
  std::fputs(
      "$version veltor simulator $end\n"
      "$comment virtual time of the simulated LPC1768 $end\n"
      "$timescale 1 ns $end\n"
      "$scope module lpc1768 $end\n",
      w.file);
  for (const Var& v : kVars) {
    const char* type = v.kind == Kind::Wire      ? "wire"
                       : v.kind == Kind::Integer ? "integer"
                                                 : "real";
    const int width = v.kind == Kind::Wire      ? 1
                      : v.kind == Kind::Integer ? 32
                                                : 64;
    std::fprintf(w.file, "$var %s %d %c %s $end\n", type, width, v.id, v.name);
  }
  std::fputs("$upscope $end\n$enddefinitions $end\n", w.file);
}

}  // namespace

bool openVcd(const std::string& path, std::string* error) {
  Writer& w = writer();
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    if (error != nullptr) *error = std::strerror(errno);
    return false;
  }
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  w.file = f;
  w.path = path;
  w.error.clear();
  return true;
}

void startVcd() {
  Writer& w = writer();
  if (w.file == nullptr || w.started) return;
  uart0().setLineSignals(true);
  writeHeader();
  w.values[0] = gpio0().level(Gpio0::kLedPin) ? 1u : 0u;
  for (unsigned n = 1; n <= 6; ++n) {
    w.values[n] = pwm1().outputLevel(n) ? 1u : 0u;
  }
  w.values[7] = 1;  // UART0 TXD idle
  w.values[8] = 1;  // UART0 RXD idle
  w.values[kCurrentLine] = currentLine();
  // Setpoints: 0.0 (all bits clear) until the first one is handed on.
  w.stamp = now() / kPicosPerNano;
  std::fprintf(w.file, "#%llu\n$dumpvars\n",
               static_cast<unsigned long long>(w.stamp));
  for (std::size_t i = 0; i < kVarCount; ++i) writeValue(i, w.values[i]);
  std::fputs("$end\n", w.file);
  w.started = true;
  if (!w.observing) {
    w.observing = true;
    addSignalObserver(onSignal);
  }
  schedule(now() + kLineSamplePeriod, sampleCurrentLine);
}

void finishVcd(Time end) {
  Writer& w = writer();
  if (w.file == nullptr) return;
  if (w.started) {
    // The last values, and the end of the run as the last time stamp so
    // that a viewer shows the whole run.
    sampleFirmware(end);
    const Time ns = end / kPicosPerNano;
    if (ns > w.stamp) {
      w.stamp = ns;
      std::fprintf(w.file, "#%llu\n", static_cast<unsigned long long>(ns));
    }
  }
  const bool failed = std::ferror(w.file) != 0;
  const int flushed = std::fflush(w.file);
  const int flushErrno = errno;
  const int closed = std::fclose(w.file);
  if (w.error.empty() && (failed || flushed != 0 || closed != 0)) {
    w.error = "cannot write " + w.path;
    if (flushed != 0) w.error += std::string(": ") + std::strerror(flushErrno);
  }
  w.file = nullptr;
  w.started = false;
}

std::string vcdError() { return writer().error; }

}  // namespace sim
