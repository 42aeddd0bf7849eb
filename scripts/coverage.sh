#!/usr/bin/env bash
# Code coverage of the chip images: every example scenario runs on the
# emulated Cortex-M3 with --coverage, on the image of each link mode it is
# written for; the tracefiles are merged with `lcov -a` and rendered with
# genhtml.
#   scripts/coverage.sh [BUILD_DIR [OUT_DIR]]
# BUILD_DIR is a host build that has built the images (default build/host);
# the report goes to OUT_DIR (default BUILD_DIR/coverage): coverage.info
# and html/index.html.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/host}" && pwd)"
out="${2:-$build/coverage}"
veltor="$build/sim/veltor"
for tool in lcov genhtml; do
  command -v "$tool" >/dev/null || {
    echo "coverage: $tool is missing (scripts/install-deps.sh host)" >&2
    exit 2
  }
done
[ -x "$veltor" ] || { echo "coverage: no $veltor; build $build first" >&2; exit 2; }

rm -rf "$out"
mkdir -p "$out/runs"
merge=()
for mode in development real; do
  image="$build/chip-image-$mode/veltor.elf"
  if [ ! -f "$image" ]; then
    echo "coverage: no $image; build $build first" >&2
    exit 2
  fi
  for scenario in "$root"/examples/scenarios/*.yaml; do
    link="$(sed -n 's/^link: *//p' "$scenario")"
    if [ -n "$link" ] && [ "$link" != "$mode" ]; then continue; fi
    name="$(basename "$scenario" .yaml)"
    info="$out/runs/$mode-$name.info"
    if ! "$veltor" --no-rt --console /dev/null --image "$image" \
        --scenario "$scenario" --coverage "$info" 2>"$out/runs/$mode-$name.log"; then
      echo "coverage: $name on the $mode image failed; see $out/runs/$mode-$name.log" >&2
      exit 1
    fi
    merge+=(-a "$info")
    echo "coverage: $name ($mode image)"
  done
done
lcov -q "${merge[@]}" -o "$out/coverage.info"
genhtml -q "$out/coverage.info" -o "$out/html" --title "veltor chip image"
lcov --summary "$out/coverage.info" 2>&1 | grep -E "lines|functions"
echo "coverage: open $out/html/index.html"
