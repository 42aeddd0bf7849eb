/* Status LED on P0.22. The pin's level is the module's only state. */
#include "leds.h"

#include <stdint.h>

#include "LPC17xx.h"

/* P0.22: bit 22 of port 0; its function is PINSEL1 bits 13:12. */
#define LED2_PIN ((uint32_t)1 << 22)
#define LED2_PINSEL1_MASK ((uint32_t)0x3 << 12)

void led2_init(void) {
  LPC_PINCON->PINSEL1 &= ~LED2_PINSEL1_MASK; /* function 00: GPIO */
  LPC_GPIO0->FIODIR |= LED2_PIN;             /* output */
}

void led2_on(void) { LPC_GPIO0->FIOSET = LED2_PIN; }

void led2_off(void) { LPC_GPIO0->FIOCLR = LED2_PIN; }

void led2_invert(void) {
  /* One reading decides both writes: FIOCLR drives the pin low if it was
   * high, FIOSET drives it high if it was low; the other write carries no
   * 1 bit. */
  const uint32_t ledstate = LPC_GPIO0->FIOPIN;
  LPC_GPIO0->FIOCLR = ledstate & LED2_PIN;
  LPC_GPIO0->FIOSET = (~ledstate) & LED2_PIN;
}
