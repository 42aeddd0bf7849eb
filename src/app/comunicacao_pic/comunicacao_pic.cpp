// PIC link: each setpoint becomes one console line.
#include "comunicacao_pic.h"

#include <stdio.h>

#include "float_to_int.h"

extern "C" {

void pic_init(void) {}

void pic_sendToPIC(pic_Data data) {
  printf("X=%d Y=%d Z=%d\n", (int)float_to_int32(data.setPoint1),
         (int)float_to_int32(data.setPoint2),
         (int)float_to_int32(data.setPoint3));
}

}  // extern "C"
