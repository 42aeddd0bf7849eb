#!/usr/bin/env bash
# Fuzzes the PC link with libFuzzer (clang) under the address and
# undefined-behaviour sanitizers:
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#   scripts/fuzz.sh all SECONDS [libFuzzer options...]
# TARGET is fuzz_codec (hex characters and the LRC), fuzz_link_dev (the link
# in development mode) or fuzz_link_real (the link in real mode); all runs
# the three one after another, SECONDS each.
#
# Each run starts from the seeds in tests/fuzz/corpus/TARGET and the inputs
# earlier runs found, in build/fuzz/tests/fuzz/corpus/TARGET, where new ones
# go. An input that breaks a check or trips a sanitizer is written to
# build/fuzz/tests/fuzz/artifacts/ and the run stops; replay it with
#   VELTOR_FUZZ_TRACE=1 build/fuzz/tests/fuzz/TARGET FILE
# (VELTOR_FUZZ_TRACE shows the firmware's console trace). libFuzzer's final
# statistics (executions, coverage) close each run.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(fuzz_codec fuzz_link_dev fuzz_link_real)
usage() {
  echo "usage: $0 {fuzz_codec|fuzz_link_dev|fuzz_link_real|all} SECONDS" \
    "[libFuzzer options...]" >&2
  exit 2
}
[ $# -ge 2 ] || usage
which=$1
seconds=$2
shift 2
[[ $seconds =~ ^[0-9]+$ ]] || usage
if [ "$which" = all ]; then
  chosen=("${targets[@]}")
elif [[ " ${targets[*]} " == *" $which "* ]]; then
  chosen=("$which")
else
  usage
fi

scripts/install-deps.sh all
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

dir=build/fuzz/tests/fuzz
failed=()
for target in "${chosen[@]}"; do
  echo "== $target: $seconds s =="
  mapfile -t args <"$dir/$target.args"
  # Options given here come last, so they override the target's own.
  if ! "$dir/$target" -max_total_time="$seconds" -print_final_stats=1 \
      "${args[@]}" "$@"; then
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "== found something: ${failed[*]} (inputs in $dir/artifacts/) ==" >&2
  exit 1
fi
echo "== nothing found =="
