#include "tessary.h"

#define MAX_PROGRAM_LINES 50

static_assert(sizeof(ptj_Data) == 12, "a program line is three packed floats");

extern "C" {

ptj_Data ptj_program[MAX_PROGRAM_LINES];

const int ptj_lineCount = MAX_PROGRAM_LINES;

void ptj_init(void) {
  for (int line = 0; line < MAX_PROGRAM_LINES; ++line) {
    ptj_program[line].x = 0.0f;
    ptj_program[line].y = 0.0f;
    ptj_program[line].z = 0.0f;
  }
}

ptj_Data ptj_getLine(int line) { return ptj_program[line]; }

// The module's interface takes a writable text.
// NOLINTNEXTLINE(readability-non-const-parameter)
void ptj_storeProgram(char* texto) { (void)texto; }
}
