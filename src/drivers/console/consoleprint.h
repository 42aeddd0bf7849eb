/* Writes text straight to the debugger console. */
#ifndef CONSOLEPRINT_H
#define CONSOLEPRINT_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when every character was taken, else the number not written, or -1 on
 * a host error. */
int consoleprint(char* cpstring);

#ifdef __cplusplus
}
#endif

#endif
