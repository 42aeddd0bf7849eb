@ A small image for the emulated Cortex-M3's exception model. Each step
@ appends a letter to a log in RAM; at the end the log is written to the
@ console with semihosting and a fault stops the image in
@ HardFault_Handler: an undefined instruction, or with END_UNMAPPED a read
@ of unmapped memory, END_NO_MODEL a read of a peripheral address no model
@ answers, END_BKPT a breakpoint that no debugger serves.
@
@   a  IRQ0 (priority 0x80) entered from thread mode
@   b  IRQ1 (priority 0x40), pended by IRQ0, preempts it (nesting)
@   c  back in IRQ0 after IRQ1 returned
@   d  IRQ2 (priority 0x80), pended by IRQ0, waited for IRQ0's return
@      (equal priority does not preempt) and ran by tail-chaining
@   e  thread mode again
@   f  IRQ3 pended with BASEPRI 0x80: held back
@   g  IRQ3 runs once BASEPRI is 0
@   h  IRQ3 pended with PRIMASK set: held back
@   g  IRQ3 runs once PRIMASK is clear
@   s  SVCall
@   p  PendSV, pended through ICSR
@   m  an interrupt taken with the stack 4 bytes off 8-byte alignment
@      returned with the stack pointer as it was (else X)
@   P  the same from the process stack (thread mode on PSP)
        .syntax unified
        .cpu cortex-m3
        .thumb

        .section .vectors, "a"
        .word 0x10008000
        .word Reset_Handler
        .word 0
        .word HardFault_Handler
        .rept 7
        .word 0
        .endr
        .word SVC_Handler
        .word 0, 0
        .word PendSV_Handler
        .word 0
        .word IRQ0_Handler
        .word IRQ1_Handler
        .word IRQ2_Handler
        .word IRQ3_Handler

        .text
        .equ ISER0, 0xE000E100
        .equ ISPR0, 0xE000E200
        .equ IPR0, 0xE000E400
        .equ ICSR, 0xE000ED04

#include "image_log.inc"

@ Pends external interrupt r0.
        .thumb_func
pend:
        movs r1, #1
        lsls r1, r1, r0
        ldr r2, =ISPR0
        str r1, [r2]
        dsb
        isb
        bx lr

        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        bl startLog
        @ Priorities: IRQ0 0x80, IRQ1 0x40, IRQ2 0x80, IRQ3 0x80.
        ldr r0, =IPR0
        ldr r1, =0x80804080
        str r1, [r0]
        ldr r0, =ISER0
        movs r1, #0xF
        str r1, [r0]

        movs r0, #0
        bl pend
        movs r0, #'e'
        bl log

        movs r0, #0x80
        msr basepri, r0
        movs r0, #3
        bl pend
        movs r0, #'f'
        bl log
        movs r0, #0
        msr basepri, r0
        isb

        cpsid i
        movs r0, #3
        bl pend
        movs r0, #'h'
        bl log
        cpsie i
        isb

        svc #0
        ldr r0, =ICSR
        ldr r1, =0x10000000
        str r1, [r0]
        dsb
        isb

        @ Misaligned main stack.
        sub sp, sp, #4
        mov r4, sp
        movs r0, #3
        bl pend
        mov r5, sp
        add sp, sp, #4
        movs r0, #'m'
        cmp r4, r5
        it ne
        movne r0, #'X'
        bl log

        @ Thread mode on the process stack, also misaligned.
        ldr r0, =processStackTop - 4
        msr psp, r0
        movs r0, #2
        msr control, r0
        isb
        mov r4, sp
        movs r0, #3
        bl pend
        mov r5, sp
        movs r0, #'P'
        cmp r4, r5
        it ne
        movne r0, #'X'
        bl log
        movs r0, #0
        msr control, r0
        isb

        bl writeLog
#if defined(END_UNMAPPED)
        ldr r0, =0x60000000
        ldr r0, [r0]
#elif defined(END_NO_MODEL)
        ldr r0, =0x40050000
        ldr r0, [r0]
#elif defined(END_BKPT)
        bkpt 0x01
#else
        .short 0xDE00            @ udf #0: undefined
#endif
1:      b 1b
        .size Reset_Handler, . - Reset_Handler

        .thumb_func
SVC_Handler:
        push {lr}
        movs r0, #'s'
        bl log
        pop {pc}

        .thumb_func
PendSV_Handler:
        push {lr}
        movs r0, #'p'
        bl log
        pop {pc}

        .thumb_func
IRQ0_Handler:
        push {lr}
        movs r0, #'a'
        bl log
        movs r0, #1
        bl pend
        movs r0, #'c'
        bl log
        movs r0, #2
        bl pend
        pop {pc}

        .thumb_func
IRQ1_Handler:
        push {lr}
        movs r0, #'b'
        bl log
        pop {pc}

        .thumb_func
IRQ2_Handler:
        push {lr}
        movs r0, #'d'
        bl log
        pop {pc}

        .thumb_func
IRQ3_Handler:
        push {lr}
        movs r0, #'g'
        bl log
        pop {pc}

        .pool

        .bss
        .align 3
processStack:
        .space 256
processStackTop:
