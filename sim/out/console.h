// The semihosting console (the firmware's debugger console, on standard
// output or a file) and the simulator's own log, for both CPUs.
#ifndef VELTOR_SIM_OUT_CONSOLE_H
#define VELTOR_SIM_OUT_CONSOLE_H

#include <cstddef>
#include <functional>
#include <string>

namespace sim {

// Where the firmware's console goes: by default the process's standard
// output (file descriptor 1).
void setConsoleFd(int fd);
// Every console write also reaches these observers (tests, soak checks).
using ConsoleObserver = std::function<void(const char* data, std::size_t n)>;
void addConsoleObserver(ConsoleObserver observer);
void flushConsole();
// Why a console write failed (empty while none has): the run was stopped.
std::string consoleError();
// The simulator's log (logf) is written in blocks when nobody watches it
// as it happens; this writes what is held. Done at the end of a run, on a
// halt and at exit.
void flushLog();
// Connects the standard output stream of the firmware (printf) to the
// semihosting console, line-buffered as on the chip.
void attachFirmwareStdout();
// A semihosting console write: charges the request's time and passes the
// text on.
void consoleWrite(const char* data, std::size_t n);

}  // namespace sim

#endif
