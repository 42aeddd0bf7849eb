/* Clock set-up of the LPC17xx: the 12 MHz crystal through PLL0 gives a core
 * clock of 72 MHz, every peripheral runs at a quarter of it (18 MHz), PLL1
 * gives the 48 MHz USB clock. The same source serves the chip and the
 * simulator. */
#include "system_LPC17xx.h"

#include "LPC17xx.h"
#include "veltor_halt.h"

/* ---- Clock configuration ------------------------------------------------ */
#define CLOCK_SETUP 1            /* the clocks are set up at reset */
#define SCS_Val 0x00000020       /* main oscillator on, range 1 to 20 MHz */
#define CLKSRCSEL_Val 0x00000001 /* PLL0 input: main oscillator */
#define PLL0_SETUP 1
#define PLL0CFG_Val 0x0000000B /* M = 12, N = 1 */
#define PLL1_SETUP 1
#define PLL1CFG_Val 0x00000023   /* M = 4, P = 2 */
#define CCLKCFG_Val 0x00000003   /* core clock = PLL0 output / 4 */
#define USBCLKCFG_Val 0x00000000 /* not written while PLL1 is set up */
#define PCLKSEL0_Val 0x00000000  /* every peripheral clock = core clock / 4 */
#define PCLKSEL1_Val 0x00000000
#define PCONP_Val 0x042887DE
#define CLKOUTCFG_Val 0x00000000 /* clock output off */
#define FLASH_SETUP 1
#define FLASHCFG_Val 0x0000303A /* four core clocks per flash access */

/* ---- Oscillator frequencies (Hz) ----------------------------------------- */
#define XTAL (12000000UL)
#define OSC_CLK (XTAL)
#define RTC_CLK (32000UL)
#define IRC_OSC (4000000UL)

/* ---- Register bits ------------------------------------------------------- */
#define SCS_OSCEN (1UL << 5)
#define SCS_OSCSTAT (1UL << 6)
#define PLL0STAT_PLLE (1UL << 24)
#define PLL0STAT_PLLC (1UL << 25)
#define PLL0STAT_PLOCK (1UL << 26)
#define PLL1STAT_PLOCK (1UL << 10)
#define PLLCON_ENABLE 0x01
#define PLLCON_ENABLE_CONNECT 0x03

/* The core clock the chip starts on: the internal RC oscillator. */
uint32_t SystemFrequency = IRC_OSC;

static void pll0_feed(void) {
  LPC_SC->PLL0FEED = 0xAA;
  LPC_SC->PLL0FEED = 0x55;
}

static void pll1_feed(void) {
  LPC_SC->PLL1FEED = 0xAA;
  LPC_SC->PLL1FEED = 0x55;
}

void SystemInit(void) {
#if (CLOCK_SETUP)
  LPC_SC->SCS = SCS_Val;
  if (SCS_Val & SCS_OSCEN) {
    while ((LPC_SC->SCS & SCS_OSCSTAT) == 0) {
      VELTOR_WAIT_HINT();
    }
  }

  LPC_SC->CCLKCFG = CCLKCFG_Val;
  LPC_SC->PCLKSEL0 = PCLKSEL0_Val;
  LPC_SC->PCLKSEL1 = PCLKSEL1_Val;
  LPC_SC->CLKSRCSEL = CLKSRCSEL_Val;

#if (PLL0_SETUP)
  LPC_SC->PLL0CFG = PLL0CFG_Val;
  pll0_feed();
  LPC_SC->PLL0CON = PLLCON_ENABLE;
  pll0_feed();
  while ((LPC_SC->PLL0STAT & PLL0STAT_PLOCK) == 0) {
    VELTOR_WAIT_HINT();
  }
  LPC_SC->PLL0CON = PLLCON_ENABLE_CONNECT;
  pll0_feed();
#endif

#if (PLL1_SETUP)
  LPC_SC->PLL1CFG = PLL1CFG_Val;
  pll1_feed();
  LPC_SC->PLL1CON = PLLCON_ENABLE;
  pll1_feed();
  while ((LPC_SC->PLL1STAT & PLL1STAT_PLOCK) == 0) {
    VELTOR_WAIT_HINT();
  }
  LPC_SC->PLL1CON = PLLCON_ENABLE_CONNECT;
  pll1_feed();
#else
  LPC_SC->USBCLKCFG = USBCLKCFG_Val;
#endif

  LPC_SC->PCONP = PCONP_Val;
  LPC_SC->CLKOUTCFG = CLKOUTCFG_Val;
#endif

#if (FLASH_SETUP)
  LPC_SC->FLASHCFG = FLASHCFG_Val;
#endif
}

void SystemClockUpdate(void) {
  uint32_t source;
  switch (LPC_SC->CLKSRCSEL & 0x03) {
    case 0:
      source = IRC_OSC;
      break;
    case 1:
      source = OSC_CLK;
      break;
    case 2:
      source = RTC_CLK;
      break;
    default:
      source = IRC_OSC;
      break;
  }

  const uint32_t divider = (LPC_SC->CCLKCFG & 0xFF) + 1;
  const uint32_t stat = LPC_SC->PLL0STAT;
  if ((stat & (PLL0STAT_PLLC | PLL0STAT_PLLE)) ==
      (PLL0STAT_PLLC | PLL0STAT_PLLE)) {
    const uint32_t m = (stat & 0x7FFF) + 1;
    const uint32_t n = ((stat >> 16) & 0xFF) + 1;
    SystemFrequency = source * ((2 * m) / n) / divider;
  } else {
    SystemFrequency = source / divider;
  }
}
