// UART0 and UART1 of the simulated LPC1768.
#include "sim/models/uart.h"

#include <cstddef>
#include <utility>

#include "LPC17xx.h"
#include "sim/models/models.h"
#include "sim/models/pincon.h"
#include "sim/models/registers.h"

namespace sim {

// The host register blocks must keep the chip's offsets.
static_assert(offsetof(LPC_UART_TypeDef, RBR) == Uart::kRbrThrDll, "RBR");
static_assert(offsetof(LPC_UART_TypeDef, IER) == Uart::kIerDlm, "IER");
static_assert(offsetof(LPC_UART_TypeDef, IIR) == Uart::kIirFcr, "IIR");
static_assert(offsetof(LPC_UART_TypeDef, LCR) == Uart::kLcr, "LCR");
static_assert(offsetof(LPC_UART_TypeDef, LSR) == Uart::kLsr, "LSR");
static_assert(offsetof(LPC_UART_TypeDef, SCR) == Uart::kScr, "SCR");
static_assert(offsetof(LPC_UART_TypeDef, ACR) == Uart::kAcr, "ACR");
static_assert(offsetof(LPC_UART_TypeDef, ICR) == Uart::kIcr, "ICR");
static_assert(offsetof(LPC_UART_TypeDef, FDR) == Uart::kFdr, "FDR");
static_assert(offsetof(LPC_UART_TypeDef, TER) == Uart::kTer, "TER");
// UART1 has a register block type of its own, with MCR and MSR added. One set of offsets has to
// fit both types because the same class decodes both ports.
static_assert(offsetof(LPC_UART1_TypeDef, RBR) == Uart::kRbrThrDll, "RBR");
static_assert(offsetof(LPC_UART1_TypeDef, DLM) == Uart::kIerDlm, "DLM");
static_assert(offsetof(LPC_UART1_TypeDef, FCR) == Uart::kIirFcr, "FCR");
static_assert(offsetof(LPC_UART1_TypeDef, LCR) == Uart::kLcr, "LCR");
static_assert(offsetof(LPC_UART1_TypeDef, MCR) == Uart::kMcr, "MCR");
static_assert(offsetof(LPC_UART1_TypeDef, LSR) == Uart::kLsr, "LSR");
static_assert(offsetof(LPC_UART1_TypeDef, MSR) == Uart::kMsr, "MSR");
static_assert(offsetof(LPC_UART1_TypeDef, SCR) == Uart::kScr, "SCR");
static_assert(offsetof(LPC_UART1_TypeDef, ACR) == Uart::kAcr, "ACR");
static_assert(offsetof(LPC_UART1_TypeDef, FDR) == Uart::kFdr, "FDR");
static_assert(offsetof(LPC_UART1_TypeDef, TER) == Uart::kTer, "TER");

namespace {

// LCR bits.
constexpr std::uint8_t kLcrWordLength = 0x03;  // 5 to 8 data bits
constexpr std::uint8_t kLcrTwoStopBits = 0x04;
constexpr std::uint8_t kLcrParityEnable = 0x08;
constexpr unsigned kLcrParitySelectShift = 4;  // 2 bits: odd, even, 1, 0
constexpr std::uint8_t kLcrBreak = 0x40;
constexpr std::uint8_t kLcrDlab = 0x80;

// MCR bits that hold a value (UART1): DTR, RTS, loopback, auto-RTS and
// auto-CTS.
constexpr std::uint8_t kMcrWritable = 0xD3;

// ACR bits that hold a value: start, mode, auto-restart and the two
// interrupt clears.
constexpr std::uint32_t kAcrWritable = 0x307;

// ICR bits that hold a value (UART0): IrDA enable, invert, fixed pulse and
// the pulse divider.
constexpr std::uint32_t kIcrWritable = 0x3F;

// TER: the transmitter is enabled.
constexpr std::uint8_t kTerTxEn = 0x80;

// FCR bits.
constexpr std::uint8_t kFcrFifoEnable = 0x01;
constexpr std::uint8_t kFcrRxReset = 0x02;
constexpr std::uint8_t kFcrTxReset = 0x04;
constexpr unsigned kFcrRxTriggerShift = 6;  // 2 bits

// IIR bits.
constexpr std::uint8_t kIirNoPending = 0x01;
constexpr unsigned kIirIdShift = 1;  // 3 bits
constexpr std::uint8_t kIirFifosEnabled = 0xC0;

// FDR fields: DIVADDVAL (bits 3:0) and MULVAL (bits 7:4).
constexpr std::uint8_t kFdrDivAddVal = 0x0F;
constexpr unsigned kFdrMulValShift = 4;

// LSR bits.
constexpr std::uint8_t kLsrRdr = 0x01;
constexpr std::uint8_t kLsrOe = 0x02;
constexpr std::uint8_t kLsrPe = 0x04;
constexpr std::uint8_t kLsrFe = 0x08;
constexpr std::uint8_t kLsrBi = 0x10;
constexpr std::uint8_t kLsrThre = 0x20;
constexpr std::uint8_t kLsrTemt = 0x40;
constexpr std::uint8_t kLsrRxfe = 0x80;
// The LSR bits that raise the receive line status interrupt. They stay latched in lsrErrors_ until
// LSR is read.
constexpr std::uint8_t kLsrErrors = kLsrOe | kLsrPe | kLsrFe | kLsrBi;

// IER bits.
constexpr std::uint32_t kIerRbr = 0x01;
constexpr std::uint32_t kIerThre = 0x02;
constexpr std::uint32_t kIerRls = 0x04;
constexpr std::uint32_t kIerMs = 0x08;     // UART1 only
constexpr std::uint32_t kIerCts = 0x80;    // UART1 only
constexpr std::uint32_t kIerAbeo = 0x100;  // auto-baud end
constexpr std::uint32_t kIerAbto = 0x200;  // auto-baud time-out
constexpr std::uint32_t kIerUart0 =
    kIerRbr | kIerThre | kIerRls | kIerAbeo | kIerAbto;
constexpr std::uint32_t kIerUart1 = kIerUart0 | kIerMs | kIerCts;

// IIR identifications (bits 3:1).
constexpr std::uint8_t kIdRls = 3;
constexpr std::uint8_t kIdRda = 2;
constexpr std::uint8_t kIdCti = 6;
constexpr std::uint8_t kIdThre = 1;

// The character time-out fires after this many character times without
// receive FIFO activity (the chip: 3.5 to 4.5).
constexpr unsigned kTimeoutCharacters = 4;

// Indexed by FCR bits 7:6: an FCR value of 0x81 shifts down to 2 and selects 8 characters.
constexpr unsigned kRxTriggerLevels[4] = {1, 4, 8, 14};

// Translates the flags that injectRx() takes into LSR bit positions. Characters then carry their
// errors in that form, so they can be ORed straight into lsrErrors_.
unsigned lineErrorsToLsr(unsigned lineErrors) {
  unsigned lsr = 0;
  if (lineErrors & Uart::kParityError) lsr |= kLsrPe;
  if (lineErrors & Uart::kFramingError) lsr |= kLsrFe;
  if (lineErrors & Uart::kBreak) lsr |= kLsrBi;
  return lsr;
}

}  // namespace

// The name parameter is moved from, so the later initialisers must read name_. Members initialise
// in declaration order, so name_ has to be declared ahead of registers_, txdName_ and rxdName_.
Uart::Uart(std::string name, int irq, unsigned pclkIndex, bool withModem)
    : name_(std::move(name)),
      registers_(name_.c_str()),
      txdName_(name_ + ".TXD"),
      rxdName_(name_ + ".RXD"),
      irq_(irq),
      pclkIndex_(pclkIndex),
      withModem_(withModem) {}

void Uart::reset() {
  // These flags tell which event ids are live, so the events are cancelled before the flags are
  // cleared further down.
  if (rxBusy_) cancel(rxEvent_);
  if (timeoutScheduled_) cancel(timeoutEvent_);
  if (tsrBusy_) cancel(txEvent_);
  timeoutScheduled_ = false;
  // The level changes queued by emitFrame() keep no event ids and cannot be cancelled. Each one
  // compares the generation it was created with, so this step turns the old ones into no-ops.
  ++generation_;

  dll_ = 1;
  dlm_ = 0;
  ier_ = 0;
  lcr_ = 0;
  scr_ = 0;
  mcr_ = 0;
  msr_ = 0;
  acr_ = 0;
  icr_ = 0;
  fdr_ = kFdrReset;
  ter_ = kTerReset;
  fifoEnabled_ = false;
  rxTrigger_ = 1;

  rxFifo_.clear();
  lsrErrors_ = 0;
  headErrorsSeen_ = false;
  rxWire_.clear();
  rxBusy_ = false;
  timeoutPending_ = false;

  txFifo_.clear();
  tsrBusy_ = false;
  tsr_ = 0;
  threPending_ = false;

  writes_ = 0;
  // updateIrq() drives the line only when the level differs from irqLevel_. Here the flag and the
  // line are both forced low so that they agree again.
  irqLevel_ = false;
  setIrqLine(irq_, false);
}

// ---- Bus access -------------------------------------------------------------

std::uint32_t Uart::read(std::uint32_t offset, unsigned size) {
  if ((offset & 3) != 0) return 0;  // only the low byte lane carries data
  if (!registers_.has(offset)) {
    logReservedAccess(name_.c_str(), offset, false);
    return 0;
  }
  switch (offset) {
    case kRbrThrDll:
      // With DLAB set, this offset shows the divisor latch, and the read must not take a character
      // out of the receive FIFO.
      return dlab() ? dll_ : readRbr();
    case kIerDlm:
      return dlab() ? dlm_ : ier_;
    case kIirFcr:
      return readIir();
    case kLcr:
      return lcr_;
    case kMcr:
      return mcr_;
    case kLsr:
      return readLsr();
    case kMsr:
      return msr_;
    case kScr:
      return scr_;
    case kAcr:
      return acr_;
    case kIcr:
      return icr_;
    case kFdr:
      return fdr_;
    case kTer:
      return ter_;
    default:
      return 0;
  }
}

void Uart::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  // Counts every bus write, including those ignored below for their offset.
  ++writes_;
  if ((offset & 3) != 0) return;
  if (!registers_.has(offset)) {
    logReservedAccess(name_.c_str(), offset, true);
    return;
  }
  const std::uint8_t byte = static_cast<std::uint8_t>(value);
  switch (offset) {
    case kRbrThrDll:
      if (dlab()) {
        dll_ = byte;
      } else {
        writeThr(byte);
      }
      break;
    case kIerDlm:
      if (dlab()) {
        dlm_ = byte;
      } else {
        writeIer(value);
      }
      break;
    case kIirFcr:
      writeFcr(byte);
      break;
    case kLcr: {
      const bool breakBefore = (lcr_ & kLcrBreak) != 0;
      lcr_ = byte;
      const bool breakNow = (lcr_ & kLcrBreak) != 0;
      // The line moves only when the break bit changes, so rewriting LCR with the same bit gives
      // no extra edge. The level changes at once, without waiting for a character in progress.
      if (lineSignals_ && breakBefore != breakNow) {
        signalChanged(txdName_, breakNow ? 0 : 1);
      }
      break;
    }
    case kMcr:
      mcr_ = byte & kMcrWritable;
      break;
    case kScr:
      scr_ = byte;
      break;
    case kAcr:
      acr_ = value & kAcrWritable;
      break;
    case kIcr:
      icr_ = value & kIcrWritable;
      break;
    case kFdr:
      fdr_ = byte;
      break;
    case kTer: {
      const bool wasEnabled = (ter_ & kTerTxEn) != 0;
      ter_ = byte & kTerTxEn;
      // While the transmitter is disabled, bytes collect in the FIFO with no event to send them,
      // so enabling it has to start the first one. If a character is still shifting out,
      // finishTxCharacter() carries on with the queue instead.
      if (!wasEnabled && (ter_ & kTerTxEn) && !tsrBusy_ && !txFifo_.empty()) {
        startTxCharacter();
        updateIrq();
      }
      break;
    }
    default:  // LSR and MSR are read-only
      break;
  }
}

// ---- Registers with side effects --------------------------------------------

std::uint8_t Uart::readRbr() {
  if (rxFifo_.empty()) return 0;
  const std::uint8_t byte = rxFifo_.front().byte;
  rxFifo_.pop_front();
  rxFifoHeadChanged();
  rxActivity();
  updateIrq();
  return byte;
}

// The order of the tests is the interrupt priority: line status, character time-out, receive data,
// then THRE. It changes no state, so updateIrq() can use it for the line level and readIir() for
// the identification without acknowledging anything.
std::uint8_t Uart::identify(bool* pending) const {
  *pending = true;
  if ((ier_ & kIerRls) && (lsrErrors_ & kLsrErrors)) return kIdRls;
  if (ier_ & kIerRbr) {
    if (timeoutPending_) return kIdCti;
    if (!rxFifo_.empty() && rxFifo_.size() >= rxTrigger_) return kIdRda;
  }
  if ((ier_ & kIerThre) && threPending_) return kIdThre;
  *pending = false;
  return 0;
}

std::uint8_t Uart::readIir() {
  bool pending = false;
  const std::uint8_t id = identify(&pending);
  // Receive data, identification 2, reads as 0x04, or 0xC4 with the FIFOs enabled; with nothing
  // pending the value is 0x01 or 0xC1.
  std::uint8_t value = static_cast<std::uint8_t>(id << kIirIdShift);
  if (!pending) value |= kIirNoPending;
  if (fifoEnabled_) value |= kIirFifosEnabled;
  // If a source of higher priority was reported, threPending_ stays set, and THRE shows up in a
  // later read once that source is gone.
  if (pending && id == kIdThre) {
    threPending_ = false;  // reading IIR acknowledges THRE when it is shown
    updateIrq();
  }
  return value;
}

std::uint8_t Uart::lsrValue() const {
  std::uint8_t value = lsrErrors_;
  if (!rxFifo_.empty()) value |= kLsrRdr;
  if (txFifo_.empty()) value |= kLsrThre;
  if (txFifo_.empty() && !tsrBusy_) value |= kLsrTemt;
  // RXFE means that a character with an error still waits in the FIFO. The head stops counting
  // once an LSR read has reported it, while the characters behind it count until they reach the
  // head.
  bool errorWaiting = false;
  for (std::size_t i = 0; i < rxFifo_.size(); ++i) {
    if (rxFifo_[i].errors != 0 && (i != 0 || !headErrorsSeen_)) {
      errorWaiting = true;
      break;
    }
  }
  if (errorWaiting) value |= kLsrRxfe;
  return value;
}

std::uint8_t Uart::readLsr() {
  const std::uint8_t value = lsrValue();
  // Reading acknowledges the error bits, so the value is taken first. The updateIrq() call below
  // then drops the line status interrupt unless another source holds the line.
  lsrErrors_ = 0;
  if (!rxFifo_.empty() && rxFifo_.front().errors != 0) headErrorsSeen_ = true;
  updateIrq();
  return value;
}

void Uart::writeThr(std::uint8_t byte) {
  // Writing THR acknowledges THRE, but on an idle, enabled transmitter startTxCharacter() moves
  // the byte straight on and sets the flag again. The first byte of a burst therefore raises THRE
  // at once, while a second one waits in the FIFO and keeps it clear.
  threPending_ = false;
  // A byte written to a full FIFO is dropped. The push comes before the start below because
  // startTxCharacter() takes its byte from the FIFO.
  if (txFifo_.size() < kFifoDepth) txFifo_.push_back(byte);
  if (!tsrBusy_ && (ter_ & kTerTxEn)) startTxCharacter();
  updateIrq();
}

void Uart::writeIer(std::uint32_t value) {
  const std::uint32_t before = ier_;
  ier_ = value & (withModem_ ? kIerUart1 : kIerUart0);
  // Enabling the THRE interrupt while the transmit FIFO is empty raises it.
  if (!(before & kIerThre) && (ier_ & kIerThre) && txFifo_.empty()) {
    threPending_ = true;
  }
  updateIrq();
}

void Uart::writeFcr(std::uint8_t value) {
  const bool enable = (value & kFcrFifoEnable) != 0;
  if (enable != fifoEnabled_) {
    // Any change of the enable bit empties both FIFOs.
    fifoEnabled_ = enable;
    resetRxFifo();
    resetTxFifo();
  }
  // The reset bits and the trigger level count only when the same write has the enable bit set;
  // otherwise the trigger falls back to one character.
  if (enable) {
    if (value & kFcrRxReset) resetRxFifo();
    if (value & kFcrTxReset) resetTxFifo();
    rxTrigger_ = kRxTriggerLevels[(value >> kFcrRxTriggerShift) & 3];
  } else {
    rxTrigger_ = 1;
  }
  updateIrq();
}

// Errors already latched in lsrErrors_ survive and wait for an LSR read. Characters still on the
// wire are not touched and arrive later as usual.
void Uart::resetRxFifo() {
  rxFifo_.clear();
  headErrorsSeen_ = false;
  timeoutPending_ = false;
  if (timeoutScheduled_) {
    cancel(timeoutEvent_);
    timeoutScheduled_ = false;
  }
}

void Uart::resetTxFifo() {
  // THRE is raised only if bytes were really discarded. The character in the shift register is not
  // part of the FIFO and goes out to its end.
  if (!txFifo_.empty()) {
    txFifo_.clear();
    threPending_ = true;
  }
}

// ---- Timing -----------------------------------------------------------------

bool Uart::dlab() const { return (lcr_ & kLcrDlab) != 0; }

std::uint32_t Uart::divisor() const {
  const std::uint32_t dl = 256u * dlm_ + dll_;
  return dl == 0 ? 1 : dl;  // a divisor of 0 counts as 1
}

// The fallbacks keep the result above zero, because scaledBitTime() divides by it.
std::uint32_t Uart::pclkHz() const {
  std::uint32_t hz = peripheralClockHz(pclkIndex_);
  if (hz == 0) hz = coreClockHz() / 4;
  if (hz == 0) hz = 1'000'000;
  return hz;
}

// Counted in half bits because 5 data bits with the two-stop-bit setting give 1.5 stop bits. 8
// data bits, no parity and one stop bit make 2 * 9 + 2 = 20; 5 data bits with parity and 1.5 stop
// bits make 2 * 7 + 3 = 17.
unsigned Uart::halfBitsPerCharacter() const {
  const unsigned dataBits = 5 + (lcr_ & kLcrWordLength);
  const unsigned parityBits = (lcr_ & kLcrParityEnable) ? 1 : 0;
  unsigned stopHalfBits = 2;
  if (lcr_ & kLcrTwoStopBits) stopHalfBits = dataBits == 5 ? 3 : 4;
  return 2 * (1 + dataBits + parityBits) + stopHalfBits;
}

namespace {

// 16 clocks of the baud generator per bit; the fractional divider
// stretches each by (MULVAL + DIVADDVAL) / MULVAL.
Time scaledBitTime(std::uint32_t divisor, std::uint8_t fdr, std::uint32_t pclk,
                   unsigned halfBits) {
  // kFdrDivAddVal serves here as a plain 4-bit mask for the shifted MULVAL. An FDR of 0x10 gives
  // mul 1 and divAdd 0, which leaves the bit time unstretched.
  unsigned mul = (fdr >> kFdrMulValShift) & kFdrDivAddVal;
  unsigned divAdd = fdr & kFdrDivAddVal;
  if (mul == 0) mul = 1;
  if (divAdd >= mul) divAdd = 0;  // the chip requires DIVADDVAL < MULVAL
  // Large divisors push the product past 64 bits: 10^12 * 16 * 65535 is already about 10^18 before
  // the last two factors. At 18 MHz with divisor 117, no stretch and 20 half bits, it is 3.744 *
  // 10^16 over 3.6 * 10^7, or 1.04 ms.
  const unsigned __int128 numerator =
      static_cast<unsigned __int128>(kPicosPerSecond) * 16u * divisor *
      (mul + divAdd) * halfBits;
  const unsigned __int128 denominator =
      static_cast<unsigned __int128>(pclk) * mul * 2u;
  return static_cast<Time>((numerator + denominator / 2) / denominator);
}

}  // namespace

Time Uart::bitTime() const {
  return scaledBitTime(divisor(), fdr_, pclkHz(), 2);
}

// The whole character is scaled in one division, so it is rounded once and not once per bit. The
// inputs are fetched on every call and compared with the memo, so a new clock, divisor or format
// is picked up without any notification.
Time Uart::characterTime() const {
  CharacterTimeMemo& m = characterTimeMemo_;
  const std::uint32_t dl = divisor();
  const std::uint32_t hz = pclkHz();
  const unsigned halfBits = halfBitsPerCharacter();
  if (m.divisor != dl || m.pclkHz != hz || m.fdr != fdr_ ||
      m.halfBits != halfBits) {
    m = {dl, hz, fdr_, halfBits, scaledBitTime(dl, fdr_, hz, halfBits)};
  }
  return m.picos;
}

// ---- Interrupt line ---------------------------------------------------------

void Uart::updateIrq() {
  bool pending = false;
  identify(&pending);
  if (pending != irqLevel_) {
    irqLevel_ = pending;
    setIrqLine(irq_, pending);
  }
}

// ---- Receive side -----------------------------------------------------------

void Uart::injectRx(std::uint8_t byte, unsigned lineErrors) {
  RxChar c{(lineErrors & kBreak) ? std::uint8_t{0} : byte,
           lineErrorsToLsr(lineErrors)};
  rxWire_.push_back(c);
  // Characters queue on the wire and arrive one at a time. If one is in progress,
  // finishRxCharacter() starts the next, so a burst keeps its line timing.
  if (!rxBusy_) startRxCharacter();
}

std::size_t Uart::rxWireBacklog() const { return rxWire_.size(); }

void Uart::startRxCharacter() {
  rxBusy_ = true;
  // The character stays at the front of rxWire_ until it has fully arrived, so rxWireBacklog()
  // includes the one in progress.
  const RxChar& c = rxWire_.front();
  emitFrame(rxdName_, c.byte, c.errors);
  rxEvent_ = schedule(now() + characterTime(), [this] { finishRxCharacter(); });
}

void Uart::finishRxCharacter() {
  rxBusy_ = false;
  const RxChar c = rxWire_.front();
  rxWire_.pop_front();
  // Routing is looked up when the character ends; with no check installed, RXD counts as
  // connected.
  if (rxdRouted_ && !rxdRouted_()) {
    // RXD is not on its pin: the receiver saw an idle line.
  } else if (rxFifo_.size() >= kFifoDepth) {
    // An overrun is latched immediately, not queued with a character, and the FIFO contents stay
    // as they are.
    lsrErrors_ |= kLsrOe;  // the new character is lost
    rxActivity();
  } else {
    rxFifo_.push_back(c);
    // Only a character entering an empty FIFO becomes the head. The errors of the others stay
    // hidden until readRbr() brings them to the front.
    if (rxFifo_.size() == 1) rxFifoHeadChanged();
    rxActivity();
  }
  updateIrq();
  if (!rxWire_.empty()) startRxCharacter();
}

// The line status of the character at the head of the receive FIFO is
// reported when the character gets there.
void Uart::rxFifoHeadChanged() {
  headErrorsSeen_ = false;
  // ORed in, so that an overrun or an earlier error not yet read from LSR is kept.
  if (!rxFifo_.empty()) lsrErrors_ |= rxFifo_.front().errors;
}

// A character entered or left the receive FIFO: the time-out starts over.
void Uart::rxActivity() {
  timeoutPending_ = false;
  if (timeoutScheduled_) {
    cancel(timeoutEvent_);
    timeoutScheduled_ = false;
  }
  // An empty FIFO needs no time-out. With characters of 1.04 ms, the event lies 4.16 ms after the
  // last arrival or read.
  if (!rxFifo_.empty()) {
    timeoutEvent_ = schedule(now() + kTimeoutCharacters * characterTime(),
                             [this] { timeoutExpired(); });
    timeoutScheduled_ = true;
  }
}

void Uart::timeoutExpired() {
  timeoutScheduled_ = false;
  if (!rxFifo_.empty()) {
    timeoutPending_ = true;
    updateIrq();
  }
}

// ---- Transmit side ----------------------------------------------------------

int Uart::addTxSink(TxSink sink) {
  const int id = nextSinkId_++;
  sinks_.emplace_back(id, std::move(sink));
  return id;
}

void Uart::removeTxSink(int id) {
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if (it->first == id) {
      sinks_.erase(it);
      return;
    }
  }
}

// Callers make sure that the FIFO holds a byte, the shift register is idle and the transmitter is
// enabled; front() on an empty FIFO would be undefined.
void Uart::startTxCharacter() {
  tsr_ = txFifo_.front();
  txFifo_.pop_front();
  tsrBusy_ = true;
  if (txFifo_.empty()) threPending_ = true;  // the holding FIFO just emptied
  if (!txdRouted_ || txdRouted_()) emitFrame(txdName_, tsr_, 0);
  txEvent_ = schedule(now() + characterTime(), [this] { finishTxCharacter(); });
}

void Uart::finishTxCharacter() {
  tsrBusy_ = false;
  // startTxCharacter() overwrites tsr_, so the finished byte is saved first. The next character
  // starts before the sinks run, so characters follow without a gap, and a sink that writes THR
  // finds the port in a consistent state.
  const std::uint8_t byte = tsr_;
  // Disabling the transmitter lets the current character finish and leaves the rest queued until
  // TER enables it again.
  if (!txFifo_.empty() && (ter_ & kTerTxEn)) startTxCharacter();
  updateIrq();
  if (txdRouted_ && !txdRouted_()) return;  // TXD is not on its pin
  // A sink may add or remove sinks: hand the byte to a copy of the list.
  const auto sinks = sinks_;
  for (const auto& entry : sinks) entry.second(byte);
}

// ---- Pins -------------------------------------------------------------------

void Uart::setPinRouting(PinCheck txd, PinCheck rxd) {
  txdRouted_ = std::move(txd);
  rxdRouted_ = std::move(rxd);
}

// ---- Line signals -----------------------------------------------------------

void Uart::setLineSignals(bool on) { lineSignals_ = on; }

// Schedules the level changes of one character on `line`, starting now:
// start bit, data bits LSB first, parity, stop bit(s), back to idle.
void Uart::emitFrame(const std::string& line, std::uint8_t byte,
                     unsigned errors) {
  if (!lineSignals_) return;
  const unsigned dataBits = 5 + (lcr_ & kLcrWordLength);
  std::vector<std::uint32_t> levels;
  levels.push_back(0);  // start bit
  unsigned ones = 0;
  for (unsigned i = 0; i < dataBits; ++i) {
    const unsigned bit = (byte >> i) & 1u;
    ones += bit;
    levels.push_back(bit);
  }
  if (lcr_ & kLcrParityEnable) {
    unsigned parity = 0;
    switch ((lcr_ >> kLcrParitySelectShift) & 3) {
      case 0:  // odd
        // 0x41 with 8 data bits has two ones, so odd parity sends a 1 and even parity a 0.
        parity = (ones & 1u) ? 0 : 1;
        break;
      case 1:  // even
        parity = ones & 1u;
        break;
      case 2:  // forced 1
        parity = 1;
        break;
      default:  // forced 0
        parity = 0;
        break;
    }
    if (errors & kLsrPe) parity ^= 1u;
    levels.push_back(parity);
  }
  // One entry is enough for longer stop times too, because the line simply stays high until the
  // next start bit.
  levels.push_back((errors & kLsrFe) ? 0 : 1);  // stop bit
  if (errors & kLsrBi) {
    for (auto& level : levels) level = 0;
  }

  const Time start = now();
  const Time bit = bitTime();
  // The scheduled changes keep this pointer, so `line` must outlive them. Both callers pass a name
  // stored in the port; a temporary string would dangle.
  const std::string* name = &line;
  const std::uint64_t generation = generation_;
  auto change = [this, name, generation](Time when, std::uint32_t level) {
    schedule(when, [this, name, generation, level] {
      if (generation == generation_) signalChanged(*name, level);
    });
  };
  std::uint32_t previous = 1;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // Only edges are scheduled. Byte 0x0F with 8 data bits and no parity changes the line at bit
    // times 0, 1, 5 and 9.
    if (levels[i] == previous) continue;
    previous = levels[i];
    change(start + i * bit, levels[i]);
  }
  // After a break or a framing error the line is still low here and returns to idle when the
  // character time ends.
  if (previous != 1) change(start + characterTime(), 1);
}

// ---- The board's two ports --------------------------------------------------

Uart& uart0() {
  static Uart port("UART0", UART0_IRQn, 3, false);
  return port;
}

Uart& uart1() {
  static Uart port("UART1", UART1_IRQn, 4, true);
  return port;
}

void installUarts() {
  // TXD0 and RXD0: P0.2 and P0.3, function 1. TXD1 and RXD1: P0.15 and
  // P0.16 with function 1, or P2.0 and P2.1 with function 2.
  uart0().setPinRouting([] { return pinFunction(0, 2) == 1; },
                        [] { return pinFunction(0, 3) == 1; });
  // The checks run for each character, so a pin function changed while the program runs takes
  // effect without calling this again.
  uart1().setPinRouting(
      [] { return pinFunction(0, 15) == 1 || pinFunction(2, 0) == 2; },
      [] { return pinFunction(0, 16) == 1 || pinFunction(2, 1) == 2; });
  mapDevice(LPC_UART0_BASE, 0x4000, &uart0(), &sim_block_UART0);
  mapDevice(LPC_UART1_BASE, 0x4000, &uart1(), &sim_block_UART1);
  onPowerOn([] {
    uart0().reset();
    uart1().reset();
  });
}

}  // namespace sim
