/* Clock set-up of the LPC17xx. */
#ifndef VELTOR_SYSTEM_LPC17XX_H
#define VELTOR_SYSTEM_LPC17XX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Core clock in Hz; starts at the internal RC oscillator's 4 MHz. */
extern uint32_t SystemFrequency;

/* Applies the clock configuration: oscillator, PLL0, PLL1, dividers, power,
 * flash timing. Called once by the reset handler. */
void SystemInit(void);
/* Recomputes SystemFrequency from the clock registers. */
void SystemClockUpdate(void);

#ifdef __cplusplus
}
#endif

#endif
