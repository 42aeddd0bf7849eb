// Formatted trace operations. Both hold the scheduler while they use the
// shared buffer, so texts of different tasks never mix; a text longer than
// the buffer goes out in pieces, none of them past its end.
#include "basic_io.h"

#include "FreeRTOS.h"
#include "consoleprint.h"
#include "task.h"

static char cBuffer[ioMAX_MSG_LEN];

// Writes `text` through cBuffer, at most ioMAX_MSG_LEN - 1 characters at a
// time.
static void writeInPieces(const char* text) {
  size_t i = 0;
  while (text[i] != '\0') {
    size_t n = 0;
    while (n < ioMAX_MSG_LEN - 1 && text[i] != '\0') {
      cBuffer[n++] = text[i++];
    }
    cBuffer[n] = '\0';
    consoleprint(cBuffer);
  }
}

extern "C" {

void vPrintString(const char* pcString) {
  vTaskSuspendAll();
  if (pcString[0] == '\0') {
    cBuffer[0] = '\0';
    consoleprint(cBuffer);
  } else {
    writeInPieces(pcString);
  }
  xTaskResumeAll();
}

void vPrintStringAndNumber(const char* pcString, unsigned long ulValue) {
  vTaskSuspendAll();
  writeInPieces(pcString);
  // " %lu\n": a space, the decimal digits, LF.
  char digits[24];
  size_t nd = 0;
  do {
    digits[nd++] = static_cast<char>('0' + ulValue % 10);
    ulValue /= 10;
  } while (ulValue != 0);
  size_t n = 0;
  cBuffer[n++] = ' ';
  while (nd > 0) {
    cBuffer[n++] = digits[--nd];
  }
  cBuffer[n++] = '\n';
  cBuffer[n] = '\0';
  consoleprint(cBuffer);
  xTaskResumeAll();
}

}  // extern "C"
