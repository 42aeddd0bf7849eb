#!/usr/bin/env bash
# Prints every figure of speed and size: simulator speed (virtual seconds
# per wall second) in both link modes, from optimised builds, and the chip
# image's flash, RAM, kernel heap left after start-up and each task's stack
# high-water mark on the emulated Cortex-M3.
#   scripts/bench.sh [SECONDS]   virtual time per scenario (default 3600)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3600}
scripts/install-deps.sh all

for mode in DEVELOPMENT REAL; do
  dir=build/bench-$(echo "$mode" | tr A-Z a-z)
  cmake -S . -B "$dir" -DVELTOR_PLATFORM=host -DVELTOR_LINK_MODE=$mode \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$dir" -j2 --target veltor-bench >/dev/null
  echo "== simulator speed, $mode link mode =="
  "$dir/bench/veltor-bench" --seconds "$seconds"
done

echo "== PWM1 in the simulator =="
cmake --build build/bench-development -j2 --target veltor-pwm-bench >/dev/null
build/bench-development/bench/veltor-pwm-bench

for preset in lpc1768 qemu; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >/dev/null
  echo "== footprint, $preset =="
  cmake --build --preset "$preset" --target footprint | grep -v '^\['
done

# ---- context switch --------------------------------------------------------
# Instructions of one task switch on the emulated Cortex-M3, from the PendSV
# handler's entry to its exception return into the next task, read from an
# instruction trace of the qemu image (the most frequent path of a run);
# cycles by the Cortex-M3's published instruction timings. How the path is
# found and the cycle table: tests/target/switch_count.py.
echo "== context switch, qemu =="
python3 tests/target/switch_count.py --elf build/qemu/veltor.elf \
  --nm "$(command -v arm-none-eabi-nm)"
