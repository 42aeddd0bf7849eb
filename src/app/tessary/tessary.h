/* Program store: the trajectory program, one target point per line. */
#ifndef TESSARY_H
#define TESSARY_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  float x;
  float y;
  float z;
} ptj_Data;

/* Number of program lines, for callers that must keep to the table. */
extern const int ptj_lineCount;

void ptj_init(void);
/* A copy of line `line`; the caller keeps to 0 .. ptj_lineCount - 1. */
ptj_Data ptj_getLine(int line);
/* Accepts a program text and leaves the store unchanged: no program format
 * exists yet. */
void ptj_storeProgram(char* texto);

#ifdef __cplusplus
}
#endif

#endif
