/* PC link: the frame receiver and the processing of requests. Runs in the
 * Controller task only; com_init runs in main before the scheduler starts. */
#include "modbus.h"

#include <stdio.h>

#include "FreeRTOS.h"
#include "basic_io.h"
#include "interpretador_comando.h"
#include "main.h"
#include "queue.h"
#include "task.h"
#include "uart.h"

/* The link mode is fixed at build time: 0 development (the default), 1
 * real. */
#ifndef COM_LINK_MODE
#define COM_LINK_MODE DEVELOPMENT_MODE
#endif

namespace {

constexpr uint8_t COLON = 0x3A;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;

/* Shortest frames, as the index of their LF. Fields stand at fixed
 * positions from the colon and the LRC is the two characters before CR, so a
 * frame holds a field only when its LRC starts after that field:
 *   function code at 3-4: colon, address, function, LRC, CR LF -> LF at 8;
 *   register number at 7-8 (read)                                -> LF at 12;
 *   value at 9-10 (write)                                        -> LF at 14.
 * A shorter frame is rejected before any of its fields is read, without a
 * reply, in both modes: otherwise the fields would be taken from the frame's
 * own LRC or CR LF, from characters left in the buffer by an earlier frame,
 * or (for the LRC of the frame colon, CR, LF) from before the buffer. */
constexpr int MIN_LAST_INDEX_FUNCTION = 8;
constexpr int MIN_LAST_INDEX_READ = 12;
constexpr int MIN_LAST_INDEX_WRITE = 14;

/* True when the frame in rxBuffer is long enough to carry its fields up to
 * the LRC, with the LRC after them. */
bool frameReaches(int minLastIndex) { return idxRxBuffer >= minLastIndex; }

/* Puts `value` into the reply as its two hex characters from `at` on. */
void putReplyByte(int at, uint8_t value) {
  txBuffer[at] = encodeHigh(value);
  txBuffer[at + 1] = encodeLow(value);
}

/* Ends the reply whose fields stop before position `end`: the LRC of the
 * characters from position 1, CR LF and the NUL that is not sent; then
 * sends it to the link's sink. */
void finishReply(int end) {
  putReplyByte(end, calculateLRC(txBuffer, 1, end));
  txBuffer[end + 2] = CR;
  txBuffer[end + 3] = LF;
  txBuffer[end + 4] = 0;
  putCharToSerial();
}

}  // namespace

extern "C" {

int _mode;
int _state;
uint8_t rxBuffer[MAX_RX_SIZE];
int idxRxBuffer;
uint8_t txBuffer[MAX_TX_SIZE];

/* ---- Frame receiver --------------------------------------------------- */

void com_init(void) {
  _state = HUNTING_FOR_START_OF_MESSAGE;
  _mode = COM_LINK_MODE;
  if (_mode == REAL_MODE) {
    /* UART0 carries the link in real mode. com_init runs before the
     * scheduler starts; the driver creates its receive queue here, from the
     * kernel heap, which is already available. */
    UARTInit(0, BAUD);
  }
}

void com_executeCommunication(void) {
  receiveMessage();
  if (_state == MESSAGE_READY) {
    processMessage();
  }
}

int getCharFromSerial(void) {
  if (_mode == DEVELOPMENT_MODE) {
    uint8_t ch = 0;
    /* Waits without limit, so the receive only returns with a character. */
    if (xQueueReceive(qCommDev, &ch, portMAX_DELAY) != pdTRUE) {
      return NO_CHAR;
    }
    return ch;
  }
  return static_cast<int>(UARTGetChar(0, 0));
}

void receiveMessage(void) {
  int chInt = getCharFromSerial();
  uint8_t ch = static_cast<uint8_t>(chInt);

  /* Every result is traced, an empty poll included (it prints got ff). */
  printf("got %x\n", static_cast<unsigned>(ch));

  if (chInt == NO_CHAR) {
    return;
  }

  switch (_state) {
    case HUNTING_FOR_START_OF_MESSAGE:
      if (ch == COLON) {
        idxRxBuffer = 0;
        rxBuffer[0] = ch;
        _state = HUNTING_FOR_END_OF_MESSAGE;
      }
      break;

    case HUNTING_FOR_END_OF_MESSAGE:
      idxRxBuffer++;
      if (idxRxBuffer >= MAX_RX_SIZE) {
        /* Too long: the frame is dropped and the receiver waits for the
         * next colon. */
        _state = HUNTING_FOR_START_OF_MESSAGE;
        idxRxBuffer = 0;
        break;
      }
      rxBuffer[idxRxBuffer] = ch;
      if (ch == LF && rxBuffer[idxRxBuffer - 1] == CR) {
        _state = MESSAGE_READY;
      }
      break;

    default:
      break;
  }
}

/* ---- Request processing ----------------------------------------------- */

void processMessage(void) {
  /* A frame too short for its function code and LRC is dropped unread. */
  if (frameReaches(MIN_LAST_INDEX_FUNCTION) && checkLRC() != 0) {
    switch (decodeFunctionCode()) {
      case READ_REGISTER:
        processReadRegister();
        break;
      case WRITE_REGISTER:
        processWriteRegister();
        break;
      case WRITE_FILE:
        processWriteFile();
        break;
      default:
        /* Other function codes get no reply. */
        break;
    }
  }
  _state = HUNTING_FOR_START_OF_MESSAGE;
}

int checkLRC(void) {
  if (_mode == DEVELOPMENT_MODE) {
    return 1;
  }
  /* processMessage has made sure that the frame holds its LRC after the
   * function code. */
  int i = idxRxBuffer;
  uint8_t receivedLRC = decode(rxBuffer[i - 3], rxBuffer[i - 2]);
  uint8_t calculatedLRC = calculateLRC(rxBuffer, 1, i - 3);
  printf("LCR rx=%x calc=%x \n", static_cast<unsigned>(receivedLRC),
         static_cast<unsigned>(calculatedLRC));
  return receivedLRC == calculatedLRC ? 1 : 0;
}

int decodeFunctionCode(void) { return decode(rxBuffer[3], rxBuffer[4]); }

void processReadRegister(void) {
  /* The register number must stand before the LRC. */
  if (!frameReaches(MIN_LAST_INDEX_READ)) {
    return;
  }
  int registerToRead = decode(rxBuffer[7], rxBuffer[8]);
  int registerValue = ctl_ReadRegister(registerToRead);

  /* Only the low 8 bits of the value travel. */
  uint8_t value = static_cast<uint8_t>(registerValue);
  txBuffer[0] = COLON;
  putReplyByte(1, MY_ADDRESS);
  putReplyByte(3, READ_REGISTER);
  putReplyByte(5, 1); /* byte count */
  putReplyByte(7, value);
  finishReply(9);
}

void processWriteRegister(void) {
  /* The register number and the value must stand before the LRC. */
  if (!frameReaches(MIN_LAST_INDEX_WRITE)) {
    return;
  }
  int registerToWrite = decode(rxBuffer[7], rxBuffer[8]);
  int registerValue = decode(rxBuffer[9], rxBuffer[10]);

  /* May wait until the command queue has room. */
  registerValue = ctl_WriteRegister(registerToWrite, registerValue);

  /* The reply carries the write's result where the value would stand. */
  uint8_t reg = static_cast<uint8_t>(registerToWrite);
  uint8_t result = static_cast<uint8_t>(registerValue);
  txBuffer[0] = COLON;
  putReplyByte(1, MY_ADDRESS);
  putReplyByte(3, WRITE_REGISTER);
  putReplyByte(5, 1);
  putReplyByte(7, reg);
  putReplyByte(9, result);
  finishReply(11);
}

void processWriteFile(void) { /* Accepted and ignored: no effect, no reply. */
}

void putCharToSerial(void) {
  if (_mode == DEVELOPMENT_MODE) {
    /* The reply and the CR after it reach the console together, with no
     * other task's line between them. */
    vTaskSuspendAll();
    vPrintString(reinterpret_cast<const char*>(txBuffer));
    vPrintString("\r");
    xTaskResumeAll();
  } else {
    UARTSendNullTerminated(0, txBuffer);
  }
}
}
