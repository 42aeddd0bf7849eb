// System control block of the simulated LPC1768 (0x400FC000): the main
// oscillator, PLL0 (core clock) and PLL1 (USB clock) with their feed
// sequences and lock times, the clock dividers and selectors, peripheral
// power and flash timing. The model reports the core clock it produces to the
// simulator core and answers the peripheral clock queries.
#ifndef VELTOR_SIM_MODELS_SYSCTL_H
#define VELTOR_SIM_MODELS_SYSCTL_H

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core/sim.h"

namespace sim {

class SystemControl : public Device {
 public:
  // Frequencies of the clock sources, in Hz.
  static constexpr std::uint32_t kIrcHz = 4'000'000;
  static constexpr std::uint32_t kMainOscHz = 12'000'000;
  static constexpr std::uint32_t kRtcOscHz = 32'768;
  // Time from SCS.OSCEN to SCS.OSCSTAT, and from a PLL's enable (or a new
  // configuration while enabled) to its lock bit.
  static constexpr Time kOscStartup = 500 * kPicosPerMicro;
  static constexpr Time kPllLockTime = 100 * kPicosPerMicro;

  // Register offsets.
  enum : std::uint32_t {
    kFLASHCFG = 0x000,
    kPLL0CON = 0x080,
    kPLL0CFG = 0x084,
    kPLL0STAT = 0x088,
    kPLL0FEED = 0x08C,
    kPLL1CON = 0x0A0,
    kPLL1CFG = 0x0A4,
    kPLL1STAT = 0x0A8,
    kPLL1FEED = 0x0AC,
    kPCON = 0x0C0,
    kPCONP = 0x0C4,
    kCCLKCFG = 0x104,
    kUSBCLKCFG = 0x108,
    kCLKSRCSEL = 0x10C,
    kEXTINT = 0x140,
    kEXTMODE = 0x148,
    kEXTPOLAR = 0x14C,
    kRSID = 0x180,
    kSCS = 0x1A0,
    kIRCTRIM = 0x1A4,
    kPCLKSEL0 = 0x1A8,
    kPCLKSEL1 = 0x1AC,
    kUSBIntSt = 0x1C0,
    kDMAREQSEL = 0x1C4,
    kCLKOUTCFG = 0x1C8,
    kBlockSize = 0x1CC,
  };

  // Reset values the chip documents.
  static constexpr std::uint32_t kPconpReset = 0x042887DE;
  static constexpr std::uint32_t kFlashcfgReset = 0x303A;

  SystemControl();

  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  // Power-on state: every register at its reset value, the core on the
  // internal RC oscillator.
  void reset();

  // The clocks as the registers set them, in Hz.
  std::uint32_t coreClockHz() const;
  std::uint32_t peripheralClockHz(unsigned pclkselIndex) const;
  std::uint32_t usbClockHz() const;  // 0 unless PLL1 (or USBCLKCFG) runs
  bool peripheralPowered(unsigned pconpBit) const {
    return (pconp_ >> pconpBit) & 1u;
  }
  bool pll0Connected() const;

  // Called after every change of the core or a peripheral clock (models
  // that time themselves from a clock re-anchor their timing).
  void addClockListener(std::function<void()> listener) {
    listeners_.push_back(std::move(listener));
  }

 private:
  struct Pll {
    std::uint32_t conWritten = 0;  // PLLCON as last written
    std::uint32_t cfgWritten = 0;  // PLLCFG as last written
    std::uint32_t con = 0;         // in effect since the last valid feed
    std::uint32_t cfg = 0;
    bool locked = false;
    bool feedArmed = false;  // 0xAA seen, 0x55 expected next
    EventId lockEvent = 0;
  };

  std::uint32_t readWord(std::uint32_t offset);
  void writeWord(std::uint32_t offset, std::uint32_t value);
  void feed(int index, std::uint32_t value);
  void applyFeed(int index);
  std::uint32_t pllStat(int index) const;
  std::uint32_t pll0InputHz() const;
  void cancelEvent(EventId& id);
  void clocksMayHaveChanged();

  Pll pll_[2];
  std::uint32_t flashcfg_ = kFlashcfgReset;
  std::uint32_t pcon_ = 0;
  std::uint32_t pconp_ = kPconpReset;
  std::uint32_t cclkcfg_ = 0;
  std::uint32_t usbclkcfg_ = 0;
  std::uint32_t clksrcsel_ = 0;
  std::uint32_t extint_ = 0;
  std::uint32_t extmode_ = 0;
  std::uint32_t extpolar_ = 0;
  std::uint32_t rsid_ = 1;  // power-on reset
  std::uint32_t scs_ = 0;
  std::uint32_t irctrim_ = 0;
  std::uint32_t pclksel_[2] = {0, 0};
  std::uint32_t dmareqsel_ = 0;
  std::uint32_t clkoutcfg_ = 0;
  EventId oscEvent_ = 0;

  std::uint32_t reportedCoreHz_ = 0;
  std::vector<std::uint32_t> reportedPclk_;
  std::vector<std::function<void()>> listeners_;
};

// The installed model (installSystemControl() creates it).
SystemControl& systemControl();

}  // namespace sim

#endif
