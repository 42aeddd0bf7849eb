// Stand-ins for peripheral models not on the board yet.
#include "models.h"

namespace sim {
__attribute__((weak)) void installSystemControl() {}
__attribute__((weak)) void installPinConnect() {}
__attribute__((weak)) void installGpio0() {}
__attribute__((weak)) void installUarts() {}
__attribute__((weak)) void installPwm1() {}
}  // namespace sim
