/* Flash and local SRAM of the LPC1768 for the exception-model image. */
MEMORY { FLASH (rx) : ORIGIN = 0, LENGTH = 512K
         RAM (rwx) : ORIGIN = 0x10000000, LENGTH = 32K }
SECTIONS {
  .text : { KEEP(*(.vectors)) *(.text*) } > FLASH
  .bss (NOLOAD) : { *(.bss*) } > RAM
}
