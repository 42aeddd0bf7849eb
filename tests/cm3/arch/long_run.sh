#!/usr/bin/env bash
# A long run of generated architecture tests: the emulated Cortex-M3 against
# QEMU's mps2-an385 on seeds FIRST .. FIRST+COUNT-1 (default 1 and 1000).
#   tests/cm3/arch/long_run.sh [FIRST [COUNT [BUILD_DIR]]]
# BUILD_DIR is a host build tree with veltor built (default build/host).
set -euo pipefail
cd "$(dirname "$0")/../../.."
first=${1:-1}
count=${2:-1000}
build=${3:-build/host}
cmake --build "$build" --target veltor >/dev/null
exec python3 tests/cm3/arch/run_arch.py --veltor "$build/sim/veltor" seeds "$first" "$count"
