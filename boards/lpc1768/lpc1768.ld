/* Memory of the LPC1768: 512 KB flash, 32 KB local SRAM, 32 KB AHB SRAM
 * (two banks; nothing is placed there). */
MEMORY
{
    MFlash512 (rx)  : ORIGIN = 0x00000000, LENGTH = 0x80000
    RamLoc32  (rwx) : ORIGIN = 0x10000000, LENGTH = 0x8000
    RamAHB32  (rwx) : ORIGIN = 0x2007C000, LENGTH = 0x8000
}

__top_MFlash512 = ORIGIN(MFlash512) + LENGTH(MFlash512);
__top_RamLoc32  = ORIGIN(RamLoc32) + LENGTH(RamLoc32);
__top_RamAHB32  = ORIGIN(RamAHB32) + LENGTH(RamAHB32);

REGION_ALIAS("FLASH", MFlash512);
REGION_ALIAS("RAM", RamLoc32);

/* The main stack grows down from the top of the local SRAM. */
_vStackTop = __top_RamLoc32;

INCLUDE sections.ld
