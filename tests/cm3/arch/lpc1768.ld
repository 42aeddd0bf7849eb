/* The architecture test programs on the LPC1768's memory map: flash at 0,
   local SRAM at 0x10000000. */
MEMORY { CODE (rx) : ORIGIN = 0x00000000, LENGTH = 512K
         RAM (rwx) : ORIGIN = 0x10000000, LENGTH = 32K }
INCLUDE sections.ld
