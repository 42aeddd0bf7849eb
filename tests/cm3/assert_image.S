@ A small image whose thread-mode code fails a kernel assertion the way
@ the Cortex-M3 port stops on one: the file and line noted in
@ pcPortAssertFile and iPortAssertLine, interrupts masked, then a branch to
@ itself. SysTick runs meanwhile, so that only the stop can end the run
@ before its stop time.
        .syntax unified
        .cpu cortex-m3
        .thumb

        .section .vectors, "a"
        .word 0x10008000
        .word Reset_Handler
        .word 0
        .word HardFault_Handler
        .rept 11
        .word 0
        .endr
        .word SysTick_Handler

        .text
        .equ SYST_CSR, 0xE000E010
        .equ SYST_RVR, 0xE000E014

        .thumb_func
        .global Reset_Handler
Reset_Handler:
        ldr r0, =SYST_RVR
        ldr r1, =3999
        str r1, [r0]
        ldr r0, =SYST_CSR
        movs r1, #7
        str r1, [r0]
        movs r4, #0
1:      adds r4, r4, #1
        cmp r4, #200
        bne 1b
        ldr r0, =file_name
        movs r1, #42
        bl vPortAssertFailed

        .thumb_func
        .global vPortAssertFailed
        .type vPortAssertFailed, %function
vPortAssertFailed:
        cpsid i
        ldr r2, =pcPortAssertFile
        str r0, [r2]
        ldr r2, =iPortAssertLine
        str r1, [r2]
2:      b 2b
        .size vPortAssertFailed, . - vPortAssertFailed

        .thumb_func
SysTick_Handler:
        bx lr

        .thumb_func
HardFault_Handler:
3:      b 3b

file_name:
        .asciz "/src/platform/rtos/tasks.cpp"
        .align 2

        .bss
        .global pcPortAssertFile
        .type pcPortAssertFile, %object
        .size pcPortAssertFile, 4
pcPortAssertFile:
        .space 4
        .global iPortAssertLine
        .type iPortAssertLine, %object
        .size iPortAssertLine, 4
iPortAssertLine:
        .space 4
