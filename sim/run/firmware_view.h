// What the simulator reads and writes in the firmware: a few named globals
// (the program store, the current line), reached the way a debugger reaches
// them. The host build resolves a name to the global's address in this
// process; the emulated Cortex-M3 resolves it to the ELF symbol's address in
// its memory. Nothing else of the firmware is touched.
#ifndef VELTOR_SIM_FIRMWARE_VIEW_H
#define VELTOR_SIM_FIRMWARE_VIEW_H

#include <cstddef>
#include <functional>

namespace sim {

class FirmwareView {
 public:
  virtual ~FirmwareView() = default;
  // Copies n bytes at `offset` into the firmware global `symbol` (or out of
  // it). False when the firmware has no such symbol or the range lies
  // outside it. No side effects on the firmware beyond the bytes.
  virtual bool read(const char* symbol, std::size_t offset, void* out,
                    std::size_t n) = 0;
  virtual bool write(const char* symbol, std::size_t offset, const void* in,
                     std::size_t n) = 0;
  // Whether the pointer global `symbol` (a queue handle, say) is set; false
  // when the firmware has no such symbol.
  virtual bool isSet(const char* symbol) = 0;
  // Posts the n `bytes` to the queue whose handle is the global `queueSymbol`,
  // as an interrupt handler would (xQueueSendFromISR, then a task switch when
  // that woke a task), until the queue is full; `done` is told how many it
  // took. The host build posts at once, in one interrupt; the emulated
  // Cortex-M3 calls into the image, a byte at a time, where its core is in
  // thread mode with nothing masked, as a debugger makes a call. False, and
  // `done` is never called, when the queue does not exist yet or a post is
  // still in flight.
  virtual bool post(const char* queueSymbol, const char* bytes, std::size_t n,
                    std::function<void(std::size_t taken)> done) = 0;
};

// The view of the CPU that runs the firmware: the host build's own view
// unless a CPU has set another one.
FirmwareView& firmwareView();
// nullptr returns to the host build's view.
void setFirmwareView(FirmwareView* view);

// The host build's view: the globals the simulator touches, by address.
FirmwareView& hostFirmwareView();

// Hooks run once when the firmware's start-up is done and the kernel's
// scheduler is about to start (vTaskStartScheduler reached): the point
// where a debugger would load a program into `ptj_program`. They run in
// the order they were added.
void onSchedulerStart(std::function<void()> hook);
void runSchedulerStartHooks();  // called by the CPU that runs

}  // namespace sim

#endif
