/* Trajectory controller: commands in, one setpoint per period out. */
#ifndef CONTROLADOR_TRAJETORIA_H
#define CONTROLADOR_TRAJETORIA_H

#include "comunicacao_pic.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One command; the item of qControlCommands. */
typedef struct {
  int command;
} trj_Data;

#define NO_CMD 0
#define CMD_START 1
#define CMD_SUSPEND 2
#define CMD_RESUME 3
#define CMD_STOP 4

#define STATUS_RUNNING 0
#define STATUS_NOT_RUNNING 2

extern int trj_status;

void trj_init(void);
void trj_processCommand(trj_Data data);
void trj_generateSetpoint(void);

#ifdef __cplusplus
}
#endif

#endif
