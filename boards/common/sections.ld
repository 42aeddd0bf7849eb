/* Placement shared by the chip images. The board's script defines the
 * regions FLASH (code) and RAM (data and the main stack) and the symbol
 * _vStackTop before including this file.
 *
 * FLASH: the vector table at its start, then code and constants up to
 *        _etext, then the initial image of the initialised data.
 * RAM:   initialised data (_data.._edata), zero-initialised data
 *        (_bss.._ebss, the kernel heap among it), then the main stack,
 *        growing down from _vStackTop. */

ENTRY(ResetISR)

SECTIONS
{
    .text : ALIGN(4)
    {
        FILL(0xff)
        __vectors_start__ = .;
        KEEP(*(.isr_vector))
        __vectors_end__ = .;
        *(.text*)
        *(.rodata .rodata.* .constdata .constdata.*)
        . = ALIGN(4);
    } > FLASH

    /* Unwinding tables some library routines carry. */
    .ARM.extab : ALIGN(4)
    {
        *(.ARM.extab* .gnu.linkonce.armextab.*)
    } > FLASH

    .ARM.exidx : ALIGN(4)
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > FLASH

    /* Constructor and destructor lists: the reset handler runs none, so
     * the image must have none. */
    .init_array : ALIGN(4)
    {
        __init_array_start = .;
        KEEP(*(.preinit_array* .init_array* .ctors*))
        __init_array_end = .;
    } > FLASH
    .fini_array : ALIGN(4)
    {
        KEEP(*(.fini_array* .dtors*))
    } > FLASH

    . = ALIGN(4);
    _etext = .;

    .data : ALIGN(4)
    {
        _data = .;
        *(vtable)
        *(.data .data.*)
        . = ALIGN(4);
        _edata = .;
    } > RAM AT > FLASH

    .bss (NOLOAD) : ALIGN(4)
    {
        _bss = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        _ebss = .;
    } > RAM

    /* Room left for the main stack, which serves the start-up code and,
     * once the scheduler runs, the interrupt and exception handlers. */
    __main_stack_room = _vStackTop - _ebss;

    /DISCARD/ :
    {
        *(.note.GNU-stack)
    }
}

ASSERT(__init_array_end == __init_array_start,
       "static constructors found: the reset handler runs no constructor list")
ASSERT(SIZEOF(.fini_array) == 0, "static destructors found")
ASSERT(LOADADDR(.data) == _etext, "initialised data image must start at _etext")
ASSERT(__vectors_start__ == ORIGIN(FLASH), "the vector table must open the image")
ASSERT(__vectors_end__ - __vectors_start__ == 51 * 4, "the vector table holds 51 words")
ASSERT(__main_stack_room >= 1024, "less than 1 KB left for the main stack")
