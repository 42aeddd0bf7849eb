// The trace checks: the console trace line by line (the trajectory's lines
// and setpoints, the starts, the characters the link took, the replies in
// development mode), the replies on UART0's transmit line in real mode,
// and from outside the LED's one-second toggle, the kernel heap and the
// line register.
#ifndef VELTOR_BENCH_SOAK_TRACE_CHECKS_H
#define VELTOR_BENCH_SOAK_TRACE_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/host/cpu.h"

namespace soak {

// A console observer.
void onConsole(const char* data, std::size_t n);
// Real mode: a byte on UART0's transmit line.
void onTransmitted(std::uint8_t byte);
// A signal observer (the LED's pin).
void onSignal(sim::Time, const std::string& name, std::uint32_t);
// Every 100 ms: the line register, the LED, stalls of the trajectory and
// of starts.
void watch();
// Every second: the kernel heap's free bytes.
void watchHeap();

}  // namespace soak

#endif
