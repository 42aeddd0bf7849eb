/* The status LED on the emulated board: user LED 0 of the FPGA I/O block
 * stands in for LED2 on P0.22. */
#include "qemu_board.h"

namespace {
constexpr uint32_t kLed = 0x1u;
}

extern "C" {

void led2_init(void) { QEMU_FPGAIO_LED = QEMU_FPGAIO_LED & ~kLed; }

void led2_on(void) { QEMU_FPGAIO_LED = QEMU_FPGAIO_LED | kLed; }

void led2_off(void) { QEMU_FPGAIO_LED = QEMU_FPGAIO_LED & ~kLed; }

void led2_invert(void) { QEMU_FPGAIO_LED = QEMU_FPGAIO_LED ^ kLed; }

}  // extern "C"
