/* PWM1: six single-edge outputs PWM1.1 to PWM1.6 on P2.0 to P2.5, match
 * values derived from one cycle value, start, stop, and an interrupt that
 * counts match-0 events. */
#ifndef PWM_H
#define PWM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Default cycle and offset offered to callers, in PWM clock counts. */
#define PWM_CYCLE 1200
#define PWM_OFFSET 200

/* IR flags. */
#define MR0_INT (1 << 0)
#define MR1_INT (1 << 1)
#define MR2_INT (1 << 2)
#define MR3_INT (1 << 3)
#define MR4_INT (1 << 8)
#define MR5_INT (1 << 9)
#define MR6_INT (1 << 10)

/* TCR bits. */
#define TCR_CNT_EN 0x00000001
#define TCR_RESET 0x00000002
#define TCR_PWM_EN 0x00000008

/* MCR bits: interrupt, reset and stop on a match of MRn. */
#define PWMMR0I (1 << 0)
#define PWMMR0R (1 << 1)
#define PWMMR0S (1 << 2)
#define PWMMR1I (1 << 3)
#define PWMMR1R (1 << 4)
#define PWMMR1S (1 << 5)
#define PWMMR2I (1 << 6)
#define PWMMR2R (1 << 7)
#define PWMMR2S (1 << 8)
#define PWMMR3I (1 << 9)
#define PWMMR3R (1 << 10)
#define PWMMR3S (1 << 11)
#define PWMMR4I (1 << 12)
#define PWMMR4R (1 << 13)
#define PWMMR4S (1 << 14)
#define PWMMR5I (1 << 15)
#define PWMMR5R (1 << 16)
#define PWMMR5S (1 << 17)
#define PWMMR6I (1 << 18)
#define PWMMR6R (1 << 19)
#define PWMMR6S (1 << 20)

/* PCR bits: double-edge mode and output enable of output n. */
#define PWMSEL2 (1 << 2)
#define PWMSEL3 (1 << 3)
#define PWMSEL4 (1 << 4)
#define PWMSEL5 (1 << 5)
#define PWMSEL6 (1 << 6)
#define PWMENA1 (1 << 9)
#define PWMENA2 (1 << 10)
#define PWMENA3 (1 << 11)
#define PWMENA4 (1 << 12)
#define PWMENA5 (1 << 13)
#define PWMENA6 (1 << 14)

/* LER bits: take over the new value of MRn. */
#define LER0_EN (1 << 0)
#define LER1_EN (1 << 1)
#define LER2_EN (1 << 2)
#define LER3_EN (1 << 3)
#define LER4_EN (1 << 4)
#define LER5_EN (1 << 5)
#define LER6_EN (1 << 6)

/* Match-0 interrupts since the last PWM_Init. */
extern volatile uint32_t match_counter1;

/* Sets PWM1 up for `cycle` counts, counter held in reset, interrupt
 * enabled. TRUE for block 1; FALSE, touching nothing, for any other. */
uint32_t PWM_Init(uint32_t ChannelNum, uint32_t cycle);
/* Reloads all seven match values from `cycle` and `offset` (block 1). */
void PWM_Set(uint32_t ChannelNum, uint32_t cycle, uint32_t offset);
/* Enables the six outputs and starts the counter in PWM mode (block 1). */
void PWM_Start(uint32_t channelNum);
/* Disables the outputs and stops the counter where it is (block 1). */
void PWM_Stop(uint32_t channelNum);
/* Interrupt 9: counts match-0 events and clears the flags it saw. */
void PWM1_IRQHandler(void);

#ifdef __cplusplus
}
#endif

#endif
