/* The architecture test programs on the MPS2 AN385's memory map (QEMU's
   mps2-an385): SSRAM1 at 0 for code, SSRAM2 at 0x20000000 for data. */
MEMORY { CODE (rx) : ORIGIN = 0x00000000, LENGTH = 4M
         RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 4M }
INCLUDE sections.ld
