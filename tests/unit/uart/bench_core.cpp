// A minimal stand-in for the simulator core, enough to drive a peripheral
// model on its own: an ordered event queue in virtual time, recorded
// interrupt lines and signal changes, and a settable peripheral clock.
#include "bench_core.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "LPC17xx.h"

// The host register blocks the models are mapped onto.
LPC_UART_TypeDef sim_block_UART0{};
LPC_UART1_TypeDef sim_block_UART1{};
LPC_PINCON_TypeDef sim_block_PINCON{};

namespace bench {
namespace {

struct Key {
  sim::Time when;
  sim::EventId id;
  bool operator<(const Key& other) const {
    return when != other.when ? when < other.when : id < other.id;
  }
};

sim::Time g_now = 0;
sim::EventId g_nextId = 1;
std::map<Key, sim::Action> g_events;
std::map<sim::EventId, sim::Time> g_whenOf;
std::map<int, bool> g_irqLines;
std::vector<SignalChange> g_signals;
std::vector<std::string> g_log;
std::vector<std::function<void()>> g_resets;
std::uint32_t g_pclkHz = 18'000'000;

}  // namespace

void reset() {
  g_events.clear();
  g_whenOf.clear();
  g_irqLines.clear();
  g_signals.clear();
  g_log.clear();
  g_now = 0;
  for (auto& action : g_resets) action();
}

void setPclkHz(std::uint32_t hz) { g_pclkHz = hz; }

void runUntil(sim::Time when) {
  while (!g_events.empty() && g_events.begin()->first.when <= when) {
    auto it = g_events.begin();
    g_now = it->first.when;
    auto action = std::move(it->second);
    g_whenOf.erase(it->first.id);
    g_events.erase(it);
    action();
  }
  if (when > g_now) g_now = when;
}

bool irqLine(int irq) {
  auto it = g_irqLines.find(irq);
  return it != g_irqLines.end() && it->second;
}

const std::vector<SignalChange>& signals() { return g_signals; }
const std::vector<std::string>& logLines() { return g_log; }
std::size_t pendingEvents() { return g_events.size(); }

}  // namespace bench

namespace sim {

Time now() { return bench::g_now; }

EventId schedule(Time when, Action&& action) {
  const EventId id = bench::g_nextId++;
  if (when < bench::g_now) when = bench::g_now;
  bench::g_events.emplace(bench::Key{when, id}, std::move(action));
  bench::g_whenOf[id] = when;
  return id;
}

void cancel(EventId id) {
  auto it = bench::g_whenOf.find(id);
  if (it == bench::g_whenOf.end()) return;
  bench::g_events.erase(bench::Key{it->second, id});
  bench::g_whenOf.erase(it);
}

void setIrqLine(int irqNumber, bool high) {
  bench::g_irqLines[irqNumber] = high;
}
void pulseIrq(int) {}

void mapDevice(std::uint32_t, std::uint32_t, Device*, void*) {}
void onPowerOn(std::function<void()> resetAction) {
  bench::g_resets.push_back(std::move(resetAction));
}

std::uint32_t coreClockHz() { return 4 * bench::g_pclkHz; }
std::uint32_t peripheralClockHz(unsigned) { return bench::g_pclkHz; }

void signalChanged(const std::string& name, std::uint32_t value) {
  bench::g_signals.push_back({bench::g_now, name, value});
}

void logf(const char* fmt, ...) {
  char line[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  std::fprintf(stderr, "%s\n", line);
  bench::g_log.emplace_back(line);
}

}  // namespace sim
