// UART0 and UART1 of the simulated LPC1768 at register level: divisor
// latch, 16-byte receive and transmit FIFOs, the interrupt identification
// with the chip's priorities, line status with clear-on-read errors, the
// character time-out, and character timing from the divisor and the
// peripheral clock.
//
// The "wire" on each side is byte-wise: bytes written to THR leave the
// transmit FIFO one character time apart and are handed to the transmit
// sinks when their stop bit ends; bytes injected on the receive side travel
// one character time each before they land in the receive FIFO.
#ifndef VELTOR_SIM_MODELS_UART_H
#define VELTOR_SIM_MODELS_UART_H

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/sim.h"
#include "sim/models/registers.h"

namespace sim {

class Uart : public Device {
 public:
  // Line conditions of an injected character.
  enum LineError : unsigned {
    kNoError = 0,
    kParityError = 1u << 0,   // LSR PE
    kFramingError = 1u << 1,  // LSR FE
    kBreak = 1u << 2,         // LSR BI; the character is received as 0x00
  };

  // Register offsets within the block.
  enum : std::uint32_t {
    kRbrThrDll = 0x00,
    kIerDlm = 0x04,
    kIirFcr = 0x08,
    kLcr = 0x0C,
    kMcr = 0x10,  // UART1 only
    kLsr = 0x14,
    kMsr = 0x18,  // UART1 only
    kScr = 0x1C,
    kAcr = 0x20,
    kIcr = 0x24,  // UART0 only (IrDA)
    kFdr = 0x28,
    kTer = 0x30,
  };

  static constexpr unsigned kFifoDepth = 16;
  // Reset values: FDR with MULVAL 1 and DIVADDVAL 0, TER with the
  // transmitter enabled.
  static constexpr std::uint8_t kFdrReset = 0x10;
  static constexpr std::uint8_t kTerReset = 0x80;

  // `name` prefixes the line signals ("UART0" gives "UART0.TXD" and
  // "UART0.RXD"); `irq` is the NVIC interrupt number; `pclkIndex` is the
  // PCLKSEL field of the peripheral clock; `withModem` adds UART1's MCR and
  // MSR.
  Uart(std::string name, int irq, unsigned pclkIndex, bool withModem);

  // Device.
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  // Back to the chip's reset state: registers, FIFOs, both wires idle and
  // empty, pending events cancelled, interrupt line low. Sinks, observers
  // and the line-signal flag stay.
  void reset();

  // ---- Receive side ------------------------------------------------------
  // Puts one character on the receive wire. Characters travel one after
  // the other, each taking one character time, and enter the receive FIFO
  // when their stop bit ends. `lineErrors` is a set of LineError bits.
  void injectRx(std::uint8_t byte, unsigned lineErrors = kNoError);
  // Characters injected but not yet in the receive FIFO (the one being
  // received included).
  std::size_t rxWireBacklog() const;
  // Characters in the receive FIFO.
  std::size_t rxFifoLevel() const { return rxFifo_.size(); }

  // ---- Transmit side -----------------------------------------------------
  // Receives every transmitted byte when its stop bit ends (virtual time is
  // then sim::now()). Returns an id for removeTxSink.
  using TxSink = std::function<void(std::uint8_t)>;
  int addTxSink(TxSink sink);
  void removeTxSink(int id);
  std::size_t txFifoLevel() const { return txFifo_.size(); }
  bool transmitterIdle() const { return !tsrBusy_; }

  // ---- Pins --------------------------------------------------------------
  // Whether the port's TXD and RXD signals reach their pins (the pin
  // connect block decides). A transmitted byte whose TXD is not on a pin
  // reaches no sink; a character that ends while RXD is not on a pin is not
  // received. Without checks both count as connected.
  using PinCheck = std::function<bool()>;
  void setPinRouting(PinCheck txd, PinCheck rxd);

  // ---- Timing ------------------------------------------------------------
  // Length of one bit and one character (start, data, parity, stop bits as
  // LCR sets them) at the current divisor and peripheral clock, in
  // picoseconds.
  Time bitTime() const;
  Time characterTime() const;

  // ---- Observation -------------------------------------------------------
  // When on, TXD and RXD line levels are reported bit by bit with
  // sim::signalChanged("<name>.TXD" / "<name>.RXD", level). Off by default:
  // it costs about ten events per character.
  void setLineSignals(bool on);
  bool lineSignals() const { return lineSignals_; }
  // Register writes through the bus since the last reset.
  std::uint64_t registerWrites() const { return writes_; }
  // The interrupt line's level as last driven.
  bool irqLine() const { return irqLevel_; }
  const std::string& name() const { return name_; }
  int irq() const { return irq_; }

 private:
  struct RxChar {
    std::uint8_t byte;
    unsigned errors;  // LSR PE/FE/BI bits of this character
  };

  std::uint32_t divisor() const;
  std::uint32_t pclkHz() const;
  unsigned halfBitsPerCharacter() const;
  bool dlab() const;  // LCR's divisor latch access bit

  std::uint8_t readRbr();
  std::uint8_t readIir();
  std::uint8_t readLsr();
  std::uint8_t lsrValue() const;
  void writeThr(std::uint8_t byte);
  void writeIer(std::uint32_t value);
  void writeFcr(std::uint8_t value);
  void resetRxFifo();
  void resetTxFifo();

  // The identification of the highest-priority enabled pending cause
  // (IIR bits 3:1), or 0 with `pending` false.
  std::uint8_t identify(bool* pending) const;
  void updateIrq();

  void rxActivity();
  void rxFifoHeadChanged();
  void startRxCharacter();
  void finishRxCharacter();
  void timeoutExpired();
  void startTxCharacter();
  void finishTxCharacter();
  void emitFrame(const std::string& line, std::uint8_t byte, unsigned errors);

  std::string name_;
  DescribedRegisters registers_;  // the offsets decoded
  std::string txdName_;
  std::string rxdName_;
  int irq_;
  unsigned pclkIndex_;
  bool withModem_;

  // Registers.
  std::uint8_t dll_ = 1;
  std::uint8_t dlm_ = 0;
  std::uint32_t ier_ = 0;
  std::uint8_t lcr_ = 0;
  std::uint8_t scr_ = 0;
  std::uint8_t mcr_ = 0;
  std::uint8_t msr_ = 0;
  std::uint32_t acr_ = 0;
  std::uint32_t icr_ = 0;
  std::uint8_t fdr_ = kFdrReset;
  std::uint8_t ter_ = kTerReset;
  bool fifoEnabled_ = false;
  unsigned rxTrigger_ = 1;

  // Receive side.
  std::deque<RxChar> rxFifo_;
  std::uint8_t lsrErrors_ = 0;   // latched OE/PE/FE/BI, cleared by reading LSR
  bool headErrorsSeen_ = false;  // LSR was read with the head's errors shown
  std::deque<RxChar> rxWire_;    // injected, not yet received
  bool rxBusy_ = false;          // a character is on the receive wire
  EventId rxEvent_ = 0;
  bool timeoutPending_ = false;  // CTI
  bool timeoutScheduled_ = false;
  EventId timeoutEvent_ = 0;

  // Transmit side.
  std::deque<std::uint8_t> txFifo_;
  bool tsrBusy_ = false;
  std::uint8_t tsr_ = 0;
  EventId txEvent_ = 0;
  bool threPending_ = false;  // the THRE interrupt cause

  // The last character time worked out, and what it was worked out from:
  // it is asked for at every character, and its inputs rarely change.
  struct CharacterTimeMemo {
    std::uint32_t divisor = 0;
    std::uint32_t pclkHz = 0;
    std::uint8_t fdr = 0;
    unsigned halfBits = 0;
    Time picos = 0;
  };
  mutable CharacterTimeMemo characterTimeMemo_;

  bool irqLevel_ = false;
  bool lineSignals_ = false;
  std::uint64_t generation_ = 0;  // counts resets; stale signal events check it
  std::uint64_t writes_ = 0;
  std::vector<std::pair<int, TxSink>> sinks_;
  PinCheck txdRouted_;
  PinCheck rxdRouted_;
  int nextSinkId_ = 1;
};

// The two ports of the board; they exist from program start and are placed
// on the bus by installUarts() (models.h).
Uart& uart0();
Uart& uart1();

}  // namespace sim

#endif
