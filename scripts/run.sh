#!/usr/bin/env bash
# Builds the simulator and runs the firmware on the simulated LPC1768.
#
#   scripts/run.sh [OPTIONS]          the development-mode build; OPTIONS go
#                                     to the simulator (see its --help); by
#                                     default it runs paced to the wall clock
#                                     until Ctrl-C
#   scripts/run.sh --real [OPTIONS]   the real-mode build (the PC link on
#                                     UART0), UART0 on a pseudo-terminal, and
#                                     how to connect veltor-master to it
#   scripts/run.sh --help             what follows, without building
#
# --real may come anywhere among the options. The first run shows the
# build's progress; later runs start at once when nothing in the source tree
# is newer than the programs, and otherwise build quietly (showing the
# build's output only when it fails). Missing Debian packages are installed
# when run as root; otherwise the script says what to run. Run with sudo, it
# builds as the user who called sudo, so that no build tree owned by root is
# left behind.
#
# Exit status: the simulator's (0 stopped or interrupted, 2 bad usage, 3 the
# firmware stopped in a fault handler); 1 when packages are missing or the
# build failed.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'TEXT'
usage: scripts/run.sh [--real] [OPTIONS]

Builds the simulator (when something changed) and runs the firmware on the
simulated LPC1768, paced to the wall clock until Ctrl-C.

  --real        the real-mode build: the PC link on UART0, UART0 on a
                pseudo-terminal, and how to connect veltor-master to it;
                the firmware's console goes to build/host-real/console.txt
  -h, --help    this text; nothing is built
  OPTIONS       go to the simulator, for instance --no-rt --stop-at 3,
                --program FILE, --input FILE, --vcd FILE

The simulator's own options: build/host/sim/veltor --help (once built), or
the README's "Running the simulator".

Exit status: the simulator's (0 stopped or interrupted, 2 bad usage, 3 the
firmware stopped in a fault handler); 1 when packages are missing or the
build failed.
TEXT
}

preset=host
real=0
args=()
options_ended=0
for arg in "$@"; do
  if [ $options_ended -eq 0 ]; then
    case $arg in
      -h | --help) usage; exit 0 ;;
      --real) preset=host-real; real=1; continue ;;
      --) options_ended=1 ;;
    esac
  fi
  args+=("$arg")
done
set -- "${args[@]+"${args[@]}"}"
build=build/$preset
sim=$build/sim/veltor
master=$build/tools/veltor-master

if ! scripts/install-deps.sh host; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run.sh: install them with: sudo scripts/install-deps.sh" >&2
    echo "run.sh: then run scripts/run.sh again" >&2
  fi
  exit 1
fi

# Root through sudo: the build and the run happen as the calling user, in a
# tree that user owns.
as_user=()
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ]; then
  user_home=$(getent passwd "$SUDO_UID" | cut -d: -f6) || user_home=
  as_user=(setpriv --reuid="$SUDO_UID" --regid="${SUDO_GID:-$SUDO_UID}"
           --init-groups env HOME="${user_home:-/tmp}")
  mkdir -p build
  chown "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" build
  [ -d "$build" ] && chown -R "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$build"
fi

targets=(veltor)
[ $real -eq 1 ] && targets+=(veltor-master)

# Up to date: the programs exist and no file of the source tree (the build
# trees, git's files and Python's caches aside) changed since the last build
# this script made (its stamp).
stamp=$build/run.sh.stamp
up_to_date() {
  [ -x "$sim" ] && { [ $real -eq 0 ] || [ -x "$master" ]; } &&
    [ -f "$stamp" ] && [ -f "$build/CMakeCache.txt" ] &&
    [ -z "$(find . \( -path ./build -o -path ./.git -o -name __pycache__ \) \
             -prune -o -newer "$stamp" -print -quit 2>/dev/null)" ]
}
built() {
  touch "$stamp"
  if [ ${#as_user[@]} -gt 0 ]; then
    chown "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$stamp"
  fi
}

if up_to_date; then
  :
elif [ -x "$sim" ] && { [ $real -eq 0 ] || [ -x "$master" ]; }; then
  log=$(mktemp)
  if ! "${as_user[@]}" cmake --preset "$preset" >"$log" 2>&1 ||
     ! "${as_user[@]}" cmake --build --preset "$preset" --target "${targets[@]}" >>"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "run.sh: the build failed" >&2
    exit 1
  fi
  rm -f "$log"
  built
else
  echo "run.sh: first run: building $preset (a few minutes on two cores)" >&2
  if ! "${as_user[@]}" cmake --preset "$preset" >&2 ||
     ! "${as_user[@]}" cmake --build --preset "$preset" --target "${targets[@]}" >&2; then
    echo "run.sh: the build failed" >&2
    exit 1
  fi
  built
  echo "run.sh: built $sim" >&2
fi

if [ $real -eq 0 ]; then
  exec "${as_user[@]}" "$sim" "$@"
fi

# Real mode: the link polls UART0 without pause and traces every empty poll,
# so the firmware's console goes to a file; UART0 goes to a pseudo-terminal
# whose path the simulator prints on standard error.
console=$build/console.txt
echo "run.sh: the firmware's console goes to $console" >&2
hint() {
  trap '' INT  # Ctrl-C ends the simulator; its last words still get here
  local line device
  while IFS= read -r line; do
    printf '%s\n' "$line" >&2
    case $line in
      "uart0: /dev/"* | "uart0: pty /dev/"*)
        device=${line##* }
        printf '%s\n' \
          "run.sh: connect the PC side to UART0 from another terminal:" \
          "  $master --port $device read line" \
          "  $master --port $device start" \
          "  $master --port $device watch" \
          "run.sh: Ctrl-C stops the simulator" >&2
        ;;
    esac
  done
}
"${as_user[@]}" "$sim" --uart0 pty "$@" </dev/null >"$console" 2> >(hint) &
pid=$!
# Ctrl-C reaches the simulator with the terminal's process group; an
# interrupt or termination sent to this script alone is passed on to it.
trap 'kill -INT $pid 2>/dev/null || true' INT TERM
status=0
wait $pid || status=$?
while kill -0 $pid 2>/dev/null; do
  status=0
  wait $pid || status=$?
done
# The simulator has ended. A signal trapped above may have cut the last wait
# short (status 130) just before it ended: its own status is asked for once
# more (the shell keeps it).
status=0
wait $pid || status=$?
exit $status
