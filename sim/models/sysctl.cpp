/*
 * Simulates the registers that set the chip's clocks, PLLs and peripheral power. A bus access is
 * reduced to its word, checked against the described offsets and handed to readWord() or
 * writeWord(). PLL settings take two steps: written values wait until a valid feed sequence copies
 * them into effect, and PLL lock and oscillator readiness follow later through scheduled events.
 * Writes that can alter the core or peripheral rates end in clocksMayHaveChanged(), which
 * recomputes them from the registers and tells the simulator and the listeners about a difference.
 * reset(), run at power-on, fills in the reported rates that later changes are compared with.
 */
#include "sim/models/sysctl.h"

#include <cstddef>

#include "LPC17xx.h"
#include "sim/models/models.h"
#include "sim/models/registers.h"

namespace sim {

namespace {
// The offsets this model decodes.
const DescribedRegisters kRegisters("SC");
}  // namespace

// Firmware reaches these registers through the LPC_SC_TypeDef layout while the model switches on
// its own constants. A mismatch would send an access to the wrong register, so it stops the build
// here.
static_assert(offsetof(LPC_SC_TypeDef, FLASHCFG) == SystemControl::kFLASHCFG);
static_assert(offsetof(LPC_SC_TypeDef, PLL0CON) == SystemControl::kPLL0CON);
static_assert(offsetof(LPC_SC_TypeDef, PLL0FEED) == SystemControl::kPLL0FEED);
static_assert(offsetof(LPC_SC_TypeDef, PLL1CON) == SystemControl::kPLL1CON);
static_assert(offsetof(LPC_SC_TypeDef, PLL1FEED) == SystemControl::kPLL1FEED);
static_assert(offsetof(LPC_SC_TypeDef, PCONP) == SystemControl::kPCONP);
static_assert(offsetof(LPC_SC_TypeDef, CCLKCFG) == SystemControl::kCCLKCFG);
static_assert(offsetof(LPC_SC_TypeDef, CLKSRCSEL) == SystemControl::kCLKSRCSEL);
static_assert(offsetof(LPC_SC_TypeDef, EXTINT) == SystemControl::kEXTINT);
static_assert(offsetof(LPC_SC_TypeDef, RSID) == SystemControl::kRSID);
static_assert(offsetof(LPC_SC_TypeDef, SCS) == SystemControl::kSCS);
static_assert(offsetof(LPC_SC_TypeDef, PCLKSEL0) == SystemControl::kPCLKSEL0);
static_assert(offsetof(LPC_SC_TypeDef, PCLKSEL1) == SystemControl::kPCLKSEL1);
static_assert(offsetof(LPC_SC_TypeDef, CLKOUTCFG) == SystemControl::kCLKOUTCFG);

namespace {

constexpr std::uint32_t kScsOscRange = 1u << 4;
constexpr std::uint32_t kScsOscEn = 1u << 5;
constexpr std::uint32_t kScsOscStat = 1u << 6;
constexpr std::uint32_t kPllEnable = 1u << 0;
constexpr std::uint32_t kPllConnect = 1u << 1;
// Doubles as the writable mask of PLLxCON and as the pattern for a PLL in use, which needs both
// bits.
constexpr std::uint32_t kPllConMask = kPllEnable | kPllConnect;
// PLL0CFG fields: MSEL0 (bits 14:0) and NSEL0 (bits 23:16); PLL1CFG's MSEL1
// (bits 4:0).
constexpr std::uint32_t kPll0MselMask = 0x7FFF;
constexpr unsigned kPll0NselShift = 16;
constexpr std::uint32_t kPll0NselMask = 0xFF;
constexpr std::uint32_t kPll1MselMask = 0x1F;
constexpr std::uint32_t kPllFeedMask = 0xFF;
// Writable fields of PLL0CFG (MSEL0 14:0, NSEL0 23:16) and PLL1CFG (MSEL1
// 4:0, PSEL1 6:5).
constexpr std::uint32_t kPllCfgMask[2] = {0x00FF7FFF, 0x0000007F};
constexpr std::uint32_t kPllFeedFirst = 0xAA;
constexpr std::uint32_t kPllFeedSecond = 0x55;
// PCLKSEL fields of CAN1, CAN2 and the CAN filter divide by 6 where the
// others divide by 8.
constexpr unsigned kPclkCan1 = 13;
// The range from kPclkCan1 to this index is tested inclusively, so CAN2 at index 14 needs no
// constant of its own.
constexpr unsigned kPclkAcf = 15;
constexpr unsigned kPclkCount = 32;
constexpr unsigned kPclkFieldBits = 2;  // PCLKSEL: two bits a peripheral
constexpr std::uint32_t kPclkFieldMask = 0x3;
// 32 fields of two bits fill two registers, 16 to a word: index 20 is field 4 of PCLKSEL1, bits
// 9:8.
constexpr unsigned kPclkPerWord = 16;

// Writable bits of the other registers.
constexpr std::uint32_t kFlashcfgMask = 0xFFFF;
constexpr std::uint32_t kCclkcfgMask = 0xFF;    // CCLKSEL
constexpr std::uint32_t kUsbclkcfgMask = 0x0F;  // USBSEL
constexpr std::uint32_t kClksrcselMask = 0x3;   // CLKSRC
constexpr std::uint32_t kExtMask = 0x0F;        // EINT0..3
constexpr std::uint32_t kIrctrimMask = 0xFFFF;
constexpr std::uint32_t kDmareqselMask = 0xFF;
constexpr std::uint32_t kClkoutcfgMask = 0x1FF;  // CLKOUTSEL, CLKOUTDIV, EN
constexpr std::uint32_t kClkoutEn = 1u << 8;
constexpr unsigned kClkoutActShift = 1;  // CLKOUT_ACT is the bit above EN
// USBIntSt: EN_USB_INTS, set from reset.
constexpr std::uint32_t kUsbIntStEnable = 0x80000000u;

// The clock source selected by CLKSRCSEL.
constexpr std::uint32_t kClksrcMainOsc = 1;
constexpr std::uint32_t kClksrcRtcOsc = 2;

// Returned as 64 bits so that products with a clock rate do not wrap: with the largest multiplier,
// 32768, an input of 65536 Hz already brings 2 * m * in to 2^32.
std::uint64_t pll0Msel(std::uint32_t cfg) { return (cfg & kPll0MselMask) + 1; }
// The field holds the divider less one, so the result is at least 1 and can be divided by. A
// PLL0CFG of 0x00050063 gives N = 5 + 1 = 6 and, through pll0Msel(), M = 0x63 + 1 = 100.
std::uint64_t pll0Nsel(std::uint32_t cfg) {
  return ((cfg >> kPll0NselShift) & kPll0NselMask) + 1;
}

}  // namespace

// Sized here because reset() and clocksMayHaveChanged() index the vector by peripheral number
// without growing it.
SystemControl::SystemControl() : reportedPclk_(kPclkCount, 0) {}

void SystemControl::reset() {
  for (Pll& p : pll_) {
    // Must come before the assignment below, which discards the event id. A lock event left
    // scheduled would mark the fresh PLL as locked.
    cancelEvent(p.lockEvent);
    p = Pll{};
  }
  cancelEvent(oscEvent_);
  flashcfg_ = kFlashcfgReset;
  pcon_ = 0;
  pconp_ = kPconpReset;
  cclkcfg_ = 0;
  usbclkcfg_ = 0;
  clksrcsel_ = 0;
  extint_ = 0;
  extmode_ = 0;
  extpolar_ = 0;
  rsid_ = 1;
  scs_ = 0;
  irctrim_ = 0;
  pclksel_[0] = pclksel_[1] = 0;
  dmareqsel_ = 0;
  clkoutcfg_ = 0;
  // Report the reset clocks unconditionally: the core may have been running
  // at another rate before this power-on.
  reportedCoreHz_ = coreClockHz();
  setCoreClockHz(reportedCoreHz_);
  for (unsigned i = 0; i < kPclkCount; ++i) {
    reportedPclk_[i] = peripheralClockHz(i);
  }
  // Called last, when the registers and reported rates all hold their reset values, so a listener
  // that asks for a clock gets the new one.
  for (auto& listener : listeners_) listener();
}

// An id of 0 means nothing is scheduled. Clearing the id through the reference makes a second call
// harmless, and the event handlers clear their own id when they fire, so a finished event is not
// cancelled.
void SystemControl::cancelEvent(EventId& id) {
  if (id != 0) {
    cancel(id);
    id = 0;
  }
}

// ---- Clocks -----------------------------------------------------------------

std::uint32_t SystemControl::pll0InputHz() const {
  switch (clksrcsel_ & kClksrcselMask) {
    case kClksrcMainOsc:
      return kMainOscHz;
    case kClksrcRtcOsc:
      return kRtcOscHz;
    default:  // 0, and the reserved value 3: the internal RC oscillator
      return kIrcHz;
  }
}

// PLL0 drives the clocks only with both bits fed; enabled alone it leaves them on its input. Lock
// is not part of the test.
bool SystemControl::pll0Connected() const {
  return (pll_[0].con & kPllConMask) == kPllConMask;
}

// Multiplies before dividing, so rounding down happens once. With a 12 MHz input, M = 100, N = 6
// and CCLKCFG = 3 the result is 2 * 100 * 12 MHz / (6 * 4) = 100 MHz. Without the PLL the input is
// divided by CCLKCFG + 1 directly.
std::uint32_t SystemControl::coreClockHz() const {
  const std::uint64_t in = pll0InputHz();
  const std::uint64_t d = (cclkcfg_ & kCclkcfgMask) + 1;
  if (!pll0Connected()) return static_cast<std::uint32_t>(in / d);
  const std::uint64_t m = pll0Msel(pll_[0].cfg);
  const std::uint64_t n = pll0Nsel(pll_[0].cfg);
  return static_cast<std::uint32_t>(2 * m * in / (n * d));
}

// Finds the peripheral's two-bit field and divides the core clock by it. Index 6 is bits 13:12 of
// PCLKSEL0. A field of 0, the reset state, means a quarter of the core clock, and an index past
// the last field gives 0 Hz.
std::uint32_t SystemControl::peripheralClockHz(unsigned index) const {
  if (index >= kPclkCount) return 0;
  const std::uint32_t field = (pclksel_[index / kPclkPerWord] >>
                               (kPclkFieldBits * (index % kPclkPerWord))) &
                              kPclkFieldMask;
  const std::uint32_t cclk = coreClockHz();
  switch (field) {
    case 1:
      return cclk;
    case 2:
      return cclk / 2;
    case 3:
      // At a core clock of 96 MHz this gives 16 MHz for the three CAN indexes and 12 MHz for the
      // others.
      return (index >= kPclkCan1 && index <= kPclkAcf) ? cclk / 6 : cclk / 8;
    default:
      return cclk / 4;
  }
}

// A connected PLL1 takes precedence and multiplies the main oscillator by MSEL1 + 1. Otherwise
// PLL0's oscillator is divided by USBSEL + 1, before and independent of the CPU divider. With
// neither connected the result is 0, meaning no clock.
std::uint32_t SystemControl::usbClockHz() const {
  const Pll& p1 = pll_[1];
  if ((p1.con & kPllConMask) == kPllConMask) {
    return kMainOscHz * ((p1.cfg & kPll1MselMask) + 1);
  }
  if (pll0Connected()) {
    const std::uint64_t m = pll0Msel(pll_[0].cfg);
    const std::uint64_t n = pll0Nsel(pll_[0].cfg);
    const std::uint64_t fcco = 2 * m * pll0InputHz() / n;
    return static_cast<std::uint32_t>(fcco /
                                      ((usbclkcfg_ & kUsbclkcfgMask) + 1));
  }
  return 0;
}

// Safe to call after any register change, since it acts on differences from the last reported
// rates and a write that leaves them alone notifies nobody.
void SystemControl::clocksMayHaveChanged() {
  bool changed = false;
  const std::uint32_t core = coreClockHz();
  if (core != reportedCoreHz_) {
    reportedCoreHz_ = core;
    setCoreClockHz(core);
    changed = true;
  }
  for (unsigned i = 0; i < kPclkCount; ++i) {
    const std::uint32_t hz = peripheralClockHz(i);
    if (hz != reportedPclk_[i]) {
      reportedPclk_[i] = hz;
      changed = true;
    }
  }
  // Listeners run once, however many rates changed, and after the new rates are stored.
  if (changed) {
    for (auto& listener : listeners_) listener();
  }
}

// ---- PLLs -------------------------------------------------------------------

std::uint32_t SystemControl::pllStat(int index) const {
  // Built from the fed values, so a write still waiting for its feed does not show. PLL0 fed with
  // 0x00050063, enabled, connected and locked reads 0x07050063.
  const Pll& p = pll_[index];
  const std::uint32_t e = (p.con & kPllEnable) ? 1u : 0u;
  const std::uint32_t c = (p.con & kPllConnect) ? 1u : 0u;
  const std::uint32_t lock = p.locked ? 1u : 0u;
  if (index == 0) {
    // MSEL0 14:0, NSEL0 23:16, PLLE0_STAT 24, PLLC0_STAT 25, PLOCK0 26.
    return (p.cfg & kPllCfgMask[0]) | (e << 24) | (c << 25) | (lock << 26);
  }
  // MSEL1 4:0, PSEL1 6:5, PLLE1_STAT 8, PLLC1_STAT 9, PLOCK1 10.
  return (p.cfg & kPllCfgMask[1]) | (e << 8) | (c << 9) | (lock << 10);
}

// Accepts 0xAA followed by 0x55. A repeated 0xAA keeps the sequence armed, so AA, AA, 55 is valid,
// while another value ends it. read() and write() also disarm it on an access to a different
// register.
void SystemControl::feed(int index, std::uint32_t value) {
  Pll& p = pll_[index];
  if (value == kPllFeedFirst) {
    p.feedArmed = true;
    return;
  }
  const bool valid = p.feedArmed && value == kPllFeedSecond;
  // Cleared before the settings are applied, so a second 0x55 needs a new 0xAA.
  p.feedArmed = false;
  if (valid) applyFeed(index);
}

// Puts the written settings into effect. Disabling drops the lock, and enabling or changing the
// configuration starts a new lock time. A feed that only adds the connect bit leaves the lock and
// a pending lock event alone, which the usual order of enable, wait for lock, connect relies on.
void SystemControl::applyFeed(int index) {
  Pll& p = pll_[index];
  const bool wasEnabled = p.con & kPllEnable;
  const std::uint32_t oldCfg = p.cfg;
  p.con = p.conWritten & (kPllEnable | kPllConnect);
  p.cfg = p.cfgWritten & kPllCfgMask[index];
  const bool enabled = p.con & kPllEnable;

  if (!enabled) {
    cancelEvent(p.lockEvent);
    p.locked = false;
  } else if (!wasEnabled || p.cfg != oldCfg) {
    // A newly enabled or reconfigured PLL locks after its lock time.
    cancelEvent(p.lockEvent);
    p.locked = false;
    // Clearing the id first keeps a later cancelEvent() from cancelling an event that has already
    // fired.
    p.lockEvent = schedule(now() + kPllLockTime, [this, index] {
      pll_[index].lockEvent = 0;
      pll_[index].locked = true;
    });
  }

  // This and the next two checks only log; the settings take effect all the same.
  if ((p.con & kPllConnect) && enabled && !p.locked) {
    logf("PLL%d connected before it locked", index);
  }
  if (index == 0 && (p.con & kPllConnect) && enabled) {
    const std::uint64_t m = pll0Msel(p.cfg);
    const std::uint64_t n = pll0Nsel(p.cfg);
    // With a 12 MHz input, M = 100 and N = 6 give 400 MHz, inside the range, while M = 10 and N =
    // 1 give 240 MHz and are logged.
    const std::uint64_t fcco = 2 * m * pll0InputHz() / n;
    if (fcco < 275'000'000u || fcco > 550'000'000u) {
      logf("PLL0 oscillator at %llu Hz, outside 275 to 550 MHz",
           static_cast<unsigned long long>(fcco));
    }
  }
  if (index == 0 && (p.con & kPllConnect) && enabled &&
      (clksrcsel_ & kClksrcselMask) == kClksrcMainOsc &&
      !(scs_ & kScsOscStat)) {
    logf("PLL0 runs from the main oscillator before it is ready");
  }
  clocksMayHaveChanged();
}

// ---- Register access --------------------------------------------------------

std::uint32_t SystemControl::readWord(std::uint32_t offset) {
  // Must stay free of side effects, because write() also calls it to fill in the untouched bytes
  // of a narrow write. The CON and CFG registers return what was written, not what is in effect.
  switch (offset) {
    case kFLASHCFG:
      return flashcfg_;
    case kPLL0CON:
      return pll_[0].conWritten;
    case kPLL0CFG:
      return pll_[0].cfgWritten;
    case kPLL0STAT:
      return pllStat(0);
    case kPLL1CON:
      return pll_[1].conWritten;
    case kPLL1CFG:
      return pll_[1].cfgWritten;
    case kPLL1STAT:
      return pllStat(1);
    case kPCON:
      return pcon_;
    case kPCONP:
      return pconp_;
    case kCCLKCFG:
      return cclkcfg_;
    case kUSBCLKCFG:
      return usbclkcfg_;
    case kCLKSRCSEL:
      return clksrcsel_;
    case kEXTINT:
      return extint_;
    case kEXTMODE:
      return extmode_;
    case kEXTPOLAR:
      return extpolar_;
    case kRSID:
      return rsid_;
    case kSCS:
      return scs_;
    case kIRCTRIM:
      return irctrim_;
    case kPCLKSEL0:
      return pclksel_[0];
    case kPCLKSEL1:
      return pclksel_[1];
    case kUSBIntSt:
      return kUsbIntStEnable;
    case kDMAREQSEL:
      return dmareqsel_;
    case kCLKOUTCFG:
      return clkoutcfg_;
    default:  // the feed registers are write-only
      return 0;
  }
}

void SystemControl::writeWord(std::uint32_t offset, std::uint32_t value) {
  // Expects a complete word, already merged by write(). Masking on storage makes unimplemented
  // bits read back as zero.
  switch (offset) {
    case kFLASHCFG:
      flashcfg_ = value & kFlashcfgMask;
      break;
    case kPLL0CON:
      pll_[0].conWritten = value & kPllConMask;
      break;
    case kPLL0CFG:
      pll_[0].cfgWritten = value & kPllCfgMask[0];
      break;
    case kPLL0FEED:
      feed(0, value & kPllFeedMask);
      break;
    case kPLL1CON:
      pll_[1].conWritten = value & kPllConMask;
      break;
    case kPLL1CFG:
      pll_[1].cfgWritten = value & kPllCfgMask[1];
      break;
    case kPLL1FEED:
      feed(1, value & kPllFeedMask);
      break;
    case kPCON:
      pcon_ = value;
      break;
    case kPCONP:
      pconp_ = value;
      break;
    case kCCLKCFG:
      cclkcfg_ = value & kCclkcfgMask;
      clocksMayHaveChanged();
      break;
    case kUSBCLKCFG:
      usbclkcfg_ = value & kUsbclkcfgMask;
      // No clock update is needed: neither the core nor the peripheral rates depend on this
      // divider, and usbClockHz() reads it on each call.
      break;
    case kCLKSRCSEL:
      clksrcsel_ = value & kClksrcselMask;
      clocksMayHaveChanged();
      break;
    case kEXTINT:
      extint_ &= ~value;  // writing 1 clears a flag
      break;
    case kEXTMODE:
      extmode_ = value & kExtMask;
      break;
    case kEXTPOLAR:
      extpolar_ = value & kExtMask;
      break;
    case kRSID:
      rsid_ &= ~value;  // writing 1 clears a reset-source flag
      break;
    case kSCS: {
      const bool wasOn = scs_ & kScsOscEn;
      // The ready bit is carried over from the old value, so software cannot set or clear it by
      // writing.
      scs_ = (scs_ & kScsOscStat) | (value & (kScsOscRange | kScsOscEn));
      const bool on = scs_ & kScsOscEn;
      // Acts on the change of the enable bit, so writing it again during start-up does not begin
      // the wait anew.
      if (on && !wasOn) {
        oscEvent_ = schedule(now() + kOscStartup, [this] {
          oscEvent_ = 0;
          scs_ |= kScsOscStat;
        });
      } else if (!on && wasOn) {
        // Covers an oscillator switched off before it was ready. The pending event would otherwise
        // report a stopped oscillator as ready.
        cancelEvent(oscEvent_);
        scs_ &= ~kScsOscStat;
      }
      break;
    }
    case kIRCTRIM:
      irctrim_ = value & kIrctrimMask;
      break;
    case kPCLKSEL0:
      pclksel_[0] = value;
      clocksMayHaveChanged();
      break;
    case kPCLKSEL1:
      pclksel_[1] = value;
      clocksMayHaveChanged();
      break;
    case kDMAREQSEL:
      dmareqsel_ = value & kDmareqselMask;
      break;
    case kCLKOUTCFG:
      // CLKOUT_ACT follows CLKOUT_EN.
      clkoutcfg_ =
          (value & kClkoutcfgMask) | ((value & kClkoutEn) << kClkoutActShift);
      break;
    default:
      break;
  }
}

std::uint32_t SystemControl::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t word = offset & ~3u;
  // A feed sequence is two consecutive accesses to the feed register.
  if (word != kPLL0FEED) pll_[0].feedArmed = false;
  // Each PLL has its own sequence, and an access to one feed register breaks the other's. This
  // comes before the check for reserved offsets, so an ignored access breaks a sequence too.
  if (word != kPLL1FEED) pll_[1].feedArmed = false;
  if (!kRegisters.has(word)) {
    logReservedAccess("SC", offset, false);
    return 0;
  }
  // Moves the addressed byte down to bit 0: a byte read at offset 2 of a word shifts right by 16
  // and keeps 8 bits.
  return (readWord(word) >> (8 * (offset & 3u))) & laneMask(size);
}

void SystemControl::write(std::uint32_t offset, std::uint32_t value,
                          unsigned size) {
  const std::uint32_t word = offset & ~3u;
  if (word != kPLL0FEED) pll_[0].feedArmed = false;
  if (word != kPLL1FEED) pll_[1].feedArmed = false;
  if (!kRegisters.has(word)) {
    logReservedAccess("SC", offset, true);
    return;
  }
  // Widens a byte or halfword write to the full word that writeWord() expects. Writing the byte
  // 0x12 at offset 1 gives a lane of 0xFF00 and 0x1200, with the other bytes taken from the
  // current register.
  if (size < 4) {
    const unsigned shift = 8 * (offset & 3u);
    const std::uint32_t lane = laneMask(size) << shift;
    std::uint32_t merged = (value << shift) & lane;
    // Write-one-to-clear registers take only the written lane.
    if (word != kEXTINT && word != kRSID) {
      // Merging old contents into a write-one-to-clear register would write its set flags back as
      // ones and clear flags the access did not address.
      merged |= readWord(word) & ~lane;
    }
    value = merged;
  }
  writeWord(word, value);
}

// ---- Installation --------------------------------------------------------

SystemControl& systemControl() {
  // Built on first use and shared by the mapping, the clock provider and the power-on hook, which
  // therefore act on the same registers.
  static SystemControl model;
  return model;
}

void installSystemControl() {
  SystemControl& model = systemControl();
  mapDevice(LPC_SC_BASE, 0x4000, &model, &sim_block_SC);
  // The provider computes the rate on each call, so a caller sees the registers as they are at
  // that moment.
  setPeripheralClockProvider(
      [](unsigned index) { return systemControl().peripheralClockHz(index); });
  onPowerOn([] { systemControl().reset(); });
}

}  // namespace sim
