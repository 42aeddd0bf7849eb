/* Clock support of the emulated board: its core runs at a fixed clock from
 * reset, so there is nothing to set up. */
#include "system_LPC17xx.h"

extern "C" {

uint32_t SystemFrequency = VELTOR_BOARD_CPU_HZ;

void SystemInit(void) {}

void SystemClockUpdate(void) { SystemFrequency = VELTOR_BOARD_CPU_HZ; }

}  // extern "C"
