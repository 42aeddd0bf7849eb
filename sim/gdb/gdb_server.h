// A GDB remote serial protocol server for one debugger at a time, on
// 127.0.0.1. The CPU that runs the firmware drives it: it waits for a
// debugger, serves packets while the CPU is halted, asks cheaply whether
// the debugger wants it to stop while it runs, and checks its breakpoints.
//
// The server keeps no state of the target's own: registers and memory are
// read and written through a Target, breakpoints and watchpoints are small
// tables the CPU consults. The kernel's tasks are the debugger's threads
// (kernel_threads.h). Every buffer has a fixed size: a packet larger than
// PacketSize is answered with an error and dropped, never stored.
#ifndef VELTOR_SIM_GDB_GDB_SERVER_H
#define VELTOR_SIM_GDB_GDB_SERVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/gdb/kernel_threads.h"

namespace sim::gdb {

// Register numbers as the server's target description lists them:
// 0..12 r0..r12, 13 sp, 14 lr, 15 pc, 16 xpsr, then system registers
// 17 msp, 18 psp, 19 primask, 20 basepri, 21 faultmask, 22 control.
constexpr int kRegisterCount = 23;
constexpr int kPcRegister = 15;

// The accesses a watchpoint stops at, numbered as the Z packets number
// them.
enum class WatchKind { Write = 2, Read = 3, Access = 4 };

struct Watchpoint {
  WatchKind kind = WatchKind::Write;
  std::uint32_t address = 0;
  std::uint32_t length = 0;
};

// A range of the target's memory, for the memory map the debugger reads
// (flash is written with the flash packets, in blocks of blockSize).
struct MemoryRegion {
  enum class Type { Ram, Rom, Flash };
  Type type = Type::Ram;
  std::uint32_t start = 0;
  std::uint32_t length = 0;
  std::uint32_t blockSize = 0;
};

struct Target {
  virtual ~Target() = default;
  virtual std::uint32_t readRegister(int n) = 0;
  virtual void writeRegister(int n, std::uint32_t value) = 0;
  // False when the range is not mapped (the debugger is told E01).
  virtual bool readMemory(std::uint32_t address, std::uint8_t* out,
                          std::size_t n) = 0;
  virtual bool writeMemory(std::uint32_t address, const std::uint8_t* in,
                           std::size_t n) = 0;
  // A symbol of the program: where it is and its size. The kernel's tasks
  // are found through these; a target without symbols has one thread.
  virtual bool symbol(const char* /*name*/, std::uint32_t* /*address*/,
                      std::uint32_t* /*size*/) {
    return false;
  }
  // A command of the debugger's `monitor`: its text in *output. False for
  // a command the target does not know.
  virtual bool monitor(const std::string& /*command*/,
                       std::string* /*output*/) {
    return false;
  }
  // The memory map: up to `max` regions into `out`; how many there are.
  virtual std::size_t memoryRegions(MemoryRegion* /*out*/,
                                    std::size_t /*max*/) {
    return 0;
  }
};

// Why the CPU halted: a signal (5 SIGTRAP, 2 SIGINT, 11 SIGSEGV for a
// fault), and the watchpoint that stopped it, if one did.
struct StopReason {
  int signal = 5;
  const Watchpoint* watch = nullptr;
  std::uint32_t watchAddress = 0;
};

// Detach: the debugger left (asked to, or its connection closed); the run
// goes on without it and its breakpoints are gone. Kill: end the run.
enum class Resume { Continue, Step, Detach, Kill };

class Server {
 public:
  // The largest packet body the server takes (and tells the debugger).
  static constexpr std::size_t kPacketSize = 4096;
  static constexpr std::size_t kMaxBreakpoints = 64;
  // As many as the Cortex-M3's data watchpoint unit has comparators.
  static constexpr std::size_t kMaxWatchpoints = 4;
  // The bytes taken from the debugger's connection per interruptRequested:
  // a stream of bytes that are not packets does not hold up the run.
  static constexpr std::size_t kPollBudget = 2048;

  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:port (0: a free port; port() tells which).
  bool listen(std::uint16_t port, std::string* error);
  std::uint16_t port() const { return port_; }
  // Blocks until a debugger connects. False when listening failed or the
  // wait was cancelled.
  bool waitForDebugger();
  bool connected() const { return client_ >= 0; }

  // The CPU is halted: serve packets until the debugger resumes it.
  // `signal`: the stop reason reported (5 SIGTRAP, 2 SIGINT). A debugger
  // that resumed with c or s is sent this stop reply first. Without a
  // debugger (none connected, or it disconnects) returns Detach.
  Resume serveHalted(Target& target, int signal);
  Resume serveHalted(Target& target, const StopReason& reason);

  // The run has ended: a debugger waiting for the CPU to stop is told so
  // (W: the program exited with `value`; X: it was ended by signal
  // `value`), and the connection is closed.
  void reportExit(char kind, int value);

  // Non-blocking, while running: the debugger sent Ctrl-C (0x03), or a
  // new debugger connected while none was (it is served at the next
  // halt). One system call; ask at a bounded rate.
  bool interruptRequested();

  // Breakpoints set by Z0 (software) and Z1 (hardware) alike; the CPU
  // stops before executing an instruction at one of these addresses. To
  // resume from a breakpoint the debugger removes it and steps first.
  bool isBreakpoint(std::uint32_t address) const;
  // Told on every insertion/removal (the CPU may install address hooks).
  void setBreakpointObserver(
      std::function<void(std::uint32_t, bool inserted)> observer);

  // Watchpoints set by Z2 (write), Z3 (read) and Z4 (access); without an
  // observer the debugger is told they are not served.
  void setWatchpointObserver(
      std::function<void(const Watchpoint&, bool inserted)> observer);
  std::size_t watchpointCount() const { return watchpointCount_; }
  const Watchpoint& watchpoint(std::size_t i) const { return watchpoints_[i]; }
  // The watchpoint an access of `size` bytes at `address` (a write, or a
  // read) sets off, or null.
  const Watchpoint* watchHit(std::uint32_t address, std::uint32_t size,
                             bool write) const;

  // Asked about every 100 ms while the server blocks (waiting for a
  // debugger or for its next packet): true ends the wait, as Ctrl-C on
  // the simulator must. waitForDebugger then returns false and
  // serveHalted returns Kill.
  void setCancel(std::function<bool()> cancelled);

  // The last problem seen on the connection (for the caller's message).
  const std::string& lastError() const { return error_; }

 private:
  enum class Event {
    None,
    Interrupt,
    Ack,
    Nack,
    Packet,
    BadChecksum,
    Oversized,
    Closed,
    Cancelled
  };
  enum class Rx { Idle, Body, Sum1, Sum2 };

  Event nextEvent(bool block);
  int readByte(bool block);
  bool sendPacket(const char* data, std::size_t n);
  bool sendPacket(const std::string& s) {
    return sendPacket(s.data(), s.size());
  }
  bool sendRaw(const char* data, std::size_t n);
  void dropClient();
  void refuseExtraDebugger();
  bool acceptDebugger();
  bool insertBreakpoint(std::uint32_t address);
  bool removeBreakpoint(std::uint32_t address);
  void clearBreakpoints();
  bool insertWatchpoint(const Watchpoint& w);
  bool removeWatchpoint(const Watchpoint& w);
  void clearWatchpoints();
  void sendStopReply();
  bool threadKnown(long tid) const;
  std::uint32_t readThreadRegister(Target& target, int n);
  void writeThreadRegister(Target& target, int n, std::uint32_t value);
  void replyMonitor(Target& target, const char* args, std::size_t n);
  void replyMemoryMap(Target& target, const char* args, std::size_t n);
  bool inFlash(Target& target, std::uint32_t address, std::uint32_t n);
  void replyFlashErase(Target& target, const char* args, std::size_t n);
  void replyFlashWrite(Target& target, const char* args, std::size_t n);
  // Sends part of `text` as a qXfer reply (m: more follows, l: the last).
  void replyXfer(const char* text, std::size_t total, const char* args,
                 std::size_t n);
  // Handles the packet in body_; returns true with *resume set when the
  // debugger resumed the CPU.
  bool handlePacket(Target& target, Resume* resume);
  void replyReadMemory(Target& target, const char* args, std::size_t n);
  void replyWriteMemory(Target& target, const char* args, std::size_t n,
                        bool binary);
  void replyTargetXml(const char* args, std::size_t n);
  bool handleResume(Target& target, char action, const char* args,
                    std::size_t n, Resume* resume);

  int listen_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  bool ackMode_ = true;
  bool awaitingStop_ = false;
  int haltSignal_ = 5;
  // The watchpoint that stopped the CPU (watchStop_), for the stop reply.
  bool watchStop_ = false;
  Watchpoint hitWatch_;
  std::uint32_t hitAddress_ = 0;
  // Bytes readByte may still take without blocking (see kPollBudget).
  std::size_t budget_ = ~std::size_t(0);
  // Bytes taken while blocked since the cancel was last asked.
  std::size_t sinceCancelAsked_ = 0;
  KernelThreads threads_;
  // The thread whose registers g, G, p and P read and write.
  std::uint32_t selected_ = kCpuThread;
  // An event met while waiting for an acknowledgement, served next.
  Event queuedEvent_ = Event::None;

  // Receiving: raw socket bytes, then the body of the packet being framed.
  char in_[512] = {};
  std::size_t inPos_ = 0;
  std::size_t inLen_ = 0;
  Rx rx_ = Rx::Idle;
  char body_[kPacketSize] = {};
  std::size_t bodyLen_ = 0;
  bool overflow_ = false;
  std::uint8_t sum_ = 0;
  std::uint8_t given_ = 0;

  // Sending: the reply is built here before it is framed.
  char reply_[kPacketSize] = {};

  std::uint32_t breakpoints_[kMaxBreakpoints] = {};
  std::size_t breakpointCount_ = 0;
  std::function<void(std::uint32_t, bool)> observer_;
  Watchpoint watchpoints_[kMaxWatchpoints];
  std::size_t watchpointCount_ = 0;
  std::function<void(const Watchpoint&, bool)> watchObserver_;
  std::string memoryMap_;
  std::function<bool()> cancelled_;
  std::string error_;
};

}  // namespace sim::gdb

#endif  // VELTOR_SIM_GDB_GDB_SERVER_H
