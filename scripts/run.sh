#!/usr/bin/env bash
# Builds the simulator and runs the firmware on the simulated LPC1768.
# Options go to the simulator (see --help); by default it runs paced to the
# wall clock until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh host
cmake --preset host >/dev/null
cmake --build --preset host --target veltor >/dev/null
exec build/host/sim/veltor "$@"
