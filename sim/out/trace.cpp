// The trace file (Chrome trace-event JSON).
#include "sim/out/trace.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/host/cpu.h"
#include "sim/out/rewind.h"
#include "sim/out/timeline.h"

namespace sim::trace {
namespace {

// Track ids share one number space: the console is 1, task 3 is 103 and exception 15 is 1015, so
// task numbers must stay below 900 to keep clear of the exceptions.
constexpr int kTaskTrack = 100;        // + task number
constexpr int kExceptionTrack = 1000;  // + exception number
constexpr std::size_t kMaxLine = 200;  // console line characters kept

// Virtual picoseconds as the format's microseconds.
void stamp(char* out, std::size_t n, Time t) {
  // Integer quotient and remainder keep each picosecond, which a double would lose on long runs.
  // The zero padding matters: 1,000,042 ps must read 1.000042, not 1.42.
  std::snprintf(out, n, "%llu.%06llu",
                static_cast<unsigned long long>(t / kPicosPerMicro),
                static_cast<unsigned long long>(t % kPicosPerMicro));
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Turns timeline callbacks and console bytes into JSON events. A slice needs its duration, so
// running tasks and active handlers are held in memory and written only when they end; counters
// and console lines are written at once.
class Writer : public timeline::Listener {
 public:
  std::FILE* file = nullptr;
  std::string path;
  std::size_t events = 0;  // timeline events written
  std::size_t lines = 0;   // console lines written
  bool full = false;
  bool anyWritten = false;
  std::vector<bool> namedTracks;
  Time taskSince = 0;
  // -1 means no slice is open; 0 cannot serve, being the start-up code's number.
  int task = -1;
  struct Open {
    int e;
    Time since;
    Time latency;
  };
  // Handlers entered and not yet returned from, the innermost last.
  std::vector<Open> open;
  std::string line;

  // The comma goes before each event except the first, so the list never ends in one, which JSON
  // forbids, and can be closed after any event.
  void emit(const std::string& event) {
    std::fputs(anyWritten ? ",\n" : "\n", file);
    std::fputs(event.c_str(), file);
    anyWritten = true;
  }

  // Room for one more timeline event; the first refusal says so in the
  // trace itself.
  bool room(Time t) {
    // Track names, the notice below and console lines bypass this count, so the file can hold
    // somewhat more than kMaxEvents entries besides the console's.
    if (full) return false;
    if (events < kMaxEvents) {
      ++events;
      return true;
    }
    full = true;
    char ts[32];
    stamp(ts, sizeof ts, t);
    emit(std::string("{\"name\":\"trace full: later tasks, exceptions and "
                     "counters left out\",\"ph\":\"i\",\"s\":\"g\",\"pid\":1,"
                     "\"tid\":1,\"ts\":") +
         ts + "}");
    return false;
  }

  // Names a track just before its first slice, so only tracks that are used appear. The vector
  // grows to the highest id seen and remembers which are done.
  void nameTrack(int tid, const std::string& name, int order) {
    if (namedTracks.size() <= static_cast<std::size_t>(tid)) {
      namedTracks.resize(static_cast<std::size_t>(tid) + 1, false);
    }
    if (namedTracks[static_cast<std::size_t>(tid)]) return;
    namedTracks[static_cast<std::size_t>(tid)] = true;
    emit("{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":" +
         std::to_string(tid) + ",\"args\":{\"name\":" + jsonString(name) +
         "}}");
    emit("{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":1,\"tid\":" +
         std::to_string(tid) +
         ",\"args\":{\"sort_index\":" + std::to_string(order) + "}}");
  }

  // `args` is pasted in as raw JSON: either empty or starting with its own comma. `from` must not
  // be later than `to`, since the duration is printed unsigned.
  void slice(int tid, const std::string& name, Time from, Time to,
             const std::string& args) {
    char ts[32];
    char dur[32];
    stamp(ts, sizeof ts, from);
    stamp(dur, sizeof dur, to - from);
    emit("{\"name\":" + jsonString(name) +
         ",\"ph\":\"X\",\"pid\":1,\"tid\":" + std::to_string(tid) +
         ",\"ts\":" + ts + ",\"dur\":" + dur + args + "}");
  }

  void closeTask(Time t) {
    if (task < 0) return;
    if (room(t)) {
      const std::string& name =
          timeline::tasks()[static_cast<std::size_t>(task)].name;
      nameTrack(kTaskTrack + task, "task " + name, task);
      slice(kTaskTrack + task, name, taskSince, t, "");
    }
    // Cleared even when there was no room, so that the slice is not closed a second time.
    task = -1;
  }

  // `key` is not escaped, unlike `name`, and so must be plain text.
  void counter(Time t, const std::string& name, const char* key,
               std::uint64_t value) {
    if (!room(t)) return;
    char ts[32];
    stamp(ts, sizeof ts, t);
    emit("{\"name\":" + jsonString(name) + ",\"ph\":\"C\",\"pid\":1,\"ts\":" +
         ts + ",\"args\":{\"" + key + "\":" + std::to_string(value) + "}}");
  }

  void taskSwitched(Time t, int next) override {
    closeTask(t);
    task = next;
    taskSince = t;
  }
  void exceptionEntered(Time t, int e, Time latency) override {
    open.push_back({e, t, latency});
  }
  void exceptionReturned(Time t, int e) override {
    // A return that does not match the innermost entry is ignored, such as one from a handler
    // entered before restart() emptied the stack.
    if (open.empty() || open.back().e != e) return;
    const Open o = open.back();
    // Popped before room() can refuse: finished() loops until the stack is empty and would not end
    // on a full trace otherwise.
    open.pop_back();
    if (!room(t)) return;
    const std::string name = timeline::exceptionName(e);
    nameTrack(kExceptionTrack + e,
              "exception " + std::to_string(e) + " " + name,
              kExceptionTrack + e);
    char latency[32];
    stamp(latency, sizeof latency, o.latency);
    slice(kExceptionTrack + e, name, o.since, t,
          std::string(",\"args\":{\"latency_us\":") + latency + "}");
  }
  void queueLevel(Time t, int queue, std::uint32_t n) override {
    counter(t, timeline::queueName(queue), "level", n);
  }
  void heapFree(Time t, std::uint64_t bytes) override {
    counter(t, "kernel heap free", "bytes", bytes);
  }
  // Closes the handlers from the innermost out, then the task. This has to happen before finish(),
  // because emit() needs the file open.
  void finished(Time t) override {
    while (!open.empty()) exceptionReturned(t, open.back().e);
    closeTask(t);
  }

  // Output may arrive in pieces, so a line is gathered across calls until its newline. Characters
  // past kMaxLine are dropped, not wrapped.
  void console(const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (data[i] == '\n') {
        endLine();
      } else if (data[i] != '\r' && line.size() < kMaxLine) {
        line += data[i];
      }
    }
  }
  void endLine() {
    // The console observer stays registered after finish(), hence the null check. Lines have their
    // own limit, so a full timeline does not silence them.
    if (file != nullptr && lines < kMaxEvents) {
      ++lines;
      char ts[32];
      stamp(ts, sizeof ts, now());
      emit("{\"name\":" + jsonString(line) +
           ",\"cat\":\"console\",\"ph\":\"i\",\"s\":\"g\",\"pid\":1,"
           "\"tid\":1,\"ts\":" +
           ts + "}");
    }
    line.clear();
  }
};

// Never deleted, so the pointer handed to the timeline stays valid until the process exits.
Writer& writer() {
  static Writer* instance = new Writer;
  return *instance;
}

}  // namespace

namespace {

void writeStart(Writer& w) {
  std::fputs("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[", w.file);
  w.emit(
      "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"args\":{\"name\":"
      "\"lpc1768 (virtual time)\"}}");
  w.emit(
      "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,\"args\":{"
      "\"name\":\"console\"}}");
}

}  // namespace

bool open(const std::string& path, std::string* error) {
  Writer& w = writer();
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    if (error != nullptr) *error = std::strerror(errno);
    return false;
  }
  // The buffer has to be set before the first write to the stream.
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  w.file = f;
  w.path = path;
  writeStart(w);
  timeline::addListener(&w);
  addConsoleObserver(
      [](const char* data, std::size_t n) { writer().console(data, n); });
  return true;
}

bool restart(std::string* error) {
  Writer& w = writer();
  if (w.file == nullptr) return true;
  if (!rewindForRewrite(w.file)) {
    *error = "cannot write " + w.path +
             " again from its start: " + std::strerror(errno);
    return false;
  }
  // A fresh Writer resets counts, named tracks, open slices and the partial line together. It is
  // assigned into the same object, so the listener and observer stay attached and must not be
  // added again.
  Writer fresh;
  fresh.file = w.file;
  fresh.path = w.path;
  w = fresh;
  writeStart(w);
  return true;
}

std::string finish(Time end) {
  Writer& w = writer();
  if (w.file == nullptr) return "";
  // A last line without a newline is still written.
  if (!w.line.empty()) w.endLine();
  std::fputs("\n]}\n", w.file);
  const bool failed = std::ferror(w.file) != 0;
  const int flushed = std::fflush(w.file);
  // Saved at once, since fclose() may overwrite errno. ferror() covers writes that failed earlier
  // in the run, for which no reason is kept.
  const int flushErrno = errno;
  const int closed = std::fclose(w.file);
  w.file = nullptr;
  (void)end;
  if (failed || flushed != 0 || closed != 0) {
    std::string error = "cannot write " + w.path;
    if (flushed != 0) error += std::string(": ") + std::strerror(flushErrno);
    return error;
  }
  return "";
}

}  // namespace sim::trace
