// The simulator's calls into the firmware, next to the firmware's own
// declarations: a declaration in firmware_calls.h that no longer matches the
// firmware's fails to compile here.
#include "sim/host/firmware_calls.h"

#include "FreeRTOS.h"
#include "controlador_trajetoria.h"
#include "cr_startup_lpc17.h"
#include "main.h"
#include "modbus.h"
#include "portable.h"
#include "queue.h"
#include "quillet.h"
#include "tessary.h"
#include "uart.h"

// The program store keeps its table to itself; ptj_lineCount tells its
// length.
extern "C" ptj_Data ptj_program[];

namespace sim {

void* programTable() { return ptj_program; }

std::size_t programTableBytes() {
  return static_cast<std::size_t>(ptj_lineCount) * sizeof(ptj_Data);
}

bool sendToQueueFromIsr(void* queue, char ch, bool* taskWoken) {
  signed portBASE_TYPE woken = *taskWoken ? pdTRUE : pdFALSE;
  const bool taken = xQueueSendFromISR(static_cast<xQueueHandle>(queue), &ch,
                                       &woken) == pdPASS;
  *taskWoken = woken != pdFALSE;
  return taken;
}

void endSwitchingIsr(bool taskWoken) {
  portEND_SWITCHING_ISR(taskWoken ? pdTRUE : pdFALSE);
}

}  // namespace sim
