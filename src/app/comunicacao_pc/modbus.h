/* PC link: the Modbus ASCII slave towards the PC. Characters are taken one
 * at a time, collected from the colon to CR LF, and each complete request is
 * answered through the register map.
 *
 * Wire format: every byte travels as two hexadecimal characters, high nibble
 * first; a frame ends with an LRC, the two's complement of the 8-bit sum of
 * the character codes between the colon and the LRC (the characters as they
 * travel, not the bytes they encode). */
#ifndef MODBUS_H
#define MODBUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Link modes. The mode is chosen at build time (COM_LINK_MODE) and set by
 * com_init. */
#define DEVELOPMENT_MODE 0
#define REAL_MODE 1

/* Receiver states. */
#define HUNTING_FOR_START_OF_MESSAGE 0
#define HUNTING_FOR_END_OF_MESSAGE 1
#define MESSAGE_READY 4

/* Size of the receive buffer: a frame holds at most this many characters,
 * colon and CR LF included. */
#define MAX_RX_SIZE 1000
/* Size of the transmit buffer. */
#define MAX_TX_SIZE 1024

#ifndef NO_CHAR
#define NO_CHAR (-1)
#endif

/* Line speed of UART0 in real mode. */
#define BAUD 9600

/* Slave address carried by every reply, and the function codes. */
#define MY_ADDRESS 0x01
#define READ_REGISTER 0x03
#define WRITE_REGISTER 0x06
#define WRITE_FILE 0x15

/* Link mode: DEVELOPMENT_MODE (characters from qCommDev, replies to the
 * console, LRC not checked) or REAL_MODE (UART0 both ways, LRC checked). */
extern int _mode;
/* Receiver state. */
extern int _state;
/* The frame being received; the colon stands at index 0. */
extern uint8_t rxBuffer[MAX_RX_SIZE];
/* Index of the last character stored; once a frame is complete, its LF. */
extern int idxRxBuffer;
/* The reply being sent, NUL-terminated. */
extern uint8_t txBuffer[MAX_TX_SIZE];

/* ---- Codec ------------------------------------------------------------ */

/* The byte carried by two hex characters, high-nibble character first.
 * Upper and lower case give the same byte; no character is rejected. */
uint8_t decode(uint8_t high, uint8_t low);
/* The upper-case hex character of the high / low nibble of value. */
uint8_t encodeHigh(uint8_t value);
uint8_t encodeLow(uint8_t value);
/* LRC of frame[start] up to, not including, frame[end]; 0 when end is not
 * above start. */
uint8_t calculateLRC(uint8_t* frame, int start, int end);

/* ---- Frame receiver --------------------------------------------------- */

void com_init(void);
/* One step of the link: takes one character and, when it completes a
 * frame, answers the request. */
void com_executeCommunication(void);
void receiveMessage(void);
/* The next character, 0 to 255, or NO_CHAR. */
int getCharFromSerial(void);

/* ---- Request processing ----------------------------------------------- */

void processMessage(void);
/* 1 to accept the frame in rxBuffer, 0 to reject it. */
int checkLRC(void);
/* The byte at positions 3-4 of the frame. */
int decodeFunctionCode(void);
void processReadRegister(void);
void processWriteRegister(void);
void processWriteFile(void);
/* Sends the NUL-terminated text in txBuffer to the mode's sink. */
void putCharToSerial(void);

#ifdef __cplusplus
}
#endif

#endif
