/* The sections of an architecture test program, the same on both memory
   maps: code at the same addresses, so that every code address in a trace
   is the same on both; data only in zeroed RAM, none in its first 16 bytes (trace.c). */
ENTRY(ResetISR)
SECTIONS {
  .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) } > CODE
  .data : { *(.data*) } > RAM
  .bss (NOLOAD) : { __bss_start = .; . += 16; *(.bss*) *(COMMON) . = ALIGN(8); __bss_end = .; } > RAM
  __ram_start = ORIGIN(RAM);
  __main_stack_top = ORIGIN(RAM) + 0x3000;
  __process_stack_top = ORIGIN(RAM) + 0x3800;
  ASSERT(__bss_end <= ORIGIN(RAM) + 0x2000, "too much data")
  ASSERT(SIZEOF(.data) == 0, "initialised data is not copied")
}
