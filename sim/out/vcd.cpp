// Value Change Dump of the board's signals.
#include "sim/out/vcd.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "sim/host/cpu.h"
#include "sim/models/gpio.h"
#include "sim/models/pwm.h"
#include "sim/models/uart.h"
#include "sim/out/rewind.h"
#include "sim/out/timeline.h"
#include "sim/run/firmware_view.h"
#include "sim/run/run.h"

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
    {nullptr, "task", '.', Kind::Integer},
    {nullptr, "exception", '/', Kind::Integer},
    {nullptr, "qControlCommands", '0', Kind::Integer},
    {nullptr, "qCommPIC", '1', Kind::Integer},
    {nullptr, "qCommDev", '2', Kind::Integer},
    {nullptr, "UART0Queue", '3', Kind::Integer},
    {nullptr, "UART1Queue", '4', Kind::Integer},
};
constexpr std::size_t kVarCount = sizeof kVars / sizeof kVars[0];
constexpr std::size_t kCurrentLine = 9;
constexpr std::size_t kSetpoint = 10;  // X, Y, Z follow each other
constexpr std::size_t kTask = 13;
constexpr std::size_t kException = 14;
constexpr std::size_t kQueue = 15;  // the timeline's queues in its order
static_assert(kQueue + timeline::kQueues == kVarCount, "one var a queue");
// A paced run's dump is written out at least this often (wall time), so
// that a viewer that reloads it follows the run.
constexpr std::int64_t kFlushEveryNs = 250'000'000;

struct Writer {
  std::FILE* file = nullptr;
  std::string path;
  std::string error;  // the first write error, empty while all is well
  bool started = false;
  bool observing = false;
  Time stamp = 0;  // the last time stamp written, in ns
  std::uint32_t values[kVarCount] = {};
  std::int64_t flushedAt = 0;  // wall clock, ns
  std::size_t tasksNamed = 0;  // tasks in the translate file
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

std::int64_t wallNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void flushPaced() {
  Writer& w = writer();
  const std::int64_t t = wallNs();
  if (t - w.flushedAt < kFlushEveryNs) return;
  w.flushedAt = t;
  std::fflush(w.file);
}

// The translate files beside the dump, for GTKWave's Translate Filter File
// (decimal data format): task and exception numbers to names.
std::string tasksPath() { return writer().path + ".tasks"; }
std::string exceptionsPath() { return writer().path + ".exceptions"; }

void writeTaskNames() {
  Writer& w = writer();
  const auto& tasks = timeline::tasks();
  if (tasks.size() == w.tasksNamed) return;
  w.tasksNamed = tasks.size();
  std::ofstream f(tasksPath(), std::ios::trunc);
  f << "# task numbers of " << w.path << " (GTKWave translate filter)\n";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    f << i << ' ' << tasks[i].name << '\n';
  }
}

void writeExceptionNames() {
  std::ofstream f(exceptionsPath(), std::ios::trunc);
  f << "# exception numbers of " << writer().path
    << " (GTKWave translate filter)\n";
  for (int e = 0; e < 16 + 35; ++e) {
    f << e << ' ' << timeline::exceptionName(e) << '\n';
  }
}

// The timeline's signals: the running task, the active exception, the
// queues' levels.
class TimelineSignals : public timeline::Listener {
 public:
  void taskSwitched(Time t, int task) override {
    writeTaskNames();
    change(t, kTask, static_cast<std::uint32_t>(task));
  }
  void exceptionEntered(Time t, int e, Time) override {
    change(t, kException, static_cast<std::uint32_t>(e));
  }
  void exceptionReturned(Time t, int) override {
    change(t, kException,
           static_cast<std::uint32_t>(timeline::activeException()));
  }
  void queueLevel(Time t, int queue, std::uint32_t n) override {
    change(t, kQueue + static_cast<std::size_t>(queue), n);
  }
};

void sampleCurrentLine() {
  sampleFirmware(now());
  Writer& w = writer();
  if (w.file != nullptr && std::ferror(w.file) != 0) {
    // The dump can no longer be written (disk full, I/O error): the run
    // ends rather than go on with its waveforms lost.
    if (w.error.empty()) w.error = "write error on " + w.path;
    requestStop(1);
    return;
  }
  if (run::realTime()) flushPaced();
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
  // Task 0 (start-up), thread mode, every queue empty: what the timeline
  // starts from.
  // Setpoints: 0.0 (all bits clear) until the first one is handed on.
  w.stamp = now() / kPicosPerNano;
  std::fprintf(w.file, "#%llu\n$dumpvars\n",
               static_cast<unsigned long long>(w.stamp));
  for (std::size_t i = 0; i < kVarCount; ++i) writeValue(i, w.values[i]);
  std::fputs("$end\n", w.file);
  w.started = true;
  w.tasksNamed = 0;
  writeExceptionNames();
  if (!w.observing) {
    w.observing = true;
    addSignalObserver(onSignal);
    static TimelineSignals* signals = new TimelineSignals;
    timeline::addListener(signals);
  }
  std::fflush(w.file);
  w.flushedAt = wallNs();
  schedule(now() + kLineSamplePeriod, sampleCurrentLine);
}

void restartVcd() {
  Writer& w = writer();
  if (w.file == nullptr || !w.started) return;
  if (!rewindForRewrite(w.file)) {
    if (w.error.empty()) {
      w.error = "cannot write " + w.path +
                " again from its start after a reset: " + std::strerror(errno);
    }
    requestStop(1);
    return;
  }
  w.started = false;
  w.stamp = 0;
  for (std::uint32_t& v : w.values) v = 0;
  startVcd();
}

void finishVcd(Time end) {
  Writer& w = writer();
  if (w.file == nullptr) return;
  if (w.started) {
    // The last values, and the end of the run as the last time stamp so
    // that a viewer shows the whole run.
    sampleFirmware(end);
    writeTaskNames();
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
