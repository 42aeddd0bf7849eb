#include "quillet.h"

extern "C" {

/* Zero-initialised storage: line 0 at position (0, 0, 0). Each value is one
 * aligned 32-bit word, written by one task and read whole by another. */
int stt_line;
float stt_x;
float stt_y;
float stt_z;

void stt_init(void) {}

int stt_getCurrentLine(void) { return stt_line; }
void stt_setCurrentLine(int line) { stt_line = line; }

float stt_getX(void) { return stt_x; }
float stt_getY(void) { return stt_y; }
float stt_getZ(void) { return stt_z; }
void stt_setX(float x) { stt_x = x; }
void stt_setY(float y) { stt_y = y; }
void stt_setZ(float z) { stt_z = z; }
}
