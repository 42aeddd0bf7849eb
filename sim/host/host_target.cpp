// The host build's own memory as the timeline's target: the firmware runs
// in this process, so its globals are read by address.
#include <cstring>

#include "sim/host/firmware_calls.h"
#include "sim/out/timeline.h"

namespace sim::timeline {

Target hostTarget() {
  Target t;
  t.pointerBytes = sizeof(void*);
  t.read = [](std::uint64_t address, void* out, std::size_t n) {
    if (address == 0) return false;
    std::memcpy(out, reinterpret_cast<const void*>(address), n);
    return true;
  };
  t.address = [](const char* symbol) -> std::uint64_t {
    struct Global {
      const char* name;
      const volatile void* address;
    };
    const Global globals[] = {
        {"pxCurrentTCB", &pxCurrentTCB},
        {"qControlCommands", &qControlCommands},
        {"qCommPIC", &qCommPIC},
        {"qCommDev", &qCommDev},
        {"UART0Queue", &UART0Queue},
        {"UART1Queue", &UART1Queue},
    };
    for (const Global& g : globals) {
      if (std::strcmp(g.name, symbol) == 0) {
        return reinterpret_cast<std::uintptr_t>(g.address);
      }
    }
    return 0;
  };
  t.heap = [](std::uint64_t* free, std::uint64_t* lowest) {
    *free = xPortGetFreeHeapSize();
    *lowest = xPortGetMinimumEverFreeHeapSize();
    return true;
  };
  return t;
}

}  // namespace sim::timeline
