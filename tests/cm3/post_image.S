@ A small image for the simulator's posts into a development-mode image:
@ it has the symbols the simulator looks for (`_mode` 0, a `qCommDev`
@ handle, `xQueueGenericSendFromISR`), and its own "send" logs what the
@ call found. The image runs four phases of about 12 ms each (at the
@ 4 MHz of reset) and logs each phase's letter as it starts:
@
@   m  BASEPRI 0x80 (a kernel critical section)
@   p  PRIMASK set
@   h  in IRQ0's handler
@   t  thread mode again, nothing masked: the only phase a post may
@      come in (IRQ0's handler sets it as it returns)
@
@ Each post logs the byte and the phase it came in; a post that finds its
@ handle wrong logs H, one in handler mode I, one with BASEPRI or PRIMASK
@ set M. After the last phase the image logs R when r1-r7 and r12 of its
@ loop came through every phase unchanged (X when not), writes the log
@ with semihosting and loops until the run's stop time.
        .syntax unified
        .cpu cortex-m3
        .thumb

        .section .vectors, "a"
        .word 0x10008000
        .word Reset_Handler
        .word 0
        .word HardFault_Handler
        .rept 12
        .word 0
        .endr
        .word IRQ0_Handler

        .text
        .equ ISER0, 0xE000E100
        .equ ISPR0, 0xE000E200
        .equ HANDLE, 0x10004242
        .equ SPIN, 25000

#include "image_log.inc"

@ Sets the phase to the letter in r0 and logs it.
        .thumb_func
phase:
        ldr r3, =currentPhase
        strb r0, [r3]
        b log

@ Spins SPIN times with known values in r1-r7 and r12; r0 is the count.
@ Logs X when a value changed.
        .thumb_func
spin:
        push {r4-r7, lr}
        ldr r0, =SPIN
        movs r1, #11
        movs r2, #22
        movs r3, #33
        movs r4, #44
        movs r5, #55
        movs r6, #66
        movs r7, #77
        mov r12, r7
1:      subs r0, r0, #1
        bne 1b
        cmp r1, #11
        bne 2f
        cmp r2, #22
        bne 2f
        cmp r3, #33
        bne 2f
        cmp r4, #44
        bne 2f
        cmp r5, #55
        bne 2f
        cmp r6, #66
        bne 2f
        cmp r7, #77
        bne 2f
        cmp r12, r7
        bne 2f
        pop {r4-r7, pc}
2:      movs r0, #'X'
        bl log
        pop {r4-r7, pc}

        .global Reset_Handler
        .type Reset_Handler, %function
        .thumb_func
Reset_Handler:
        bl startLog
        @ Masked before the queue exists, so that no post can come first.
        movs r0, #0x80
        msr basepri, r0
        ldr r0, =qCommDev
        ldr r1, =HANDLE
        str r1, [r0]
        movs r0, #'m'
        bl phase
        bl spin

        cpsid i
        movs r0, #0
        msr basepri, r0
        movs r0, #'p'
        bl phase
        bl spin

        @ IRQ0 pended while PRIMASK holds it back: taken as PRIMASK clears.
        ldr r0, =ISER0
        movs r1, #1
        str r1, [r0]
        ldr r0, =ISPR0
        str r1, [r0]
        cpsie i
        bl spin
        bl spin
        movs r0, #'R'
        bl log
        bl writeLog
1:      nop
        b 1b
        .size Reset_Handler, . - Reset_Handler

        .thumb_func
IRQ0_Handler:
        push {lr}
        movs r0, #'h'
        bl phase
        bl spin
        movs r0, #'t'
        bl phase
        pop {pc}

@ The queue send the simulator calls: r0 the handle, r1 the byte's
@ address, r2 the "woken" flag's address. Logs the byte and the phase,
@ takes it, wakes nobody.
        .global xQueueGenericSendFromISR
        .type xQueueGenericSendFromISR, %function
        .thumb_func
xQueueGenericSendFromISR:
        push {r4-r6, lr}
        mov r4, r0
        mov r5, r1
        mov r6, r2
        ldr r1, =HANDLE
        cmp r4, r1
        beq 1f
        movs r0, #'H'
        bl log
1:      mrs r0, ipsr
        cbz r0, 2f
        movs r0, #'I'
        bl log
2:      mrs r0, basepri
        mrs r1, primask
        orrs r0, r0, r1
        cbz r0, 3f
        movs r0, #'M'
        bl log
3:      ldrb r0, [r5]
        bl log
        ldr r0, =currentPhase
        ldrb r0, [r0]
        bl log
        movs r0, #0
        str r0, [r6]
        movs r0, #1
        pop {r4-r6, pc}
        .size xQueueGenericSendFromISR, . - xQueueGenericSendFromISR

        .pool

        .bss
        .align 3
        .global _mode
        .type _mode, %object
_mode:
        .space 4
        .size _mode, 4
        .global qCommDev
        .type qCommDev, %object
qCommDev:
        .space 4
        .size qCommDev, 4
currentPhase:
        .space 4
