#!/usr/bin/env bash
# Installs what the builds need, from Debian's packages, when missing.
#   scripts/install-deps.sh host   the simulator and its tests
#   scripts/install-deps.sh all    also the chip toolchain, QEMU and clang
set -euo pipefail

want=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev python3
      python3-pytest python3-matplotlib python3-serial gdb gdb-multiarch
      pkg-config libunicorn-dev libdw-dev lcov libyaml-cpp-dev gtkwave
      libxml2-utils)
if [ "${1:-host}" = "all" ]; then
  want+=(gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
         binutils-arm-none-eabi qemu-system-arm clang libclang-rt-14-dev clang-format
         openocd)
fi

# One query for all of them (a run.sh that builds nothing starts at once).
installed=$'\n'$(dpkg-query -W -f='${Package} ${Status}\n' "${want[@]}" 2>/dev/null || true)$'\n'
missing=()
for pkg in "${want[@]}"; do
  case $installed in
    *$'\n'"$pkg install ok installed"$'\n'*) ;;
    *) missing+=("$pkg") ;;
  esac
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: these packages are missing and need root to install: ${missing[*]}" >&2
  echo "install-deps: run: sudo scripts/install-deps.sh ${1:-host}" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
