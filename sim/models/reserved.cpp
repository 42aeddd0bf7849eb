// Accesses to reserved offsets of the peripheral blocks.
#include <set>
#include <string>
#include <utility>

#include "sim/core/sim.h"
#include "sim/models/models.h"

namespace sim {

void logReservedAccess(const char* block, std::uint32_t offset, bool write) {
  static std::set<std::pair<std::string, std::uint32_t>> reported;
  if (!reported.emplace(block, offset).second) return;
  logf("%s: %s reserved offset 0x%03x (ignored)", block,
       write ? "write to" : "read of", static_cast<unsigned>(offset));
}

}  // namespace sim
