/* State store: the trajectory's current line and position. */
#ifndef QUILLET_H
#define QUILLET_H

#ifdef __cplusplus
extern "C" {
#endif

extern int stt_line;
extern float stt_x;
extern float stt_y;
extern float stt_z;

void stt_init(void);
int stt_getCurrentLine(void);
void stt_setCurrentLine(int line);
float stt_getX(void);
float stt_getY(void);
float stt_getZ(void);
void stt_setX(float x);
void stt_setY(float y);
void stt_setZ(float z);

#ifdef __cplusplus
}
#endif

#endif
