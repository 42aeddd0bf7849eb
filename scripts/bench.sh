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

for preset in host-release host-real-release; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target veltor-bench >/dev/null
  echo "== simulator speed, $preset =="
  "build/$preset/bench/veltor-bench" --seconds "$seconds"
done

# The chip image on the emulated Cortex-M3 (the images of both link modes
# are built into the optimised simulator's tree).
dir=build/host-release
cmake --build "$dir" -j2 --target veltor-cm3-bench chip_image_development chip_image_real >/dev/null
echo "== chip image on the emulated Cortex-M3 =="
"$dir/bench/veltor-cm3-bench" --seconds "$seconds" \
  --image "$dir/chip-image-development/veltor.elf" \
  --image-real "$dir/chip-image-real/veltor.elf"

echo "== PWM1 in the simulator =="
cmake --build build/host-release -j2 --target veltor-pwm-bench >/dev/null
build/host-release/bench/veltor-pwm-bench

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
