// The simulated LPC1768: the interface between the simulator's core
// (virtual time and events, the board's bus, interrupt lines and clocks, the
// CPU that runs the firmware) and the peripheral models, bridges and runner
// around it.
#ifndef VELTOR_SIM_SIM_H
#define VELTOR_SIM_SIM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/core/action.h"

namespace sim {

// Virtual time in picoseconds since power-on.
using Time = std::uint64_t;
constexpr Time kPicosPerSecond = 1'000'000'000'000ULL;
constexpr Time kPicosPerMilli = 1'000'000'000ULL;
constexpr Time kPicosPerMicro = 1'000'000ULL;

Time now();

// ---- Memory-mapped devices ------------------------------------------------
// A model answers the word accesses of one address range. Reads may have side
// effects (RBR, IIR). `offset` is relative to the range's base; `size` is 1,
// 2 or 4 bytes.
class Device {
 public:
  virtual ~Device() = default;
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value,
                     unsigned size) = 0;
};

// Places `dev` at chip addresses [base, base + size). `hostBlock` is the
// host object that stands for the register block (what LPC_UART0 points to
// on the host); register accesses through it reach `dev`.
void mapDevice(std::uint32_t base, std::uint32_t size, Device* dev,
               void* hostBlock);
// Register access from firmware code; each one is a point where the
// simulated CPU may take an interrupt. Addresses are chip addresses.
std::uint32_t busRead(std::uint32_t address, unsigned size);
void busWrite(std::uint32_t address, std::uint32_t value, unsigned size);
// The chip address of a host register object, or 0 when it lies in no
// mapped block.
std::uint32_t chipAddressOf(const void* hostRegister);

// ---- Events -----------------------------------------------------------------
// Callbacks run by the simulator core at their virtual time, outside any
// firmware context (like hardware acting on its own). They may raise IRQ
// lines and schedule further events. Ties run in the order of scheduling.
using EventId = std::uint64_t;
EventId schedule(Time when, Action&& action);
void cancel(EventId id);

// ---- Interrupt lines (NVIC external interrupts 0..34) ----------------------
// A level-sensitive line: while high, the interrupt is pending; the handler
// runs when it is enabled and its priority allows. After the handler
// returns, a line still high makes it pending again.
void setIrqLine(int irqNumber, bool high);
// Edge event: sets the pending bit once.
void pulseIrq(int irqNumber);

// ---- Clock -----------------------------------------------------------------
// The system-control model reports the core clock it produces; the CPU's
// cost model and SysTick follow it. Peripherals read their own clock from
// the system-control model (peripheralClockHz).
void setCoreClockHz(std::uint32_t hz);
std::uint32_t coreClockHz();
// PCLKSEL-derived peripheral clock of a peripheral, given its two-bit
// PCLKSEL field index (0..31 over PCLKSEL0/PCLKSEL1, as the chip numbers
// them: PCLKSEL0 bits 2k+1:2k are index k, PCLKSEL1 bits 2k+1:2k are
// index 16 + k).
std::uint32_t peripheralClockHz(unsigned pclkselIndex);
using PclkProvider = std::function<std::uint32_t(unsigned)>;
void setPeripheralClockProvider(PclkProvider provider);

// ---- Power-on and running without the scheduler --------------------------
// Models register a reset action; powerOn() runs every one of them, sets
// virtual time to 0 and clears the NVIC, so each test starts from reset.
void onPowerOn(std::function<void()> resetAction);
void powerOn();
// Lets virtual time run for `duration` from the calling code, which stands
// for thread-mode code before the scheduler starts (a test body): due events
// run and enabled interrupts are taken through g_pfnVectors on the way.
void runFor(Time duration);

// ---- Busy waiting ----------------------------------------------------------
// Firmware that spins on something only an interrupt or a peripheral can
// change calls this: virtual time runs on to the next event.
void busyWait();

// ---- Simulator messages ----------------------------------------------------
// The simulator's own messages (LED levels, bridges, faults). They go to the
// simulator's log (standard error by default), never to the console.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Waveforms -------------------------------------------------------------
// Observers of signal changes (a VCD writer, tests). `name` is a stable
// signal name such as "P0.22" or "UART0.TXD".
using SignalObserver =
    std::function<void(Time, const std::string& name, std::uint32_t value)>;
void addSignalObserver(SignalObserver observer);
void signalChanged(const std::string& name, std::uint32_t value);

}  // namespace sim

// The firmware stopped in an endless loop (a fault or default handler);
// the simulator reports it and stops the firmware.
extern "C" [[noreturn]] void sim_firmware_halted(const char* where);

#endif
