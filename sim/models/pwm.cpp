#include "sim/models/pwm.h"

#include <cstddef>
#include <string>

#include "LPC17xx.h"
#include "sim/host/cpu.h"
#include "sim/models/models.h"
#include "sim/models/registers.h"
#include "sim/models/sysctl.h"

namespace sim {

namespace {
// The offsets this model decodes.
const DescribedRegisters kRegisters("PWM1");
}  // namespace

static_assert(offsetof(LPC_PWM_TypeDef, IR) == Pwm1::kIR);
static_assert(offsetof(LPC_PWM_TypeDef, TC) == Pwm1::kTC);
static_assert(offsetof(LPC_PWM_TypeDef, MCR) == Pwm1::kMCR);
static_assert(offsetof(LPC_PWM_TypeDef, MR0) == Pwm1::kMR0);
static_assert(offsetof(LPC_PWM_TypeDef, MR3) == Pwm1::kMR3);
static_assert(offsetof(LPC_PWM_TypeDef, CCR) == Pwm1::kCCR);
static_assert(offsetof(LPC_PWM_TypeDef, CR3) == Pwm1::kCR3);
static_assert(offsetof(LPC_PWM_TypeDef, MR4) == Pwm1::kMR4);
static_assert(offsetof(LPC_PWM_TypeDef, MR6) == Pwm1::kMR6);
static_assert(offsetof(LPC_PWM_TypeDef, PCR) == Pwm1::kPCR);
static_assert(offsetof(LPC_PWM_TypeDef, LER) == Pwm1::kLER);
static_assert(offsetof(LPC_PWM_TypeDef, CTCR) == Pwm1::kCTCR);

namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t kWrap = 1ULL << 32;  // counts of a full TC turn

constexpr std::uint32_t kTcrEnable = 0x01;
constexpr std::uint32_t kTcrReset = 0x02;
constexpr std::uint32_t kTcrPwm = 0x08;
constexpr std::uint32_t kTcrMask = 0x0B;
constexpr std::uint32_t kMcrMask = 0x1FFFFF;
constexpr std::uint32_t kPcrMask = 0x7E7C;     // PWMSEL2..6, PWMENA1..6
constexpr std::uint32_t kPcrEnables = 0x7E00;  // PWMENA1..6
constexpr std::uint32_t kLerMask = 0x7F;
constexpr std::uint32_t kCcrMask = 0x3F;   // capture 0 and 1: edges, interrupt
constexpr std::uint32_t kCtcrMask = 0x0F;  // counter mode, count input
// IR flags: MR0..MR3 in bits 0..3, capture 0 and 1 in bits 4..5, MR4..MR6 in
// bits 8..10.
constexpr std::uint32_t kIrMask = 0x073F;

constexpr std::uint32_t matchOffset[] = {Pwm1::kMR0, Pwm1::kMR1, Pwm1::kMR2,
                                         Pwm1::kMR3, Pwm1::kMR4, Pwm1::kMR5,
                                         Pwm1::kMR6};

std::uint32_t irFlag(unsigned n) { return n < 4 ? 1u << n : 1u << (n + 4); }
bool mcrInterrupt(std::uint32_t mcr, unsigned n) {
  return (mcr >> (3 * n)) & 1u;
}
bool mcrReset(std::uint32_t mcr, unsigned n) {
  return (mcr >> (3 * n + 1)) & 1u;
}
bool mcrStop(std::uint32_t mcr, unsigned n) {
  return (mcr >> (3 * n + 2)) & 1u;
}

}  // namespace

Pwm1::Pwm1() = default;

void Pwm1::reset() {
  if (event_ != 0) cancel(event_);
  event_ = 0;
  ir_ = tcr_ = tc_ = pr_ = pc_ = mcr_ = 0;
  for (unsigned n = 0; n < kMatches; ++n) shadow_[n] = active_[n] = 0;
  ccr_ = pcr_ = ler_ = ctcr_ = 0;
  anchor_ = now();
  pclkHz_ = peripheralClockHz(kPclkIndex);
  irqHigh_ = false;
  setIrqLine(kIrq, false);
  for (bool& r : reported_) r = false;
  warnedUnpowered_ = false;
}

bool Pwm1::counting() const {
  // Counter mode (CTCR != 0) counts capture-pin edges, which nothing drives.
  return (tcr_ & (kTcrEnable | kTcrReset)) == kTcrEnable && (ctcr_ & 3u) == 0 &&
         pclkHz_ != 0;
}

bool Pwm1::powered() {
  if (systemControl().peripheralPowered(kPconpBit)) return true;
  if (!warnedUnpowered_) {
    logf("PWM1 accessed while unpowered (PCONP bit 6 clear)");
    warnedUnpowered_ = true;
  }
  return false;
}

// ---- The counter ------------------------------------------------------------

bool Pwm1::hasReset(std::uint32_t value) const {
  for (unsigned n = 0; n < kMatches; ++n) {
    if (mcrReset(mcr_, n) && active_[n] == value) return true;
  }
  return false;
}

bool Pwm1::hasStop(std::uint32_t value) const {
  for (unsigned n = 0; n < kMatches; ++n) {
    if (mcrStop(mcr_, n) && active_[n] == value) return true;
  }
  return false;
}

// The smallest match value above c that resets or stops the counter.
bool Pwm1::nextSpecialAbove(std::uint32_t c, std::uint32_t* value, bool* reset,
                            bool* stop) const {
  bool found = false;
  std::uint32_t best = 0;
  for (unsigned n = 0; n < kMatches; ++n) {
    if (!mcrReset(mcr_, n) && !mcrStop(mcr_, n)) continue;
    const std::uint32_t v = active_[n];
    if (v > c && (!found || v < best)) {
      best = v;
      found = true;
    }
  }
  if (found) {
    *value = best;
    *reset = hasReset(best);
    *stop = hasStop(best);
  }
  return found;
}

// Moves the counter on by `counts` increments: a match that resets takes the
// counter to 0 at the next increment (a cycle of MR + 1 counts); a match
// that stops holds it there and clears the counter enable.
void Pwm1::advance(std::uint64_t counts) {
  std::uint64_t k = counts;
  std::uint32_t c = tc_;
  auto stopAt = [&](std::uint32_t value) {
    c = hasReset(value) ? 0 : value;
    tcr_ &= ~kTcrEnable;
    pc_ = 0;
    k = 0;
  };
  while (k > 0) {
    if (hasReset(c)) {
      c = 0;
      --k;
      if (hasStop(0)) {
        stopAt(0);
        break;
      }
      if (hasReset(0)) break;  // held at 0
      std::uint32_t s;
      bool r;
      bool st;
      if (nextSpecialAbove(0, &s, &r, &st) && r && !st) {
        // A steady cycle 0..s from here on.
        c = static_cast<std::uint32_t>(k % (std::uint64_t{s} + 1));
        break;
      }
      continue;
    }
    std::uint32_t s;
    bool r;
    bool st;
    if (nextSpecialAbove(c, &s, &r, &st)) {
      const std::uint64_t d = s - c;
      if (k < d) {
        c += static_cast<std::uint32_t>(k);
        break;
      }
      c = s;
      k -= d;
      if (st) {
        stopAt(s);
        break;
      }
      continue;  // the reset takes effect at the next increment
    }
    // Nothing above c: the counter runs on to its wrap.
    if (!hasReset(0) && !hasStop(0) && !nextSpecialAbove(0, &s, &r, &st)) {
      c = static_cast<std::uint32_t>((c + k) % kWrap);
      break;
    }
    const std::uint64_t d = kWrap - c;
    if (k < d) {
      c += static_cast<std::uint32_t>(k);
      break;
    }
    c = 0;
    k -= d;
    if (hasStop(0)) {
      stopAt(0);
      break;
    }
  }
  tc_ = c;
}

// Number of increments from the counter's present value until it next
// takes `value`; false when it never will (it stops first or cycles below).
bool Pwm1::countsUntil(std::uint32_t value, std::uint64_t* counts) const {
  std::uint64_t dist = 0;
  std::uint32_t c = tc_;
  for (int segment = 0; segment < 4; ++segment) {
    if (hasReset(c)) {
      dist += 1;
      c = 0;
      if (value == 0) {
        *counts = dist;
        return true;
      }
      if (hasStop(0) || hasReset(0)) return false;
    }
    std::uint32_t s;
    bool r;
    bool st;
    if (nextSpecialAbove(c, &s, &r, &st)) {
      if (value > c && value <= s) {
        *counts = dist + (value - c);
        return true;
      }
      if (st) return false;
      dist += s - c;
      c = s;
    } else {
      if (value > c) {
        *counts = dist + (value - c);
        return true;
      }
      dist += kWrap - c;
      c = 0;
      if (value == 0) {
        *counts = dist;
        return true;
      }
      if (hasStop(0)) return false;
    }
  }
  return false;
}

void Pwm1::materialize() {
  const Time t = now();
  if (!counting()) {
    anchor_ = t;
    return;
  }
  const u128 elapsed = t - anchor_;
  const u128 cycles = elapsed * pclkHz_ / kPicosPerSecond;
  if (cycles == 0) return;
  // The new anchor is the clock edge of the last whole cycle.
  anchor_ +=
      static_cast<Time>((cycles * kPicosPerSecond + pclkHz_ - 1) / pclkHz_);
  const u128 total = u128{pc_} + cycles;
  const u128 period = u128{pr_} + 1;
  pc_ = static_cast<std::uint32_t>(total % period);
  advance(static_cast<std::uint64_t>(total / period));
  if (!counting()) anchor_ = t;
}

std::uint32_t Pwm1::counter() {
  materialize();
  return tc_;
}

void Pwm1::clockChanged() {
  materialize();
  pclkHz_ = peripheralClockHz(kPclkIndex);
  anchor_ = now();
  reschedule();
}

// ---- Outputs --------------------------------------------------------------

// Output n is set and cleared by match events: a single-edge output is set
// at the start of a cycle (the counter taking 0 when MR0 resets it, else the
// MR0 match) and cleared by MRn; a double-edge output is set by MR(n-1) and
// cleared by MRn. Its level is decided by whichever of the two events the
// counter passed last; when both happen at once, clear wins. So a match
// value of 0 keeps a single-edge output low and one beyond MR0 keeps it high.
bool Pwm1::levelAt(unsigned n, std::uint32_t tc) const {
  if (!(tcr_ & kTcrPwm) || !(pcr_ & (1u << (n + 8)))) return false;
  const bool doubleEdge = n >= 2 && (pcr_ & (1u << n));
  const std::uint32_t setAt =
      doubleEdge ? active_[n - 1] : (mcrReset(mcr_, 0) ? 0 : active_[0]);
  const std::uint32_t clearAt = active_[n];
  auto age = [tc](std::uint32_t at) -> std::uint64_t {
    return at <= tc ? std::uint64_t{tc} - at : std::uint64_t{tc} + kWrap - at;
  };
  return age(setAt) < age(clearAt);
}

bool Pwm1::outputLevel(unsigned n) {
  if (n < 1 || n > 6) return false;
  materialize();
  return levelAt(n, tc_);
}

bool Pwm1::tracing() const { return tracing_ || hasSignalObservers(); }

void Pwm1::traceOutputs() {
  if (!tracing()) return;
  for (unsigned n = 1; n <= 6; ++n) {
    const bool level = levelAt(n, tc_);
    if (level != reported_[n]) {
      reported_[n] = level;
      signalChanged("PWM1." + std::to_string(n), level ? 1u : 0u);
    }
  }
}

void Pwm1::setOutputTracing(bool on) {
  if (on && !tracing()) {
    materialize();
    tracing_ = true;
    // The first report gives every output its present level.
    for (unsigned n = 1; n <= 6; ++n) {
      reported_[n] = levelAt(n, tc_);
      signalChanged("PWM1." + std::to_string(n), reported_[n] ? 1u : 0u);
    }
  }
  tracing_ = on;
  reschedule();
}

// ---- Events -----------------------------------------------------------------

void Pwm1::updateIrq() {
  const bool high = (ir_ & kIrMask) != 0;
  if (high != irqHigh_) {
    irqHigh_ = high;
    setIrqLine(kIrq, high);
  }
}

void Pwm1::reschedule() {
  if (event_ != 0) {
    cancel(event_);
    event_ = 0;
  }
  if (!counting()) return;

  std::uint32_t wanted[kMatches + 1];
  unsigned count = 0;
  auto want = [&](std::uint32_t v) {
    for (unsigned i = 0; i < count; ++i) {
      if (wanted[i] == v) return;
    }
    wanted[count++] = v;
  };
  for (unsigned n = 0; n < kMatches; ++n) {
    // A flag already raised needs no event until software clears it.
    if (mcrInterrupt(mcr_, n) && !(ir_ & irFlag(n))) want(active_[n]);
  }
  if ((tcr_ & kTcrPwm) && ler_ != 0) want(active_[0]);
  if (tracing() && (tcr_ & kTcrPwm) && (pcr_ & kPcrEnables)) {
    for (unsigned n = 0; n < kMatches; ++n) want(active_[n]);
    if (mcrReset(mcr_, 0)) want(0);
  }

  bool found = false;
  std::uint64_t best = 0;
  std::uint32_t bestValue = 0;
  for (unsigned i = 0; i < count; ++i) {
    std::uint64_t d;
    if (countsUntil(wanted[i], &d) && (!found || d < best)) {
      found = true;
      best = d;
      bestValue = wanted[i];
    }
  }
  if (!found) return;

  // The best-th increment happens after (PR + 1) * best - PC clock cycles.
  const u128 cycles = (u128{pr_} + 1) * best - pc_;
  const u128 delay = (cycles * kPicosPerSecond + pclkHz_ - 1) / pclkHz_;
  const u128 when = u128{anchor_} + delay;
  if (when > u128{~Time{0}} / 2) return;  // beyond any simulated run
  event_ = schedule(static_cast<Time>(when), [this, bestValue] {
    event_ = 0;
    onMatchEvent(bestValue);
  });
}

void Pwm1::onMatchEvent(std::uint32_t value) {
  materialize();
  for (unsigned n = 0; n < kMatches; ++n) {
    if (active_[n] == value && mcrInterrupt(mcr_, n)) ir_ |= irFlag(n);
  }
  // In PWM mode the match-0 event takes over the shadow values that LER
  // names; LER clears once they are taken.
  if ((tcr_ & kTcrPwm) && active_[0] == value && ler_ != 0) {
    for (unsigned n = 0; n < kMatches; ++n) {
      if (ler_ & (1u << n)) active_[n] = shadow_[n];
    }
    ler_ = 0;
  }
  updateIrq();
  traceOutputs();
  reschedule();
}

// ---- Register access --------------------------------------------------------

std::uint32_t Pwm1::readWord(std::uint32_t offset) {
  switch (offset) {
    case kIR:
      return ir_;
    case kTCR:
      materialize();  // a stop on match clears the counter enable
      return tcr_;
    case kTC:
      materialize();
      return tc_;
    case kPR:
      return pr_;
    case kPC:
      materialize();
      return pc_;
    case kMCR:
      return mcr_;
    case kCCR:
      return ccr_;
    case kPCR:
      return pcr_;
    case kLER:
      return ler_;
    case kCTCR:
      return ctcr_;
    default:
      for (unsigned n = 0; n < kMatches; ++n) {
        if (offset == matchOffset[n]) return shadow_[n];
      }
      return 0;  // capture registers: nothing captures
  }
}

void Pwm1::writeWord(std::uint32_t offset, std::uint32_t value) {
  materialize();
  switch (offset) {
    case kIR:
      ir_ &= ~(value & kIrMask);  // writing 1 clears a flag
      updateIrq();
      break;
    case kTCR:
      tcr_ = value & kTcrMask;
      if (tcr_ & kTcrReset) {
        tc_ = 0;
        pc_ = 0;
      }
      break;
    case kTC:
      tc_ = value;
      break;
    case kPR:
      pr_ = value;
      break;
    case kPC:
      pc_ = value;
      break;
    case kMCR:
      mcr_ = value & kMcrMask;
      break;
    case kCCR:
      ccr_ = value & kCcrMask;
      break;
    case kPCR:
      pcr_ = value & kPcrMask;
      break;
    case kLER:
      ler_ = value & kLerMask;
      break;
    case kCTCR:
      ctcr_ = value & kCtcrMask;
      break;
    default:
      for (unsigned n = 0; n < kMatches; ++n) {
        if (offset != matchOffset[n]) continue;
        shadow_[n] = value;
        // Outside PWM mode a match register takes effect at once.
        if (!(tcr_ & kTcrPwm)) active_[n] = value;
      }
      break;
  }
  traceOutputs();
  reschedule();
}

std::uint32_t Pwm1::read(std::uint32_t offset, unsigned size) {
  if (!powered()) return 0;
  if (!kRegisters.has(offset & ~3u)) {
    logReservedAccess("PWM1", offset, false);
    return 0;
  }
  return (readWord(offset & ~3u) >> (8 * (offset & 3u))) & laneMask(size);
}

void Pwm1::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (!powered()) return;
  const std::uint32_t word = offset & ~3u;
  if (!kRegisters.has(word)) {
    logReservedAccess("PWM1", offset, true);
    return;
  }
  if (size < 4) {
    const unsigned shift = 8 * (offset & 3u);
    const std::uint32_t lane = laneMask(size) << shift;
    std::uint32_t merged = (value << shift) & lane;
    if (word != kIR) merged |= readWord(word) & ~lane;
    value = merged;
  }
  writeWord(word, value);
}

// ---- Installation --------------------------------------------------------

Pwm1& pwm1() {
  static Pwm1 model;
  return model;
}

void installPwm1() {
  Pwm1& model = pwm1();
  mapDevice(LPC_PWM1_BASE, 0x4000, &model, &sim_block_PWM1);
  systemControl().addClockListener([] { pwm1().clockChanged(); });
  onPowerOn([] { pwm1().reset(); });
}

}  // namespace sim
