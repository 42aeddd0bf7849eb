@ The start of an architecture test program: the vector table, the reset
@ handler and one entry for every other exception, which hands the stacked
@ frame and EXC_RETURN to the trace (arch_exception in trace.c).
        .syntax unified
        .cpu cortex-m3
        .thumb

        .section .vectors, "a"
        .global arch_vectors
arch_vectors:
        .word __main_stack_top
#ifdef RESET_VECTOR_ARM_STATE
        @ The Thumb bit clear: the first instruction takes an INVSTATE
        @ UsageFault, escalated to HardFault.
        .word reset_address
#else
        .word ResetISR
#endif
        .rept 14
        .word arch_vector
        .endr
        .rept 32
        .word arch_vector
        .endr

        .text
        .global ResetISR
        .type ResetISR, %function
reset_address:                  @ a plain label: bit 0 clear
        .thumb_func
ResetISR:
        ldr r0, =__bss_start
        ldr r1, =__bss_end
        movs r2, #0
1:      cmp r0, r1
        bhs 2f
        str r2, [r0], #4
        b 1b
2:      bl arch_start
        bl arch_finish
@ Where a program ends (arch_finish): a branch to itself inside ResetISR,
@ which ends a run of veltor at once.
        .global arch_stop
arch_stop:
        b .                     @ 16 bits: 0xe7fe
        .size ResetISR, . - ResetISR

        .global arch_vector
        .type arch_vector, %function
        .thumb_func
arch_vector:
        tst lr, #4
        ite eq
        mrseq r0, msp
        mrsne r0, psp
        mov r1, lr
        push {r4, lr}
        bl arch_exception       @ returns the EXC_RETURN to return with
        pop {r4, lr}
        bx r0
        .size arch_vector, . - arch_vector

        .pool
