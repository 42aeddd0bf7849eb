#!/usr/bin/env bash
# Builds everything and runs every test:
#   the simulator (development and real link mode), its tests under the
#   address and undefined-behaviour sanitizers, the LPC1768 image with its
#   target checks, the QEMU image with its boot test, and a bounded run of
#   each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh all

run_preset() {
  local preset=$1
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
}

run_preset host
run_preset host-asan
run_preset host-real-asan
run_preset lpc1768
run_preset lpc1768-real
run_preset qemu
run_preset fuzz
echo "== all builds and tests passed =="
