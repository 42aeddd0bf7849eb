#include "pclink_doubles.h"

#include "FreeRTOS.h"
#include "main.h"
#include "modbus.h"
#include "queue.h"
#include "uart.h"

// The queues main would create.
extern "C" {
xQueueHandle qControlCommands;
xQueueHandle qCommDev;
}

FakeUart fakeUart;

extern "C" {

uint32_t UARTInit(uint32_t PortNum, uint32_t baudrate) {
  fakeUart.initCalls++;
  fakeUart.initPort = PortNum;
  fakeUart.initBaud = baudrate;
  return TRUE;
}

uint32_t UARTGetChar(uint32_t portNum, uint32_t blocking) {
  fakeUart.getCalls++;
  if (portNum != 0 || blocking != 0 || fakeUart.rx.empty()) {
    return static_cast<uint32_t>(NO_CHAR);
  }
  int ch = fakeUart.rx.front();
  fakeUart.rx.pop_front();
  return static_cast<uint32_t>(ch);
}

void UARTSendNullTerminated(uint32_t portNum, uint8_t* BufferPtr) {
  fakeUart.sendCalls++;
  if (portNum == 0) {
    fakeUart.sent += reinterpret_cast<const char*>(BufferPtr);
  }
}
}
