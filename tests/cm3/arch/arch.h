/* What an architecture test program may use: the system registers the
   ARMv7-M manual defines (no chip's peripherals), the trace, and the hooks
   a program provides. Built for the LPC1768 and for the MPS2 AN385 from
   one source; the trace must come out the same on both. */
#ifndef ARCH_H
#define ARCH_H

#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))
#define REG8(a) (*(volatile uint8_t *)(a))

#define ICSR REG(0xE000ED04)
#define VTOR REG(0xE000ED08)
#define AIRCR REG(0xE000ED0C)
#define CCR REG(0xE000ED14)
#define SHPR(e) REG8(0xE000ED14 + (e)) /* e = 4..15 */
#define SHCSR REG(0xE000ED24)
#define CFSR REG(0xE000ED28)
#define HFSR REG(0xE000ED2C)
#define MMFAR REG(0xE000ED34)
#define BFAR REG(0xE000ED38)
#define ISER(n) REG(0xE000E100 + 4 * (n))
#define ICER(n) REG(0xE000E180 + 4 * (n))
#define ISPR(n) REG(0xE000E200 + 4 * (n))
#define ICPR(n) REG(0xE000E280 + 4 * (n))
#define IABR(n) REG(0xE000E300 + 4 * (n))
#define IPR(irq) REG8(0xE000E400 + (irq))
#define STIR REG(0xE000EF00)
#define SYST_CSR REG(0xE000E010)
#define SYST_RVR REG(0xE000E014)
#define SYST_CVR REG(0xE000E018)

#define ICSR_PENDSVSET (1u << 28)
#define ICSR_PENDSTSET (1u << 26)
#define SHCSR_MEMFAULTENA (1u << 16)
#define SHCSR_BUSFAULTENA (1u << 17)
#define SHCSR_USGFAULTENA (1u << 18)
#define CCR_UNALIGN_TRP (1u << 3)
#define CCR_DIV_0_TRP (1u << 4)

/* Exception numbers. */
enum {
  EXC_HARDFAULT = 3,
  EXC_MEMMANAGE = 4,
  EXC_BUSFAULT = 5,
  EXC_USAGEFAULT = 6,
  EXC_SVCALL = 11,
  EXC_PENDSV = 14,
  EXC_SYSTICK = 15,
  EXC_IRQ0 = 16
};

/* Only priorities with the low three bits clear: the LPC1768 implements
   five priority bits, QEMU's NVIC all eight (B1.5.4: the number of bits is
   IMPLEMENTATION DEFINED); with the low three bits clear both order every
   priority value and PRIGROUP the same. */
#define PRIO(n) ((uint8_t)((n) << 3))

static inline void barrier(void) { __asm volatile("dsb\n\tisb" ::: "memory"); }
static inline uint32_t get_basepri(void) {
  uint32_t v;
  __asm volatile("mrs %0, basepri" : "=r"(v));
  return v;
}
static inline void set_basepri(uint32_t v) {
  __asm volatile("msr basepri, %0\n\tisb" ::"r"(v) : "memory");
}
static inline void set_basepri_max(uint32_t v) {
  __asm volatile("msr basepri_max, %0\n\tisb" ::"r"(v) : "memory");
}
static inline uint32_t get_primask(void) {
  uint32_t v;
  __asm volatile("mrs %0, primask" : "=r"(v));
  return v;
}
static inline uint32_t get_faultmask(void) {
  uint32_t v;
  __asm volatile("mrs %0, faultmask" : "=r"(v));
  return v;
}
static inline uint32_t get_control(void) {
  uint32_t v;
  __asm volatile("mrs %0, control" : "=r"(v));
  return v;
}
static inline uint32_t get_ipsr(void) {
  uint32_t v;
  __asm volatile("mrs %0, ipsr" : "=r"(v));
  return v;
}
static inline void cpsid_i(void) {
  __asm volatile("cpsid i\n\tisb" ::: "memory");
}
static inline void cpsie_i(void) {
  __asm volatile("cpsie i\n\tisb" ::: "memory");
}
static inline void cpsid_f(void) {
  __asm volatile("cpsid f\n\tisb" ::: "memory");
}
static inline void cpsie_f(void) {
  __asm volatile("cpsie f\n\tisb" ::: "memory");
}

static inline void set_prigroup(uint32_t g) {
  AIRCR = 0x05FA0000u | ((g & 7u) << 8);
  barrier();
}
static inline void irq_enable(int irq) { ISER(irq / 32) = 1u << (irq % 32); }
static inline void irq_disable(int irq) { ICER(irq / 32) = 1u << (irq % 32); }
static inline void irq_pend(int irq) {
  ISPR(irq / 32) = 1u << (irq % 32);
  barrier();
}
static inline void irq_pend_stir(int irq) {
  STIR = (uint32_t)irq;
  barrier();
}
static inline void pendsv_pend(void) {
  ICSR = ICSR_PENDSVSET;
  barrier();
}
static inline void systick_pend(void) {
  ICSR = ICSR_PENDSTSET;
  barrier();
}

/* The trace: one line each, through semihosting. */
void trace_mark(const char *what, uint32_t value);
void trace_registers(const char *what);
void trace_text(const char *text);
/* A RAM address as an offset from the start of RAM ("R+offset"), anything
   else as it is: the two memory maps differ only there. */
uint32_t arch_ram_start(void);

/* Faults made on purpose: the fault handlers step over the faulting
   instruction when this is set. */
extern volatile int arch_expect_fault;

/* Provided by each program. */
void scenario(void);
/* Called in every handler after its entry is traced; returns the
   EXC_RETURN to return with (normally `exc_return`). `n` counts the
   entries of `exception` from 1. A program that does nothing in its
   handlers leaves it out (the runtime's returns `exc_return`). */
uint32_t on_exception(int exception, int n, uint32_t *frame,
                      uint32_t exc_return);

#endif
