// The register description of the board's peripheral blocks (registers.h),
// from the models' own offset constants.
#include "sim/models/registers.h"

#include <cstring>

#include "LPC17xx.h"
#include "sim/models/gpio.h"
#include "sim/models/pincon.h"
#include "sim/models/pwm.h"
#include "sim/models/sysctl.h"
#include "sim/models/uart.h"

namespace sim {
namespace {

// These values describe a register for the printed view. DescribedRegisters::has() compares
// offsets and does not look at them, so marking a row RO does not stop a model from taking a write
// there.
constexpr Access RO = Access::ReadOnly;
constexpr Access WO = Access::WriteOnly;
constexpr Access RW = Access::ReadWrite;

// Taking the array by reference lets the compiler deduce N, so a field count follows its table
// when rows are added; kPllStatFields gives 5. A pointer argument does not compile, where a sizeof
// division would quietly give a wrong count.
template <std::size_t N>
constexpr std::size_t countOf(const FieldInfo (&)[N]) {
  return N;
}

// ---- System control ---------------------------------------------------------

constexpr FieldInfo kPllStatFields[] = {
    {"MSEL", 0, 15, RO, "multiplier, less one"},
    {"NSEL", 16, 8, RO, "pre-divider, less one"},
    {"PLLE", 24, 1, RO, "enabled (as fed)"},
    {"PLLC", 25, 1, RO, "connected (as fed)"},
    {"PLOCK", 26, 1, RO, "locked"},
};
// A write to PLL0CON is held back until a feed, and a read returns what was written. The bits in
// effect show as PLLE and PLLC of PLL0STAT, which is why the two tables word them differently.
constexpr FieldInfo kPllConFields[] = {
    {"PLLE", 0, 1, RW, "enable, taken at the next feed"},
    {"PLLC", 1, 1, RW, "connect, taken at the next feed"},
};
// OSCSTAT shares the word with two writable bits but is read-only: SystemControl keeps the old bit
// on a write to SCS and sets it itself once the start-up time has passed.
constexpr FieldInfo kScsFields[] = {
    {"OSCRANGE", 4, 1, RW, "main oscillator range: 15 to 25 MHz"},
    {"OSCEN", 5, 1, RW, "main oscillator enable"},
    {"OSCSTAT", 6, 1, RO, "main oscillator ready"},
};
// Two bits leave room for the value 3, which the model treats like 0, the internal RC oscillator.
constexpr FieldInfo kClksrcselFields[] = {
    {"CLKSRC", 0, 2, RW, "PLL0 clock source: 0 IRC, 1 main oscillator, 2 RTC"},
};
// The field holds the divisor less one, so a value of 3 divides by 4 and 0 passes the clock
// undivided.
constexpr FieldInfo kCclkcfgFields[] = {
    {"CCLKSEL", 0, 8, RW, "PLL0 output divided by this plus one"},
};
// Two entries share a line, in rising bit order. Bits 0, 5, 11, 20 and 28 have no entry. The PWM1
// bit here, 6, has to agree with Pwm1::kPconpBit, since nothing ties the two together at compile
// time.
constexpr FieldInfo kPconpFields[] = {
    {"PCTIM0", 1, 1, RW, "timer 0"},     {"PCTIM1", 2, 1, RW, "timer 1"},
    {"PCUART0", 3, 1, RW, "UART0"},      {"PCUART1", 4, 1, RW, "UART1"},
    {"PCPWM1", 6, 1, RW, "PWM1"},        {"PCI2C0", 7, 1, RW, "I2C0"},
    {"PCSPI", 8, 1, RW, "SPI"},          {"PCRTC", 9, 1, RW, "RTC"},
    {"PCSSP1", 10, 1, RW, "SSP1"},       {"PCADC", 12, 1, RW, "ADC"},
    {"PCCAN1", 13, 1, RW, "CAN1"},       {"PCCAN2", 14, 1, RW, "CAN2"},
    {"PCGPIO", 15, 1, RW, "GPIO"},       {"PCRIT", 16, 1, RW, "RIT"},
    {"PCMCPWM", 17, 1, RW, "motor PWM"}, {"PCQEI", 18, 1, RW, "QEI"},
    {"PCI2C1", 19, 1, RW, "I2C1"},       {"PCSSP0", 21, 1, RW, "SSP0"},
    {"PCTIM2", 22, 1, RW, "timer 2"},    {"PCTIM3", 23, 1, RW, "timer 3"},
    {"PCUART2", 24, 1, RW, "UART2"},     {"PCUART3", 25, 1, RW, "UART3"},
    {"PCI2C2", 26, 1, RW, "I2C2"},       {"PCI2S", 27, 1, RW, "I2S"},
    {"PCGPDMA", 29, 1, RW, "GPDMA"},     {"PCENET", 30, 1, RW, "Ethernet"},
    {"PCUSB", 31, 1, RW, "USB"},
};

using Sc = SystemControl;
// SystemControl asks this table whether an offset exists before it reaches its own switch. A
// register added to readWord() and writeWord() without a row here would be logged as reserved,
// read as zero and ignore writes; a row without a case would be accepted silently and do nothing.
constexpr RegisterInfo kScRegisters[] = {
    {"FLASHCFG", Sc::kFLASHCFG, RW, Sc::kFlashcfgReset, "flash accelerator"},
    {"PLL0CON", Sc::kPLL0CON, RW, 0, "PLL0 control", kPllConFields,
     countOf(kPllConFields)},
    {"PLL0CFG", Sc::kPLL0CFG, RW, 0, "PLL0 configuration"},
    {"PLL0STAT", Sc::kPLL0STAT, RO, 0, "PLL0 status", kPllStatFields,
     countOf(kPllStatFields)},
    {"PLL0FEED", Sc::kPLL0FEED, WO, 0, "PLL0 feed: 0xAA then 0x55"},
    {"PLL1CON", Sc::kPLL1CON, RW, 0, "PLL1 control"},
    {"PLL1CFG", Sc::kPLL1CFG, RW, 0, "PLL1 configuration"},
    {"PLL1STAT", Sc::kPLL1STAT, RO, 0, "PLL1 status"},
    {"PLL1FEED", Sc::kPLL1FEED, WO, 0, "PLL1 feed"},
    {"PCON", Sc::kPCON, RW, 0, "power control"},
    {"PCONP", Sc::kPCONP, RW, Sc::kPconpReset, "peripheral power", kPconpFields,
     countOf(kPconpFields)},
    {"CCLKCFG", Sc::kCCLKCFG, RW, 0, "CPU clock divider", kCclkcfgFields,
     countOf(kCclkcfgFields)},
    {"USBCLKCFG", Sc::kUSBCLKCFG, RW, 0, "USB clock divider"},
    {"CLKSRCSEL", Sc::kCLKSRCSEL, RW, 0, "PLL0 clock source", kClksrcselFields,
     countOf(kClksrcselFields)},
    {"EXTINT", Sc::kEXTINT, RW, 0, "external interrupt flags"},
    {"EXTMODE", Sc::kEXTMODE, RW, 0, "external interrupt mode"},
    {"EXTPOLAR", Sc::kEXTPOLAR, RW, 0, "external interrupt polarity"},
    {"RSID", Sc::kRSID, RW, 0, "reset source"},
    {"SCS", Sc::kSCS, RW, 0, "system controls and status", kScsFields,
     countOf(kScsFields)},
    {"IRCTRIM", Sc::kIRCTRIM, RW, 0, "IRC trim"},
    {"PCLKSEL0", Sc::kPCLKSEL0, RW, 0, "peripheral clocks 0"},
    {"PCLKSEL1", Sc::kPCLKSEL1, RW, 0, "peripheral clocks 1"},
    {"USBIntSt", Sc::kUSBIntSt, RO, 0, "USB interrupt status"},
    {"DMAREQSEL", Sc::kDMAREQSEL, RW, 0, "DMA request select"},
    {"CLKOUTCFG", Sc::kCLKOUTCFG, RW, 0, "clock output"},
};

// ---- Pin connect --------------------------------------------------------

using Pc = PinConnect;
// PINSEL0 to PINSEL9 are consecutive words with two registers to a port, the even one for pins 0
// to 15 and the odd one for pins 16 to 31. PINSEL3, for example, sits 3 * 4 = 0x0C above PINSEL0
// and covers the upper half of port 1. PINMODE0 to PINMODE9 follow the same pattern, while the
// open drain registers take one word for a whole port.
constexpr RegisterInfo kPinconRegisters[] = {
    {"PINSEL0", Pc::kPINSEL0 + 0x00, RW, 0, "pin functions P0.0-15"},
    {"PINSEL1", Pc::kPINSEL0 + 0x04, RW, 0, "pin functions P0.16-31"},
    {"PINSEL2", Pc::kPINSEL0 + 0x08, RW, 0, "pin functions P1.0-15"},
    {"PINSEL3", Pc::kPINSEL0 + 0x0C, RW, 0, "pin functions P1.16-31"},
    {"PINSEL4", Pc::kPINSEL0 + 0x10, RW, 0, "pin functions P2.0-15"},
    {"PINSEL5", Pc::kPINSEL0 + 0x14, RW, 0, "pin functions P2.16-31"},
    {"PINSEL6", Pc::kPINSEL0 + 0x18, RW, 0, "pin functions P3.0-15"},
    {"PINSEL7", Pc::kPINSEL0 + 0x1C, RW, 0, "pin functions P3.16-31"},
    {"PINSEL8", Pc::kPINSEL0 + 0x20, RW, 0, "pin functions P4.0-15"},
    {"PINSEL9", Pc::kPINSEL0 + 0x24, RW, 0, "pin functions P4.16-31"},
    {"PINSEL10", Pc::kPINSEL10, RW, 0, "trace port"},
    {"PINMODE0", Pc::kPINMODE0 + 0x00, RW, 0, "pulls P0.0-15"},
    {"PINMODE1", Pc::kPINMODE0 + 0x04, RW, 0, "pulls P0.16-31"},
    {"PINMODE2", Pc::kPINMODE0 + 0x08, RW, 0, "pulls P1.0-15"},
    {"PINMODE3", Pc::kPINMODE0 + 0x0C, RW, 0, "pulls P1.16-31"},
    {"PINMODE4", Pc::kPINMODE0 + 0x10, RW, 0, "pulls P2.0-15"},
    {"PINMODE5", Pc::kPINMODE0 + 0x14, RW, 0, "pulls P2.16-31"},
    {"PINMODE6", Pc::kPINMODE0 + 0x18, RW, 0, "pulls P3.0-15"},
    {"PINMODE7", Pc::kPINMODE0 + 0x1C, RW, 0, "pulls P3.16-31"},
    {"PINMODE8", Pc::kPINMODE0 + 0x20, RW, 0, "pulls P4.0-15"},
    {"PINMODE9", Pc::kPINMODE9, RW, 0, "pulls P4.16-31"},
    {"PINMODE_OD0", Pc::kPINMODE_OD0 + 0x00, RW, 0, "open drain port 0"},
    {"PINMODE_OD1", Pc::kPINMODE_OD0 + 0x04, RW, 0, "open drain port 1"},
    {"PINMODE_OD2", Pc::kPINMODE_OD0 + 0x08, RW, 0, "open drain port 2"},
    {"PINMODE_OD3", Pc::kPINMODE_OD0 + 0x0C, RW, 0, "open drain port 3"},
    {"PINMODE_OD4", Pc::kPINMODE_OD4, RW, 0, "open drain port 4"},
    {"I2CPADCFG", Pc::kI2CPADCFG, RW, 0, "I2C0 pads"},
};

// ---- GPIO port 0 ------------------------------------------------------------

constexpr RegisterInfo kGpio0Registers[] = {
    {"FIODIR", Gpio0::kFIODIR, RW, 0, "direction: 1 output"},
    {"FIOMASK", Gpio0::kFIOMASK, RW, 0, "mask: 1 pin left alone"},
    {"FIOPIN", Gpio0::kFIOPIN, RW, 0, "pin levels; writes the output latch"},
    {"FIOSET", Gpio0::kFIOSET, RW, 0, "ones set outputs; reads the latch"},
    {"FIOCLR", Gpio0::kFIOCLR, WO, 0, "ones clear outputs"},
};

// ---- UARTs --------------------------------------------------------------

constexpr FieldInfo kLcrFields[] = {
    {"WLS", 0, 2, RW, "word length: 5 to 8 bits"},
    {"SBS", 2, 1, RW, "two stop bits"},
    {"PE", 3, 1, RW, "parity enable"},
    {"PS", 4, 2, RW, "parity: odd, even, forced 1, forced 0"},
    {"BC", 6, 1, RW, "break"},
    {"DLAB", 7, 1, RW, "divisor latch access"},
};
// The LSR row below gives a reset value of 0x60, which is bits 5 and 6 of this table: THRE and
// TEMT set, as fits a transmitter with nothing to send.
constexpr FieldInfo kLsrFields[] = {
    {"RDR", 0, 1, RO, "receiver data ready"},
    {"OE", 1, 1, RO, "overrun"},
    {"PE", 2, 1, RO, "parity error"},
    {"FE", 3, 1, RO, "framing error"},
    {"BI", 4, 1, RO, "break"},
    {"THRE", 5, 1, RO, "transmit holding register empty"},
    {"TEMT", 6, 1, RO, "transmitter empty"},
    {"RXFE", 7, 1, RO, "error in the receive FIFO"},
};
// These fields hold for the offset while DLAB is 0. DLM, at the same offset with DLAB 1, is a
// plain divisor byte and so its row carries no fields.
constexpr FieldInfo kIerFields[] = {
    {"RBRIE", 0, 1, RW, "receive data interrupt"},
    {"THREIE", 1, 1, RW, "transmit holding register empty interrupt"},
    {"RXLIE", 2, 1, RW, "receive line status interrupt"},
};
// Both values share the low byte. A register value of 0x21 means DIVADDVAL 1 and MULVAL 2.
constexpr FieldInfo kFdrFields[] = {
    {"DIVADDVAL", 0, 4, RW, "fractional divider: added"},
    {"MULVAL", 4, 4, RW, "fractional divider: multiplier"},
};
// The single field sits at the top of the low byte, so the register holds 0x80 while the
// transmitter is enabled.
constexpr FieldInfo kTerFields[] = {
    {"TXEN", 7, 1, RW, "transmitter enabled"},
};

// Both UARTs' registers in one table: UART0 is the IrDA control and the
// registers both have, UART1 the registers both have and the modem lines.
constexpr RegisterInfo kUartRegisters[] = {
    {"ICR", Uart::kIcr, RW, 0, "IrDA control"},
    {"RBR", Uart::kRbrThrDll, RO, 0, "receive buffer (DLAB 0)"},
    {"THR", Uart::kRbrThrDll, WO, 0, "transmit holding (DLAB 0)", nullptr, 0,
     "RBR"},
    {"DLL", Uart::kRbrThrDll, RW, 1, "divisor latch low (DLAB 1)", nullptr, 0,
     "RBR"},
    {"IER", Uart::kIerDlm, RW, 0, "interrupt enable (DLAB 0)", kIerFields,
     countOf(kIerFields)},
    {"DLM", Uart::kIerDlm, RW, 0, "divisor latch high (DLAB 1)", nullptr, 0,
     "IER"},
    {"IIR", Uart::kIirFcr, RO, 1, "interrupt identification"},
    {"FCR", Uart::kIirFcr, WO, 0, "FIFO control", nullptr, 0, "IIR"},
    {"LCR", Uart::kLcr, RW, 0, "line control", kLcrFields, countOf(kLcrFields)},
    {"LSR", Uart::kLsr, RO, 0x60, "line status", kLsrFields,
     countOf(kLsrFields)},
    {"SCR", Uart::kScr, RW, 0, "scratch pad"},
    {"ACR", Uart::kAcr, RW, 0, "auto-baud control"},
    {"FDR", Uart::kFdr, RW, Uart::kFdrReset, "fractional divider", kFdrFields,
     countOf(kFdrFields)},
    {"TER", Uart::kTer, RW, Uart::kTerReset, "transmit enable", kTerFields,
     countOf(kTerFields)},
    {"MCR", Uart::kMcr, RW, 0, "modem control"},
    {"MSR", Uart::kMsr, RO, 0, "modem status"},
};
// Taken from the table, now 16 rows, so that both UART views below grow when a shared register is
// added. The views are cut out by position, which makes the row order part of the contract: ICR
// first, MCR and MSR last, shared rows in between.
constexpr std::size_t kUartCount =
    sizeof kUartRegisters / sizeof kUartRegisters[0];
// UART0 is the leading 14 of the 16 rows. A row appended after MSR would push MCR into this view
// and drop out of it itself.
constexpr std::size_t kUart0Count = kUartCount - 2;  // without MCR, MSR
// Starting one row later skips ICR. The view is a pointer into the shared table, not a copy.
constexpr const RegisterInfo* kUart1Registers = kUartRegisters + 1;
// One less than the full count because the start has moved by one: 15 rows, RBR to MSR. With the
// full count a reader would run past the end of the array.
constexpr std::size_t kUart1Count = kUartCount - 1;  // without ICR

// ---- PWM1 ---------------------------------------------------------------

constexpr FieldInfo kTcrFields[] = {
    {"CE", 0, 1, RW, "counter enable"},
    {"CR", 1, 1, RW, "counter reset"},
    {"PWMEN", 3, 1, RW, "PWM mode"},
};
// The select bit of output n is bit n and its enable bit is bit n + 8, so PWM1.3 uses bits 3 and
// 11. PWM1.1 has an enable bit but no double edge entry.
constexpr FieldInfo kPcrFields[] = {
    {"PWMSEL2", 2, 1, RW, "PWM1.2 double edge"},
    {"PWMSEL3", 3, 1, RW, "PWM1.3 double edge"},
    {"PWMSEL4", 4, 1, RW, "PWM1.4 double edge"},
    {"PWMSEL5", 5, 1, RW, "PWM1.5 double edge"},
    {"PWMSEL6", 6, 1, RW, "PWM1.6 double edge"},
    {"PWMENA1", 9, 1, RW, "PWM1.1 output enable"},
    {"PWMENA2", 10, 1, RW, "PWM1.2 output enable"},
    {"PWMENA3", 11, 1, RW, "PWM1.3 output enable"},
    {"PWMENA4", 12, 1, RW, "PWM1.4 output enable"},
    {"PWMENA5", 13, 1, RW, "PWM1.5 output enable"},
    {"PWMENA6", 14, 1, RW, "PWM1.6 output enable"},
};

// The match registers are not contiguous: MR0 to MR3 lie at 0x18 to 0x24, MR4 to MR6 at 0x40 to
// 0x48, with the capture registers between them. Gaps such as 0x3C, or 0x54 to 0x6C, have no row,
// so DescribedRegisters("PWM1") answers false for them.
constexpr RegisterInfo kPwm1Registers[] = {
    {"IR", Pwm1::kIR, RW, 0, "interrupt flags: ones clear"},
    {"TCR", Pwm1::kTCR, RW, 0, "timer control", kTcrFields,
     countOf(kTcrFields)},
    {"TC", Pwm1::kTC, RW, 0, "timer counter"},
    {"PR", Pwm1::kPR, RW, 0, "prescale"},
    {"PC", Pwm1::kPC, RW, 0, "prescale counter"},
    {"MCR", Pwm1::kMCR, RW, 0, "match control"},
    {"MR0", Pwm1::kMR0, RW, 0, "match 0: the period"},
    {"MR1", Pwm1::kMR1, RW, 0, "match 1"},
    {"MR2", Pwm1::kMR2, RW, 0, "match 2"},
    {"MR3", Pwm1::kMR3, RW, 0, "match 3"},
    {"CCR", Pwm1::kCCR, RW, 0, "capture control"},
    {"CR0", Pwm1::kCR0, RO, 0, "capture 0"},
    {"CR1", Pwm1::kCR1, RO, 0, "capture 1"},
    {"CR2", Pwm1::kCR2, RO, 0, "capture 2"},
    {"CR3", Pwm1::kCR3, RO, 0, "capture 3"},
    {"MR4", Pwm1::kMR4, RW, 0, "match 4"},
    {"MR5", Pwm1::kMR5, RW, 0, "match 5"},
    {"MR6", Pwm1::kMR6, RW, 0, "match 6"},
    {"PCR", Pwm1::kPCR, RW, 0, "PWM control", kPcrFields, countOf(kPcrFields)},
    {"LER", Pwm1::kLER, RW, 0, "latch enable"},
    {"CTCR", Pwm1::kCTCR, RW, 0, "count control"},
};

// The counterpart of countOf() for register tables. UART1 cannot use it, because kUart1Registers
// is a pointer into a larger array, so its length is worked out by hand above.
template <std::size_t N>
constexpr std::size_t count(const RegisterInfo (&)[N]) {
  return N;
}

// The blocks as the board maps them (installBoard).
constexpr PeripheralInfo kPeripherals[] = {
    {"GPIO0", LPC_GPIO0_BASE, Gpio0::kBlockSize, "fast GPIO port 0",
     kGpio0Registers, count(kGpio0Registers)},
    {"UART0", LPC_UART0_BASE, 0x4000, "UART0", kUartRegisters, kUart0Count},
    {"UART1", LPC_UART1_BASE, 0x4000, "UART1 (with modem lines)",
     kUart1Registers, kUart1Count},
    {"PWM1", LPC_PWM1_BASE, 0x4000, "PWM1", kPwm1Registers,
     count(kPwm1Registers)},
    {"PINCON", LPC_PINCON_BASE, 0x4000, "pin connect block", kPinconRegisters,
     count(kPinconRegisters)},
    {"SC", LPC_SC_BASE, 0x4000, "system control: clocks, PLLs, power",
     kScRegisters, count(kScRegisters)},
};

}  // namespace

// The count is stored through n without a check, so n must not be null. The returned table has
// static storage: it stays valid for the whole run and the caller does not free it.
const PeripheralInfo* boardPeripherals(std::size_t* n) {
  *n = sizeof kPeripherals / sizeof kPeripherals[0];
  return kPeripherals;
}

// The comparison is exact, including case: "UART0" is found and "uart0" gives null. The name
// itself must not be null, since strcmp reads it.
const PeripheralInfo* boardPeripheral(const char* name) {
  for (const PeripheralInfo& p : kPeripherals) {
    // p is a reference to the table element, so the address returned outlives the loop. Iterating
    // by value would return a pointer to a dead local.
    if (std::strcmp(p.name, name) == 0) return &p;
  }
  return nullptr;
}

// The name is looked up once and the pointer kept. Because kPeripherals is constexpr it is ready
// before any dynamic initialization, so a model may hold a DescribedRegisters object at namespace
// scope, as the system control model does, whatever the order in which source files are
// initialized.
DescribedRegisters::DescribedRegisters(const char* block)
    : block_(boardPeripheral(block)) {}

// The argument must be the word-aligned offset. Callers first clear the low two bits, so that a
// byte access at 0x05 of PWM1 is looked up as 0x04, TCR; passed unaligned, it would match no row.
bool DescribedRegisters::has(std::uint32_t word) const {
  // A block name that was not found makes the model decode nothing, so its accesses come out as
  // reserved ones instead of following a null pointer.
  if (block_ == nullptr) return false;
  for (std::size_t r = 0; r < block_->registerCount; ++r) {
    // Several rows may share an offset, as RBR, THR and DLL do. The first match settles the
    // answer, since the question is whether the address exists and not which register it selects.
    if (block_->registers[r].offset == word) return true;
  }
  return false;
}

}  // namespace sim
