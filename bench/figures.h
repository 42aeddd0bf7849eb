// What the benchmarks print of several runs of one scenario: the least, the
// middle and the most, of CPU time beside wall time, and the machine's load
// while they ran (the machine may be shared, and its speed varies from one
// minute to the next: no single run stands for the figure).
#ifndef VELTOR_BENCH_FIGURES_H
#define VELTOR_BENCH_FIGURES_H

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline double clockSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Several values of one figure.
struct Range {
  std::vector<double> values;

  void add(double v) { values.push_back(v); }
  bool empty() const { return values.empty(); }
  double min() const {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
  }
  double max() const {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  }
  // The middle value; of an even count, the mean of the two middle ones.
  double median() const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  // "median (min-max)" with `digits` after the point.
  std::string text(int digits) const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.*f (%.*f-%.*f)", digits, median(), digits,
                  min(), digits, max());
    return buf;
  }
};

// The wall and CPU seconds of the runs of one scenario, and what a figure
// per second is made of (virtual seconds, instructions).
struct Runs {
  Range wall, cpu;
  Range perWall, perCpu;

  void add(double wallSeconds, double cpuSeconds, double amount) {
    wall.add(wallSeconds);
    cpu.add(cpuSeconds);
    perWall.add(wallSeconds > 0 ? amount / wallSeconds : 0);
    perCpu.add(cpuSeconds > 0 ? amount / cpuSeconds : 0);
  }
};

// The machine's load averages over 1, 5 and 15 minutes and its CPUs.
inline std::string machineLoad() {
  std::string text = "unknown";
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    double one = 0;
    double five = 0;
    double fifteen = 0;
    if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) == 3) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", one, five, fifteen);
      text = buf;
    }
    std::fclose(f);
  }
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return "load average " + text + " (1, 5, 15 min) on " + std::to_string(cpus) +
         " CPUs";
}

}  // namespace bench

#endif
