#!/usr/bin/env bash
# Debugs the chip image on the simulator as on a board: builds the
# simulator (preset host) and the image (preset lpc1768), starts the image
# on the emulated Cortex-M3 halted at reset behind its GDB server, and opens
# gdb-multiarch connected to it with the `veltor-tasks` command and the
# backtraces that end at each task's function (tools/gdb/veltor.py).
#
#   scripts/debug-image.sh [--batch FILE] [-- SIMULATOR-OPTIONS]
#
#   --batch FILE   gdb runs the commands of FILE, then ends (gdb -batch)
#   SIMULATOR-OPTIONS go to the simulator (see its --help): by default the
#                  run is paced to the wall clock and ends with the session
#
# gdb connects with `target extended-remote`, as to OpenOCD on the board:
# `monitor reset halt`, `load`, breakpoints, watchpoints, `info threads`
# (the kernel's tasks) all work. Ctrl-C in gdb stops the CPU; `kill` or
# leaving gdb ends the run.
#
# VELTOR_DEBUG_NO_BUILD=1 uses build/host/sim/veltor and
# build/lpc1768/veltor.elf as they are, without building.
#
# Exit status: gdb's; 1 when the build failed or the simulator did not come
# up.
set -euo pipefail
cd "$(dirname "$0")/.."

batch=()
while [ $# -gt 0 ]; do
  case "$1" in
    --batch)
      [ $# -ge 2 ] || { echo "debug-image.sh: --batch needs a file" >&2; exit 2; }
      batch=(-batch -x "$2")
      shift 2
      ;;
    --)
      shift
      break
      ;;
    *)
      echo "debug-image.sh: unknown option $1 (options for the simulator go after --)" >&2
      exit 2
      ;;
  esac
done

sim=build/host/sim/veltor
image=build/lpc1768/veltor.elf

if [ "${VELTOR_DEBUG_NO_BUILD:-0}" != 1 ]; then
  for preset in host lpc1768; do
    if [ ! -d "build/$preset" ]; then
      cmake --preset "$preset" >/dev/null || exit 1
    fi
  done
  cmake --build --preset host --target veltor || exit 1
  cmake --build --preset lpc1768 || exit 1
fi
for f in "$sim" "$image"; do
  [ -e "$f" ] || { echo "debug-image.sh: no $f (build it first)" >&2; exit 1; }
done

scratch=$(mktemp -d)
sim_pid=
cat_pid=
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ]; then wait "$sim_pid" 2>/dev/null || true; fi
  # Its last messages, before the script ends.
  if [ -n "$cat_pid" ]; then wait "$cat_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# The simulator in a session of its own: Ctrl-C typed in gdb goes to gdb,
# which stops the CPU through the server, and not to the run.
mkfifo "$scratch/err"
setsid "$sim" --image "$image" --gdb 0 "$@" 2>"$scratch/err" &
sim_pid=$!
port=
exec 3<"$scratch/err"
while IFS= read -r line <&3; do
  case "$line" in
    "gdb: 127.0.0.1:"*)
      port=${line#gdb: 127.0.0.1:}
      break
      ;;
    *) echo "$line" >&2 ;;
  esac
done
if [ -z "$port" ]; then
  echo "debug-image.sh: the simulator did not open its GDB server" >&2
  exit 1
fi
# The simulator's messages go on reaching the terminal.
cat <&3 >&2 &
cat_pid=$!
exec 3<&-

status=0
gdb-multiarch -q -x tools/gdb/veltor.py \
  -ex "target extended-remote 127.0.0.1:$port" \
  "${batch[@]}" "$image" || status=$?
# Leaving gdb ends the run (cleanup), as `kill` does.
exit "$status"
