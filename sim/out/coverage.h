// Code coverage of the chip image on the emulated Cortex-M3: how often each
// source line of the image ran, written as an lcov tracefile (genhtml
// turns it into the usual HTML report; `lcov -a` merges runs).
//
// The CPU counts the executions of each translated block in flash (a flat
// array indexed by the block's address, only while coverage is on); the
// turns of a waiting loop that the CPU counts without running them are
// executions of the loop's blocks too. At the end every instruction gets
// the count of the blocks that hold it, and each line of the image's DWARF
// line table (read with libdw) the largest count among its addresses; a
// function's count is that of its first instruction. Only source files
// that exist on this machine outside /usr are written.
#ifndef VELTOR_SIM_OUT_COVERAGE_H
#define VELTOR_SIM_OUT_COVERAGE_H

#include <cstdint>
#include <string>

namespace sim::coverage {

// Starts counting (before the run).
void enable();
bool enabled();
// A block of `size` bytes at `address` about to run.
void countBlock(std::uint32_t address, std::uint32_t size);
// `turns` more turns of the loop whose first block is `head` (the block
// just counted).
void countTurns(std::uint32_t head, std::uint64_t turns);
// Writes the lcov tracefile for `image` to `path`; false, with the reason.
bool write(const std::string& image, const std::string& path,
           std::string* error);

}  // namespace sim::coverage

#endif
