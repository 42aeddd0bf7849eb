// Serial bridges: UART0's line attached to the host, so that any PC program
// can talk to the firmware as over a USB-serial cable.
//
//   pty       a pseudo-terminal in raw mode; printed on standard error as
//             "uart0: pty /dev/pts/N". The simulator keeps the slave open
//             too, so programs may open and close it at will.
//   pty:PATH  the same, with PATH a symbolic link to the slave (replacing
//             an earlier link, never another file), removed on detach;
//             printed as "uart0: pty PATH".
//   tcp:PORT  a TCP port on 127.0.0.1; PORT 0 takes a free port. Printed
//             as "uart0: tcp 127.0.0.1:PORT". tcp:PORT,takeover: the same,
//             and a new client always takes the port over.
//
// Bytes from the host go onto UART0's receive wire and reach its FIFO at
// the line's rate (one character time each: about 1.04 ms at 9600 bit/s).
// The bridge holds at most 4 KB of them beyond the character on the wire;
// when that is full it stops reading, so the host's writer is held back by
// the kernel's own flow control and memory stays flat whatever it sends.
// Bytes that UART0 transmits are written to the host when their stop bit
// ends; with no TCP client connected they are lost, as on an unplugged
// cable.
//
// One TCP client at a time: while one is attached, a newcomer is accepted
// and closed at once (with a log line), never left waiting; except that a
// newcomer takes the port from a client whose bytes have filled the bridge
// and waited for the line for over 10 s of virtual time (a client that
// wrote far more than the line takes and left: its kernel may still hold
// megabytes of it, unsent, which would keep the port for an hour at 9600
// bit/s), and with tcp:PORT,takeover every newcomer takes the port from
// the client before it. When a client
// leaves, the bytes it sent that the line has not taken are dropped, and
// what UART0 transmits until the line has been quiet for ten character
// times (the replies to it) goes to nobody. A client that shuts down only
// its sending side keeps receiving until it closes, or until another
// client connects.
//
// Attaching registers the bridge with the core as an input source, so the
// run loop polls it while it waits for the wall clock (paced mode) and at
// every tick; pollBridges() serves callers that drive time themselves.
#ifndef VELTOR_SIM_BRIDGE_H
#define VELTOR_SIM_BRIDGE_H

#include <cstddef>
#include <string>

namespace sim {

// Attaches UART0 as `spec` ("pty", "pty:PATH" or "tcp:PORT") says. False, with
// the reason in *error, when the attach string is not understood, UART0 is
// already attached, or the host refused (no pseudo-terminal, port in use).
bool attachUart0(const std::string& spec, std::string* error);

// Where UART0 is reachable: the pty's link or slave path, or
// "127.0.0.1:PORT"; empty when not attached.
std::string uart0BridgeAddress();

// Whether a TCP client is connected (always true for a pty).
bool uart0BridgeConnected();

// Moves what is ready in both directions: accepts a waiting TCP client,
// puts the bytes the host has sent on UART0's receive wire, writes what
// is still due to the host. Waits up to `timeoutMs` for host activity when
// nothing is ready (0: never waits, -1: without limit). Returns the number
// of host bytes taken.
int pollBridges(int timeoutMs);

// A file descriptor that becomes readable whenever a bridge has something
// to do; -1 when nothing is attached. For callers with their own poll loop.
int bridgePollFd();

// Host bytes held, not yet on the line (at most 4096).
std::size_t uart0BridgeHeld();

// Closes every bridge and removes the pty's link.
void detachBridges();

}  // namespace sim

#endif
