/* Command interpreter: the register map the PC sees through the PC link,
 * and the commands it produces for the trajectory controller. */
#ifndef INTERPRETADOR_COMANDO_H
#define INTERPRETADOR_COMANDO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Readable registers. */
#define REG_X 0
#define REG_Y 1
#define REG_Z 2
#define REG_LINHA 3
/* Writable register (a number space of its own). */
#define REG_START 0

/* Result of reading a register the map does not have. */
#define CTL_ERR (-1)

void ctl_init(void);
/* The register's value, or CTL_ERR. X, Y and Z are truncated toward zero
 * and saturated; NaN reads 0. */
int ctl_ReadRegister(int registerToRead);
/* Writing REG_START queues CMD_START for the controller, waiting while the
 * command queue is full. Always returns 1. */
int ctl_WriteRegister(int registerToWrite, int value);
/* Takes a trajectory program; stores nothing. Always returns 1. */
int ctl_WriteProgram(uint8_t* program_bytes);

#ifdef __cplusplus
}
#endif

#endif
