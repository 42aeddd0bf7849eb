/* Memory of the image on QEMU's mps2-an385 (Cortex-M3). The board has no
 * flash and no RAM at the LPC17xx addresses: the image runs from the code
 * SRAM at 0 (as if it were flash) and keeps its data in 32 KB of the data
 * SRAM at 0x20000000, the size of the LPC1768's local SRAM, so that the
 * same memory budget is exercised. */
MEMORY
{
    CodeRam (rx)  : ORIGIN = 0x00000000, LENGTH = 0x80000
    DataRam (rwx) : ORIGIN = 0x20000000, LENGTH = 0x8000
}

REGION_ALIAS("FLASH", CodeRam);
REGION_ALIAS("RAM", DataRam);

_vStackTop = ORIGIN(DataRam) + LENGTH(DataRam);

INCLUDE sections.ld
