/* Status LED: LED2 on pin P0.22, driven through fast GPIO port 0. */
#ifndef LEDS_H
#define LEDS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Makes P0.22 a general-purpose output; call before the others. */
void led2_init(void);
/* Drives P0.22 high. */
void led2_on(void);
/* Drives P0.22 low. */
void led2_off(void);
/* Drives P0.22 to the opposite of its present level. */
void led2_invert(void);

#ifdef __cplusplus
}
#endif

#endif
