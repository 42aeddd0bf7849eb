/* PWM1 driver: register-level set-up of six single-edge outputs. */
#include "pwm.h"

#include "LPC17xx.h"

/* P2.0 to P2.5: PWM1.1 to PWM1.6, P2.6: PCAP1.0 (function 01 each);
 * P2.7 to P2.15: general-purpose I/O. */
#define PINSEL4_PWM1 0x00001555
#define LER_ALL \
  (LER0_EN | LER1_EN | LER2_EN | LER3_EN | LER4_EN | LER5_EN | LER6_EN)
#define PCR_OUTPUTS_ENABLED \
  (PWMENA1 | PWMENA2 | PWMENA3 | PWMENA4 | PWMENA5 | PWMENA6)
#define PWM1_ISER0_BIT ((uint32_t)1 << PWM1_IRQn)

volatile uint32_t match_counter1 = 0;

uint32_t PWM_Init(uint32_t ChannelNum, uint32_t cycle) {
  if (ChannelNum != 1) {
    return FALSE;
  }
  match_counter1 = 0;
  LPC_PINCON->PINSEL4 = PINSEL4_PWM1;

  LPC_PWM1->TCR = TCR_RESET; /* counter and prescaler held in reset */
  LPC_PWM1->PR = 0;          /* one count per PWM clock cycle */
  LPC_PWM1->MCR = PWMMR0I;   /* interrupt on MR0 only; nothing resets */

  LPC_PWM1->MR0 = cycle;
  LPC_PWM1->MR1 = (cycle * 5) / 6;
  LPC_PWM1->MR2 = (cycle * 2) / 3;
  LPC_PWM1->MR3 = cycle / 2;
  LPC_PWM1->MR4 = cycle / 3;
  LPC_PWM1->MR5 = cycle / 6;
  LPC_PWM1->MR6 = 0;
  LPC_PWM1->LER = LER_ALL;

  NVIC->ISER[0] = PWM1_ISER0_BIT;
  return TRUE;
}

void PWM_Set(uint32_t ChannelNum, uint32_t cycle, uint32_t offset) {
  if (ChannelNum != 1) {
    return;
  }
  LPC_PWM1->MR0 = cycle;
  LPC_PWM1->MR1 = (cycle * 5) / 6 + offset;
  LPC_PWM1->MR2 = (cycle * 2) / 3 + offset;
  LPC_PWM1->MR3 = cycle / 2 + offset;
  LPC_PWM1->MR4 = cycle / 3 + offset;
  LPC_PWM1->MR5 = cycle / 6 + offset;
  LPC_PWM1->MR6 = offset;
  LPC_PWM1->LER = LER_ALL;
}

void PWM_Start(uint32_t channelNum) {
  if (channelNum != 1) {
    return;
  }
  LPC_PWM1->PCR = PCR_OUTPUTS_ENABLED; /* six single-edge outputs */
  LPC_PWM1->TCR = TCR_CNT_EN | TCR_PWM_EN;
}

void PWM_Stop(uint32_t channelNum) {
  if (channelNum != 1) {
    return;
  }
  LPC_PWM1->PCR = 0;
  LPC_PWM1->TCR = 0; /* stopped where it is, not reset */
}

void PWM1_IRQHandler(void) {
  const uint32_t regVal = LPC_PWM1->IR;
  if (regVal & MR0_INT) {
    match_counter1++;
  }
  /* Clears every flag seen above and any raised since. */
  LPC_PWM1->IR |= regVal;
}
