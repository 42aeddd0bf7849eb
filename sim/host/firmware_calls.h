// Everything the simulator calls or reads in the firmware it runs on the host
// build, declared with C linkage as the firmware defines it (the kernel's
// xQueueHandle is spelt void*, as it is defined). The rest of the simulator
// reaches the firmware through this list only; firmware_calls.cpp alone sees
// the firmware's own headers, so the compiler checks each declaration here
// against the firmware's.
#ifndef VELTOR_SIM_FIRMWARE_CALLS_H
#define VELTOR_SIM_FIRMWARE_CALLS_H

#include <cstddef>

extern "C" {

// Start-up: the exception vector table, whose handlers the host CPU calls,
// and the firmware's main under its linked name (the process entry is
// wrapped, --wrap=main).
extern void (*const g_pfnVectors[])(void);
int __real_main(void);

// The PC link's mode (0 development, 1 real), set by its init operation.
extern int _mode;

// The PC link's input. Development mode: the queue the link reads its
// characters from, created by main (null before). Real mode: UART0's receive
// queue, created when the driver sets the port up (null before).
extern void* qCommDev;
extern void* volatile UART0Queue;

// The state store (current line, position), the controller's status and the
// program store's length: read and written by name (FirmwareView), sampled
// for the waveforms.
extern int stt_line;
extern float stt_x;
extern float stt_y;
extern float stt_z;
extern int trj_status;
extern const int ptj_lineCount;

// The kernel's free heap, watched by the soak run, and its lowest figure.
std::size_t xPortGetFreeHeapSize(void);
std::size_t xPortGetMinimumEverFreeHeapSize(void);

// What the run's timeline reads (timeline.h): the running task's control
// block and the application queues' handles.
extern void* volatile pxCurrentTCB;
extern void* qControlCommands;
extern void* qCommPIC;
extern void* volatile UART1Queue;
}

namespace sim {

// The program store's table, ptj_program, whose element type stays the
// firmware's own: its address and its size in bytes.
void* programTable();
std::size_t programTableBytes();

// One character offered to a queue of the firmware (qCommDev) the way an
// interrupt handler does (the caller runs as one): false when the queue is
// full. `taskWoken` is set when
// the character woke a task of higher priority than the one running.
bool sendToQueueFromIsr(void* queue, char ch, bool* taskWoken);
// The end of such a handler: the switch to the woken task, if any.
void endSwitchingIsr(bool taskWoken);

}  // namespace sim

#endif
