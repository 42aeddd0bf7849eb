// Run statistics from the timeline.
#include "sim/out/stats.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <vector>

#include "sim/out/timeline.h"

namespace sim::stats {
namespace {

// Indexed like timeline::tasks(), where entry 0 is the start-up code; `time` leaves out handler
// time.
struct TaskFigures {
  Time time = 0;
  std::uint64_t switchedIn = 0;
};

// An entry appears when the exception is entered but is counted on return, so `count` can be 0
// while `shortest` still holds its start value, the largest Time; the reports skip such entries.
struct ExceptionFigures {
  std::uint64_t count = 0;
  Time shortest = ~Time(0);
  Time longest = 0;
  Time total = 0;
  Time longestLatency = 0;
};

// Each event closes the interval that the previous one opened, so the totals are complete only
// once finished() has closed what is still open at the end of the run.
class Counter : public timeline::Listener {
 public:
  std::vector<TaskFigures> tasks;
  std::map<int, ExceptionFigures> exceptions;
  struct Open {
    int e;
    Time since;
  };
  // Handlers entered and not yet returned, innermost last.
  std::vector<Open> open;
  int task = -1;
  Time taskSince = 0;
  // Time with at least one handler open, measured from the outermost entry, so nested handlers are
  // not added twice.
  Time handlerTotal = 0;
  Time handlerTotalAtSwitch = 0;
  Time handlerSince = 0;
  bool isMasked = false;
  Time maskedSince = 0;
  Time longestMasked = 0;
  bool maskedByTasks = false;  // raised after the scheduler started
  Time longestMaskedByTasks = 0;
  std::uint64_t lowestHeap = ~std::uint64_t(0);
  long mainStack = -1;
  std::string cpu = "host";
  Time endedAt = 0;

  // Grows the table on demand. `t` must not be negative, and a later call may move the entries, so
  // don't keep the reference.
  TaskFigures& of(int t) {
    if (tasks.size() <= static_cast<std::size_t>(t)) {
      tasks.resize(static_cast<std::size_t>(t) + 1);
    }
    return tasks[static_cast<std::size_t>(t)];
  }

  // Handler time up to `t`, the one running now included.
  Time handlersUntil(Time t) const {
    return handlerTotal + (open.empty() ? 0 : t - handlerSince);
  }

  // Charges the running task with the time since its switch, less the handler time in that span:
  // switched in at 100, closed at 200 with 30 in handlers gives 70.
  void closeTask(Time t) {
    if (task < 0) return;
    const Time handlers = handlersUntil(t) - handlerTotalAtSwitch;
    const Time span = t - taskSince;
    of(task).time += span > handlers ? span - handlers : 0;
  }

  void taskSwitched(Time t, int next) override {
    // The old task must be closed before the three fields below change, since closeTask reads
    // them. With a handler open from 90 to 110 and a switch at 100, the old task loses 10 and the
    // new one the other 10.
    closeTask(t);
    task = next;
    taskSince = t;
    handlerTotalAtSwitch = handlersUntil(t);
    ++of(next).switchedIn;
  }
  void exceptionEntered(Time t, int e, Time latency) override {
    if (open.empty()) handlerSince = t;
    open.push_back({e, t});
    ExceptionFigures& f = exceptions[e];
    f.longestLatency = std::max(f.longestLatency, latency);
  }
  void exceptionReturned(Time t, int e) override {
    // A return that does not match the innermost open handler is ignored, which keeps the nesting
    // intact.
    if (open.empty() || open.back().e != e) return;
    const Time d = t - open.back().since;
    open.pop_back();
    // With a handler from 10 to 50 and another inside it from 20 to 30, their own durations are 40
    // and 10, but this total grows by 40.
    if (open.empty()) handlerTotal += t - handlerSince;
    ExceptionFigures& f = exceptions[e];
    ++f.count;
    f.shortest = std::min(f.shortest, d);
    f.longest = std::max(f.longest, d);
    f.total += d;
  }
  void heapFree(Time, std::uint64_t bytes) override {
    lowestHeap = std::min(lowestHeap, bytes);
  }
  void masked(Time t, bool on) override {
    if (on) {
      maskedSince = t;
      // Decided when masking begins and kept until it ends, even if the task changes meanwhile;
      // task 0 is the start-up code and does not count.
      maskedByTasks = task > 0;
    } else if (isMasked) {
      longestMasked = std::max(longestMasked, t - maskedSince);
      if (maskedByTasks) {
        longestMaskedByTasks = std::max(longestMaskedByTasks, t - maskedSince);
      }
    }
    isMasked = on;
  }
  void finished(Time t) override {
    endedAt = t;
    while (!open.empty()) exceptionReturned(t, open.back().e);
    // The open handlers are closed first, so handlerTotal is final here; then -1 keeps the task
    // from being charged again.
    closeTask(t);
    task = -1;
    if (isMasked) masked(t, false);
    std::uint64_t free = 0;
    std::uint64_t lowest = 0;
    const auto& heap = timeline::target().heap;
    // The heap's own minimum also catches dips between the moments when the timeline samples the
    // free figure.
    if (heap && heap(&free, &lowest)) lowestHeap = std::min(lowestHeap, lowest);
  }
};

// Never destroyed, because the timeline keeps a pointer to it as a listener.
Counter& counter() {
  static Counter* instance = new Counter;
  return *instance;
}

double micros(Time t) { return static_cast<double>(t) / kPicosPerMicro; }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Longer results are cut to 511 characters, so the reports are built up from short pieces.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Quotes and backslashes are escaped and control characters become '?', so a"b is written as
// "a\"b".
std::string jsonName(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
  }
  return out + "\"";
}

}  // namespace

// Call once: each call adds the same listener again, and every event would then be counted twice.
void enable() { timeline::addListener(&counter()); }

void restart() {
  Counter& c = counter();
  const std::string cpu = c.cpu;
  // Assigned in place, so the pointer the timeline holds stays valid; the CPU's name survives the
  // reset.
  c = Counter();
  c.cpu = cpu;
}

void setMainStackDepth(long bytes) { counter().mainStack = bytes; }
void setCpuName(const std::string& name) { counter().cpu = name; }

std::string text(Time end) {
  const Counter& c = counter();
  // A run of length 0 counts as 1, to avoid dividing by zero.
  const double run = static_cast<double>(end > 0 ? end : 1);
  std::string out =
      format("run statistics (%s CPU, %.6f s of virtual time; times %s)\n",
             c.cpu.c_str(), static_cast<double>(end) / kPicosPerSecond,
             c.cpu == "host" ? "from the cost model"
                             : "exact instruction counts at the core clock");
  out += format("  %-13s %8s %12s %18s\n", "task", "CPU %", "switched in",
                "stack never used");
  const auto& tasks = timeline::tasks();
  Time handlers = c.handlerTotal;
  // Both sizes bound the loop, as the two tables grow separately.
  for (std::size_t i = 0; i < tasks.size() && i < c.tasks.size(); ++i) {
    const long left = timeline::stackWordsNeverUsed(static_cast<int>(i));
    out += format("  %-13s %8.3f %12llu %18s\n", tasks[i].name.c_str(),
                  100.0 * static_cast<double>(c.tasks[i].time) / run,
                  static_cast<unsigned long long>(c.tasks[i].switchedIn),
                  left < 0 ? "-" : format("%ld words", left).c_str());
  }
  out += format("  %-13s %8.3f\n", "(handlers)",
                100.0 * static_cast<double>(handlers) / run);
  out += format("  %-18s %10s %12s %12s %12s %14s\n", "exception", "count",
                "shortest us", "longest us", "mean us", "max latency us");
  for (const auto& [e, f] : c.exceptions) {
    // Also keeps the mean below from dividing by zero.
    if (f.count == 0) continue;
    out += format("  %3d %-14s %10llu %12.3f %12.3f %12.3f %14.3f\n", e,
                  timeline::exceptionName(e).c_str(),
                  static_cast<unsigned long long>(f.count), micros(f.shortest),
                  micros(f.longest),
                  micros(f.total) / static_cast<double>(f.count),
                  micros(f.longestLatency));
  }
  out += c.mainStack < 0
             ? std::string("  deepest main stack: not measured on this CPU\n")
             : format("  deepest main stack: %ld bytes\n", c.mainStack);
  out += c.lowestHeap == ~std::uint64_t(0)
             ? std::string("  kernel heap lowest free: unknown\n")
             : format("  kernel heap lowest free: %llu bytes\n",
                      static_cast<unsigned long long>(c.lowestHeap));
  out += format(
      "  longest time interrupts masked: %.3f us (%.3f us since the "
      "scheduler started)\n",
      micros(c.longestMasked), micros(c.longestMaskedByTasks));
  return out;
}

// Times stay whole picoseconds, without the rounding of the text report. An unmeasured main stack
// or heap is null, but an unmeasured task stack is -1.
std::string json(Time end) {
  const Counter& c = counter();
  std::string out = "{\n";
  out += "  \"cpu\": " + jsonName(c.cpu) + ",\n";
  out += format("  \"run_ps\": %llu,\n", static_cast<unsigned long long>(end));
  out += "  \"tasks\": [";
  const auto& tasks = timeline::tasks();
  for (std::size_t i = 0; i < tasks.size() && i < c.tasks.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += "    {\"name\": " + jsonName(tasks[i].name) +
           format(
               ", \"time_ps\": %llu, \"switched_in\": %llu, "
               "\"stack_words_never_used\": %ld}",
               static_cast<unsigned long long>(c.tasks[i].time),
               static_cast<unsigned long long>(c.tasks[i].switchedIn),
               timeline::stackWordsNeverUsed(static_cast<int>(i)));
  }
  out += "\n  ],\n";
  out += format("  \"handlers_ps\": %llu,\n",
                static_cast<unsigned long long>(c.handlerTotal));
  out += "  \"exceptions\": [";
  // Skipped entries mean that the position in the map cannot tell whether a comma is due.
  bool first = true;
  for (const auto& [e, f] : c.exceptions) {
    if (f.count == 0) continue;
    out += first ? "\n" : ",\n";
    first = false;
    out += format(
        "    {\"number\": %d, \"name\": %s, \"count\": %llu, "
        "\"shortest_ps\": %llu, \"longest_ps\": %llu, \"total_ps\": %llu, "
        "\"longest_latency_ps\": %llu}",
        e, jsonName(timeline::exceptionName(e)).c_str(),
        static_cast<unsigned long long>(f.count),
        static_cast<unsigned long long>(f.shortest),
        static_cast<unsigned long long>(f.longest),
        static_cast<unsigned long long>(f.total),
        static_cast<unsigned long long>(f.longestLatency));
  }
  out += "\n  ],\n";
  out += c.mainStack < 0
             ? std::string("  \"main_stack_bytes\": null,\n")
             : format("  \"main_stack_bytes\": %ld,\n", c.mainStack);
  out += c.lowestHeap == ~std::uint64_t(0)
             ? std::string("  \"heap_lowest_free\": null,\n")
             : format("  \"heap_lowest_free\": %llu,\n",
                      static_cast<unsigned long long>(c.lowestHeap));
  out += format("  \"longest_masked_ps\": %llu,\n",
                static_cast<unsigned long long>(c.longestMasked));
  out += format("  \"longest_masked_since_start_ps\": %llu\n}\n",
                static_cast<unsigned long long>(c.longestMaskedByTasks));
  return out;
}

}  // namespace sim::stats
