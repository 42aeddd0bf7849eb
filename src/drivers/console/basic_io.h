/* Formatted trace operations on the debugger console. */
#ifndef BASIC_IO_H
#define BASIC_IO_H

#ifdef __cplusplus
extern "C" {
#endif

#define ioMAX_MSG_LEN 50

void vPrintString(const char* pcString);
void vPrintStringAndNumber(const char* pcString, unsigned long ulValue);

#ifdef __cplusplus
}
#endif

#endif
