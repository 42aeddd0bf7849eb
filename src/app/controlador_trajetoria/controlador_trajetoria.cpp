// Trajectory controller: runs or halts the walk through the program and
// sends one setpoint per period while it runs.
#include "controlador_trajetoria.h"

#include <stdio.h>

#include "FreeRTOS.h"
#include "main.h"
#include "queue.h"
#include "quillet.h"
#include "tessary.h"

extern "C" {

int trj_status;

void trj_init(void) { trj_status = STATUS_NOT_RUNNING; }

void trj_processCommand(trj_Data data) {
  switch (data.command) {
    case CMD_START:
      printf("starting trajectory\n");
      trj_status = STATUS_RUNNING;
      stt_setCurrentLine(0);
      break;
    case CMD_RESUME:
      printf("starting trajectory\n");
      trj_status = STATUS_RUNNING;
      break;
    case CMD_SUSPEND:
    case CMD_STOP:
      trj_status = STATUS_NOT_RUNNING;
      break;
    default:
      break;
  }
}

void trj_generateSetpoint(void) {
  if (trj_status != STATUS_RUNNING) {
    return;
  }
  const int currLine = stt_getCurrentLine();
  if (currLine < 0 || currLine >= ptj_lineCount) {
    // The program has ended (or a resume found no line to go on from):
    // halt without reading outside the program.
    trj_status = STATUS_NOT_RUNNING;
    return;
  }
  printf("CurrLine %d\n", currLine);
  const ptj_Data line = ptj_getLine(currLine);
  pic_Data setpoint;
  setpoint.setPoint1 = line.x;
  setpoint.setPoint2 = line.y;
  setpoint.setPoint3 = line.z;
  xQueueSend(qCommPIC, &setpoint, portMAX_DELAY);
  stt_setCurrentLine(currLine + 1);
}

}  // extern "C"
