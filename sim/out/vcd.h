// Waveforms of a run as a Value Change Dump (IEEE 1364 VCD), for GTKWave
// and other wave viewers. Time scale 1 ns of virtual time. Signals:
//
//   P0_22        the status LED's pin P0.22
//   PWM1_1..6    the six PWM1 outputs
//   UART0_TXD    UART0's transmit line, bit by bit (1 idle, start bit 0,
//   UART0_RXD    data bits LSB first, stop bit 1), and its receive line
//   current_line the trajectory's current line (the state store's
//                stt_line), a 32-bit integer sampled every millisecond
//   setpoint_x   the setpoint X, Y, Z last handed to the PIC link (the
//   setpoint_y   program line before the current one), VCD reals,
//   setpoint_z   sampled with the current line; 0 until the first one
//   task         the running task, numbered in the order tasks first run
//                (0 the start-up code before the scheduler); FILE.tasks
//                beside the dump names them, as a GTKWave translate filter
//                file (decimal data format)
//   exception    the active exception's number (0 in thread mode, 15
//                SysTick, 16 + n external interrupt n); FILE.exceptions
//                names them the same way
//   qControlCommands, qCommPIC, qCommDev, UART0Queue, UART1Queue
//                the items waiting in each application queue
//
// The last seven come from the run's timeline (timeline.h): they change
// at the instant the CPU switches task, enters or leaves a handler. In a
// paced run the dump is written out at least every quarter second of wall
// time, so a viewer that reloads the file follows the run.
//
// Sampled values are read through the firmware view (firmware_view.h).
//
// Names use '_' where the simulator's signal names have '.' ("P0.22"),
// since wave viewers take '.' as a scope separator.
//
// The writer watches the simulator's signals (sim::addSignalObserver) and
// turns on what it needs: UART0's line-level reporting and a 1 ms sampling
// event for the sampled values, so a run with a VCD costs more than one
// without; the firmware's own behaviour and console output stay the same.
#ifndef VELTOR_SIM_VCD_H
#define VELTOR_SIM_VCD_H

#include <string>

#include "sim/core/sim.h"

namespace sim {

// Creates (truncates) `path` and prepares the writer. Call once, before
// runFirmware; false, with the reason in `error`, when the file cannot be
// created.
bool openVcd(const std::string& path, std::string* error);

// From RunOptions::afterPowerOn (virtual time 0, the models at reset):
// writes the header and the initial values ($dumpvars), attaches the
// observers and starts the sampling of the current line.
void startVcd();

// After a debugger's reset of the board (time back at 0, the models at
// reset): the dump is written again from its start, as startVcd() does. A
// dump that cannot be rewritten (not a regular file) keeps the reason for
// vcdError() and asks the run to stop.
void restartVcd();

// Writes everything still buffered and the final time stamp `end` (the
// time at which the run ended) and closes the file. Call once, after
// runFirmware has returned, whatever the way the run ended.
void finishVcd(Time end);

// Why the dump could not be written, or empty when it was. A write error
// during the run also asks the run to stop.
std::string vcdError();

}  // namespace sim

#endif
