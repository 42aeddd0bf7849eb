/* Float to 32-bit integer as the firmware reports positions and setpoints:
 * the fraction is dropped toward zero, values beyond the integer range give
 * its largest or smallest value, and NaN gives 0. The language's own cast is
 * undefined outside the range, so the limits are handled first. */
#ifndef VELTOR_FLOAT_TO_INT_H
#define VELTOR_FLOAT_TO_INT_H

#include <stdint.h>

static inline int32_t float_to_int32(float value) {
  if (value != value) {
    return 0;
  }
  /* 2^31 is exact in float; every float below it converts in range. */
  if (value >= 2147483648.0f) {
    return INT32_MAX;
  }
  if (value <= -2147483648.0f) {
    return INT32_MIN;
  }
  return (int32_t)value;
}

#endif
