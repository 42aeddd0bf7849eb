// PWM1 of the simulated LPC1768 (0x40018000): the timer counter with its
// prescaler, seven match registers with interrupt, reset and stop actions,
// the shadow match registers of PWM mode taken over through LER at the next
// match-0 event, and the six outputs PWM1.1 to PWM1.6 (single or double
// edge), reported as the signals "PWM1.1" to "PWM1.6". The interrupt line is
// IRQ 9.
//
// The counter is not stepped count by count: its value follows from virtual
// time, the PWM peripheral clock (PCLKSEL0 bits 13:12) and the prescaler
// whenever it is read or a register changes. Events are scheduled only for
// what must happen at a given time: a match whose interrupt is enabled and
// not yet flagged, a pending take-over of shadow values, and, while someone
// observes signals (or tracing is asked for), every output edge.
#ifndef VELTOR_SIM_MODELS_PWM_H
#define VELTOR_SIM_MODELS_PWM_H

#include <cstdint>

#include "sim/core/sim.h"

namespace sim {

class Pwm1 : public Device {
 public:
  enum : std::uint32_t {
    kIR = 0x00,
    kTCR = 0x04,
    kTC = 0x08,
    kPR = 0x0C,
    kPC = 0x10,
    kMCR = 0x14,
    kMR0 = 0x18,
    kMR1 = 0x1C,
    kMR2 = 0x20,
    kMR3 = 0x24,
    kCCR = 0x28,
    kCR0 = 0x2C,
    kCR1 = 0x30,
    kCR2 = 0x34,
    kCR3 = 0x38,
    kMR4 = 0x40,
    kMR5 = 0x44,
    kMR6 = 0x48,
    kPCR = 0x4C,
    kLER = 0x50,
    kCTCR = 0x70,
    kBlockSize = 0x74,
  };
  static constexpr int kIrq = 9;
  static constexpr unsigned kPclkIndex = 6;  // PCLKSEL0 bits 13:12
  static constexpr unsigned kPconpBit = 6;   // PCPWM1

  Pwm1();

  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  void reset();

  // The counter now (TC), without the side effects of a bus access.
  std::uint32_t counter();
  // The match value in effect for match register n (what the comparator
  // uses; in PWM mode it can differ from what MRn reads back).
  std::uint32_t activeMatch(unsigned n) const { return active_[n]; }
  // Level of output PWM1.n (n = 1..6) now.
  bool outputLevel(unsigned n);
  // Report every output edge as the signal "PWM1.<n>" (costs one event per
  // edge) even while no signal observer is attached; with observers the
  // edges are reported anyway.
  void setOutputTracing(bool on);
  // Whether the model holds a scheduled event (for checks of its cost).
  bool eventPending() const { return event_ != 0; }

  // The peripheral clock changed: re-time the counter.
  void clockChanged();

 private:
  static constexpr unsigned kMatches = 7;

  bool counting() const;
  bool powered();
  std::uint32_t readWord(std::uint32_t offset);
  void writeWord(std::uint32_t offset, std::uint32_t value);
  void materialize();
  void advance(std::uint64_t counts);
  bool hasReset(std::uint32_t value) const;
  bool hasStop(std::uint32_t value) const;
  bool nextSpecialAbove(std::uint32_t c, std::uint32_t* value, bool* reset,
                        bool* stop) const;
  bool countsUntil(std::uint32_t value, std::uint64_t* counts) const;
  bool levelAt(unsigned n, std::uint32_t tc) const;
  void reschedule();
  void onMatchEvent(std::uint32_t value);
  void updateIrq();
  bool tracing() const;
  void traceOutputs();

  // Registers.
  std::uint32_t ir_ = 0;
  std::uint32_t tcr_ = 0;
  std::uint32_t tc_ = 0;
  std::uint32_t pr_ = 0;
  std::uint32_t pc_ = 0;
  std::uint32_t mcr_ = 0;
  std::uint32_t shadow_[kMatches] = {};  // MRn as written (what reads return)
  std::uint32_t active_[kMatches] = {};  // MRn in effect
  std::uint32_t ccr_ = 0;
  std::uint32_t pcr_ = 0;
  std::uint32_t ler_ = 0;
  std::uint32_t ctcr_ = 0;

  // Timing: tc_/pc_ hold the counter at anchor_, a peripheral clock edge.
  Time anchor_ = 0;
  std::uint32_t pclkHz_ = 0;
  EventId event_ = 0;
  bool irqHigh_ = false;
  bool tracing_ = false;
  bool reported_[kMatches] = {};  // output levels last reported (1..6)
  bool warnedUnpowered_ = false;
};

// The installed model (installPwm1() creates it).
Pwm1& pwm1();
// Turns the edge-by-edge reporting of PWM1.1..6 on or off.
inline void tracePwm1Outputs(bool on) { pwm1().setOutputTracing(on); }

}  // namespace sim

#endif
