/* The trace of an architecture test program: every handler entry (the
   exception, EXC_RETURN, the stacked frame, the masks, the exception and
   fault status registers), every return, marks of the program and the
   final state, one line each written with semihosting (SYS_WRITE0). RAM
   addresses are written as offsets from the start of RAM, the only thing
   that differs between the two memory maps. */
#include "arch.h"

extern char __ram_start[];
volatile int arch_expect_fault;
static int entries[64];
static char line[256];
static unsigned used;

uint32_t arch_ram_start(void) { return (uint32_t)__ram_start; }

static void semihost(uint32_t op, const void *arg) {
  register uint32_t r0 __asm("r0") = op;
  register const void *r1 __asm("r1") = arg;
  /* r0 comes back UNKNOWN from SYS_WRITE0 (QEMU makes it 0xdeadbeef):
     cleared, so that no frame stacks it. */
  __asm volatile("bkpt 0xab\n\tmovs r0, #0" : "+r"(r0) : "r"(r1) : "memory", "cc");
}

static void put(const char *s) {
  while (*s != 0 && used + 1 < sizeof line) line[used++] = *s++;
}

static void put_hex(uint32_t v) {
  char buf[9];
  for (int i = 7; i >= 0; --i) {
    buf[i] = "0123456789abcdef"[v & 15];
    v >>= 4;
  }
  buf[8] = 0;
  put(buf);
}

static void put_raw(const char *name, uint32_t v) {
  put(" ");
  put(name);
  put("=");
  put_hex(v);
}

static void put_value(const char *name, uint32_t v) {
  put(" ");
  put(name);
  put("=");
  const uint32_t ram = arch_ram_start();
  /* The first 16 bytes hold nothing: the start of RAM on one map may be
     a plain value on the other (0x10000000 is ICSR's PENDSVSET). */
  if (v - ram >= 16 && v - ram < 0x10000u) {
    put("R+");
    v -= ram;
  }
  put_hex(v);
}

static void end_line(void) {
  line[used++] = '\n';
  line[used] = 0;
  semihost(4, line);
  used = 0;
}

void trace_text(const char *text) {
  put(text);
  end_line();
}

void trace_mark(const char *what, uint32_t value) {
  put("M ");
  put(what);
  put_value("v", value);
  end_line();
}

static void put_state(void) {
  put_raw("basepri", get_basepri());
  put_raw("primask", get_primask());
  put_raw("faultmask", get_faultmask());
  put_raw("control", get_control());
  /* VECTACTIVE, RETTOBASE, VECTPENDING, ISRPENDING, PENDSTSET, PENDSVSET */
  put_raw("icsr", ICSR & 0x1447F9FFu);
  put_raw("shcsr", SHCSR);
  put_raw("iabr", IABR(0));
  put_raw("ispr", ISPR(0));
}

void trace_registers(const char *what) {
  put("S ");
  put(what);
  put_state();
  end_line();
}

uint32_t arch_exception(uint32_t *frame, uint32_t exc_return) {
  const int exception = (int)(get_ipsr() & 0x1FF);
  const int n = exception < 64 ? ++entries[exception] : 0;
  const uint32_t cfsr = CFSR;
  const uint32_t hfsr = HFSR;
  put("E ");
  put_hex((uint32_t)exception);
  put_raw("n", (uint32_t)n);
  put_raw("excret", exc_return);
  put_value("frame", (uint32_t)frame);
  static const char *const names[8] = {"r0", "r1", "r2", "r3",
                                       "r12", "lr", "pc", "xpsr"};
  for (int i = 0; i < 8; ++i) put_value(names[i], frame[i]);
  end_line();
  put("  ");
  put_state();
  put_raw("cfsr", cfsr);
  put_raw("hfsr", hfsr);
  if (cfsr & (1u << 7)) put_value("mmfar", MMFAR);
  if (cfsr & (1u << 15)) put_value("bfar", BFAR);
  end_line();
  CFSR = cfsr;
  HFSR = hfsr;
  /* The frame's pc is the faulting instruction when a fault status bit
     says why (an escalated SVC stacks the address after it); a fetch
     that faulted leaves it where nothing is. */
  if (exception >= EXC_HARDFAULT && exception <= EXC_USAGEFAULT &&
      arch_expect_fault && cfsr != 0 && frame[6] < 0x00080000u) {
    /* Past the instruction that faulted (32 bits when its first halfword
       starts with 0b11101, 0b11110 or 0b11111). */
    const uint16_t first = *(const uint16_t *)frame[6];
    frame[6] += (first >> 11) >= 0x1D ? 4 : 2;
  }
  const uint32_t ret = on_exception(exception, n, frame, exc_return);
  put("X ");
  put_hex((uint32_t)exception);
  put_raw("ret", ret);
  end_line();
  return ret;
}

void arch_start(void) {
  trace_text("T start");
  scenario();
}

void arch_finish(void) {
  trace_registers("end");
  trace_text("T end");
  /* SYS_EXIT, ADP_Stopped_ApplicationExit: QEMU ends here; a debugger
     that does not know it goes on to the end of ResetISR. */
  semihost(0x18, (const void *)0x20026u);
  __asm volatile("b arch_stop");
  for (;;) {
  }
}

/* The handlers of a program that does nothing in them. */
__attribute__((weak)) uint32_t on_exception(int exception, int n,
                                            uint32_t *frame,
                                            uint32_t exc_return) {
  (void)exception;
  (void)n;
  (void)frame;
  return exc_return;
}
