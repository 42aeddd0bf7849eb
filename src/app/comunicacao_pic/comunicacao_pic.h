/* PIC link: hands each setpoint to the axis controller. */
#ifndef COMUNICACAO_PIC_H
#define COMUNICACAO_PIC_H

#ifdef __cplusplus
extern "C" {
#endif

/* One setpoint: X, Y and Z targets. The item of qCommPIC. */
typedef struct {
  float setPoint1;
  float setPoint2;
  float setPoint3;
} pic_Data;

void pic_init(void);
void pic_sendToPIC(pic_Data data);

#ifdef __cplusplus
}
#endif

#endif
