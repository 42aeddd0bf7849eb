/* The endless loop in which a fault or unexpected interrupt stops the
 * firmware. In the simulator the loop reports where the firmware stopped. */
#ifndef VELTOR_HALT_H
#define VELTOR_HALT_H

#if defined(VELTOR_HOST)
#ifdef __cplusplus
extern "C"
#endif
    __attribute__((noreturn)) void
    sim_firmware_halted(const char* where);
#define VELTOR_STOP_HERE(where) sim_firmware_halted(where)
#else
#define VELTOR_STOP_HERE(where) \
  do {                          \
    (void)(where);              \
    for (;;) {                  \
    }                           \
  } while (0)
#endif

/* Lets a wait loop give way: on the chip a no-op, in the simulator virtual
 * time runs on to the next event (an interrupt or a peripheral change). */
#if defined(VELTOR_HOST)
#ifdef __cplusplus
extern "C"
#endif
    void
    sim_busy_wait(void);
#define VELTOR_WAIT_HINT() sim_busy_wait()
#else
#define VELTOR_WAIT_HINT() __asm volatile("nop")
#endif

#endif
