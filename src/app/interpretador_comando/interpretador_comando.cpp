/* Command interpreter: four readable registers taken from the trajectory
 * state, and the start register. Runs in the Controller task. */
#include "interpretador_comando.h"

#include <stdio.h>

#include "FreeRTOS.h"
#include "controlador_trajetoria.h"
#include "float_to_int.h"
#include "main.h"
#include "queue.h"
#include "quillet.h"

extern "C" {

void ctl_init(void) {}

int ctl_ReadRegister(int registerToRead) {
  /* Unsigned comparison: negative numbers are unknown registers too. */
  if (static_cast<unsigned>(registerToRead) > REG_LINHA) {
    return CTL_ERR;
  }
  switch (registerToRead) {
    case REG_X:
      return float_to_int32(stt_getX());
    case REG_Y:
      return float_to_int32(stt_getY());
    case REG_Z:
      return float_to_int32(stt_getZ());
    default: /* REG_LINHA */
      return stt_getCurrentLine();
  }
}

int ctl_WriteRegister(int registerToWrite, int value) {
  printf("Register %d Value %d\n", registerToWrite, value);
  if (registerToWrite == REG_START) {
    printf("start program\n");
    trj_Data data;
    data.command = CMD_START;
    /* Waits while the controller has not taken the previous command. */
    xQueueSend(qControlCommands, &data, portMAX_DELAY);
  } else {
    printf("unknown register to write\n");
  }
  return 1;
}

int ctl_WriteProgram(uint8_t* program_bytes) { return 1; }
}
