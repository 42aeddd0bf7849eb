// Bytes from outside on their way to UART0's receive wire: a fixed ring of
// 4 KB, fed to the line at its own rate. Whoever reads the outside (a
// bridge's socket or pseudo-terminal, standard input, a file) reads no
// more than there is room for, so memory stays flat whatever is sent, and
// the outside writer is held back by its own flow control.
#ifndef VELTOR_SIM_RUN_WIRE_FEEDER_H
#define VELTOR_SIM_RUN_WIRE_FEEDER_H

#include <cstddef>

#include "sim/core/sim.h"

namespace sim {

class WireFeeder {
 public:
  static constexpr std::size_t kCapacity = 4096;

  std::size_t held() const { return size_; }
  std::size_t room() const { return kCapacity - size_; }
  bool empty() const { return size_ == 0; }

  // A contiguous free span at the back (its size in *room) for a read;
  // commit() then adds the bytes read.
  char* back(std::size_t* room);
  void commit(std::size_t n);
  // False when full.
  bool push(char c);
  // Copies up to n held bytes from the front; drop() takes them away.
  std::size_t peek(char* out, std::size_t n) const;
  void drop(std::size_t n);
  void clear();

  // Puts held bytes on UART0's receive wire, keeping two characters there:
  // the one being received and the next, so that the line never idles
  // while bytes wait. While bytes remain, returns when to come back (one
  // character time, at least a microsecond); otherwise 0.
  Time toWire();

 private:
  char ring_[kCapacity] = {};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace sim

#endif
