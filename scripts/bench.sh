#!/usr/bin/env bash
# Prints every figure of speed and size: simulator speed (virtual seconds
# per CPU second and per wall second) in both link modes, from optimised
# builds, what a whole process costs (start-up, an idle hour, real mode over
# TCP), the same firmware time on QEMU, and the chip image's flash, RAM,
# kernel heap left after start-up and each task's stack high-water mark on
# the emulated Cortex-M3. Each speed is the median and range of RUNS runs,
# the scenarios taken in turn, with the machine's load.
#   scripts/bench.sh [SECONDS [RUNS]]   virtual time per scenario (default
#                                       3600), runs of each (default 5)
# The builds go to build/PRESET, or to ROOT/PRESET with VELTOR_BUILD_ROOT=ROOT
# (a tree of one's own on a shared machine).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3600}
runs=${2:-5}
root=${VELTOR_BUILD_ROOT:-build}
scripts/install-deps.sh all

for preset in host-release host-real-release; do
  cmake --preset "$preset" -B "$root/$preset" >/dev/null
  cmake --build "$root/$preset" -j2 --target veltor-bench veltor >/dev/null
  echo "== simulator speed, $preset =="
  "$root/$preset/bench/veltor-bench" --seconds "$seconds" --runs "$runs"
done

# Whole processes: the start-up every run pays, an idle hour, and the
# real-mode build with UART0 on TCP under requests back to back (compare
# "real-mode requests back to back" above, the same run in-process). A start
# and an idle hour take milliseconds each: four times RUNS of them, for a
# median that a busy machine moves less.
echo "== start-up and an idle hour, host-release, whole process =="
python3 scripts/bench_process.py start --veltor "$root/host-release/sim/veltor" \
  --runs "$((runs * 4 > 99 ? 99 : runs * 4))"
echo "== real mode over TCP, host-real-release, whole process =="
python3 scripts/bench_process.py tcp --veltor "$root/host-real-release/sim/veltor" \
  --seconds 60 --runs "$runs"

# The chip image on the emulated Cortex-M3 (the images of both link modes
# are built into the optimised simulator's tree).
dir=$root/host-release
cmake --build "$dir" -j2 --target veltor-cm3-bench chip_image_development chip_image_real >/dev/null
echo "== chip image on the emulated Cortex-M3 =="
"$dir/bench/veltor-cm3-bench" --seconds "$seconds" --runs "$runs" \
  --image "$dir/chip-image-development/veltor.elf" \
  --image-real "$dir/chip-image-real/veltor.elf"

echo "== PWM1 in the simulator =="
cmake --build "$dir" -j2 --target veltor-pwm-bench >/dev/null
"$dir/bench/veltor-pwm-bench"

# A scenario file run whole on the built-in firmware: the square, about 10 s
# of firmware time; wall and CPU time of 7 runs.
echo "== scenario examples/scenarios/square.yaml, built-in firmware =="
cmake --build "$dir" -j2 --target veltor >/dev/null
python3 - "$dir/sim/veltor" examples/scenarios/square.yaml <<'EOF'
import resource, statistics, subprocess, sys, tempfile, time, xml.etree.ElementTree as ET
veltor, scenario = sys.argv[1:3]
wall, cpu = [], []
with tempfile.NamedTemporaryFile(suffix=".xml") as report:
    for _ in range(7):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run([veltor, "--no-rt", "--console", "/dev/null", "--scenario", scenario,
                        "--junit", report.name], check=True, stderr=subprocess.DEVNULL)
        wall.append(time.perf_counter() - start)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu.append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
    virtual = float(ET.parse(report.name).getroot().get("time"))
ms = lambda xs: "median %.1f ms (%.1f to %.1f)" % (1e3 * statistics.median(xs), 1e3 * min(xs), 1e3 * max(xs))
print(f"{virtual:.3f} s of virtual time; wall {ms(wall)}; CPU {ms(cpu)}")
EOF

for preset in lpc1768 qemu; do
  cmake --preset "$preset" -B "$root/$preset" >/dev/null
  cmake --build "$root/$preset" -j2 >/dev/null
  echo "== footprint, $preset =="
  cmake --build "$root/$preset" --target footprint | grep -v '^\['
done

# The same firmware time, idle, on QEMU's mps2-an385 (the qemu image, with
# -icount shift=5 as the QEMU tests run it and with shift=auto) and on the
# simulator's two CPUs, whole processes.
echo "== QEMU and the simulator, the same firmware time =="
python3 scripts/bench_process.py qemu --qemu-elf "$root/qemu/veltor.elf" \
  --image "$dir/chip-image-development/veltor.elf" --veltor "$dir/sim/veltor" \
  --seconds 10 --runs "$runs"

# ---- context switch --------------------------------------------------------
# Instructions of one task switch on the emulated Cortex-M3, from the PendSV
# handler's entry to its exception return into the next task, read from an
# instruction trace of the qemu image (the most frequent path of a run);
# cycles by the Cortex-M3's published instruction timings. How the path is
# found and the cycle table: tests/target/switch_count.py.
echo "== context switch, qemu =="
python3 tests/target/switch_count.py --elf "$root/qemu/veltor.elf" \
  --nm "$(command -v arm-none-eabi-nm)"
