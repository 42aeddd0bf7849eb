/* ARM semihosting on the chip: requests to the debugger (or emulator) that
 * runs the firmware, made with the breakpoint instruction BKPT 0xAB. With
 * no debugger attached a request does not stop the firmware: it fails with
 * -1 and the firmware runs on. */
#ifndef VELTOR_SEMIHOSTING_H
#define VELTOR_SEMIHOSTING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Operation numbers of the requests used here. */
#define SYS_OPEN 0x01
#define SYS_CLOSE 0x02
#define SYS_WRITE 0x05
#define SYS_READ 0x06
#define SYS_ISTTY 0x09
#define SYS_GET_CMDLINE 0x15

/* Issues request `op` with the parameter block at `arg`; returns the
 * host's result register (-1 when no debugger serviced the request). */
int semihosting_call(int op, void* arg);

/* SYS_WRITE of `len` bytes at `ptr` on host handle `fh`: 0 when every byte
 * was taken, otherwise the number not written, or -1 on a host error. */
int _swiwrite(int fh, char* ptr, int len);

/* Called after every console write with the host handle, the length asked
 * for and the write's result. Weak: a board may define it. */
void vConsoleWriteHook(int fh, int len, int result);

#ifdef __cplusplus
}
#endif

#endif
