#!/usr/bin/env bash
# Times each probe as a whole process against a program built the same way
# that only returns 0, and prints each probe's median wall time and peak
# resident memory as ratios to that baseline's. The targets: every probe but
# the timer's within 2x of the baseline's median and 1.2x of its peak
# memory; the timer's probe, whose floor is its 100 ms timer, within 1.05x
# of 100 ms plus the baseline's median. Exits 1 when a probe misses one.
#
# usage: bench/benchmark.sh [BUILD_DIR]   (needs hyperfine and GNU time)
set -euo pipefail

build=${1:-build}
runs=${RUNS:-50}
probes=(probe_sem_open probe_signalfd probe_shm_open probe_eventfd probe_timerfd probe_waitid)
baseline=$build/bench/bench_baseline
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Median wall time in milliseconds over $runs runs after a warm-up, run
# without a shell in between.
median_ms() {
  hyperfine --shell=none --warmup 5 --runs "$runs" --style none \
    --export-csv "$scratch/times.csv" "$1" >/dev/null
  awk -F, 'NR == 2 { printf "%.3f", $4 * 1000 }' "$scratch/times.csv"
}

# The median over 21 runs of the peak resident set in KiB.
peak_kib() {
  for _ in $(seq 21); do
    /usr/bin/time -f %M "$1" 2>&1 >/dev/null | tail -n 1
  done | sort -n | sed -n 11p
}

base_ms=$(median_ms "$baseline")
base_kib=$(peak_kib "$baseline")
printf '%-16s %10s %8s %10s %8s  %s\n' program median_ms ratio peak_KiB ratio target
printf '%-16s %10s %8s %10s %8s\n' baseline "$base_ms" 1.00 "$base_kib" 1.00

missed=0
for probe in "${probes[@]}"; do
  ms=$(median_ms "$build/probes/$probe")
  kib=$(peak_kib "$build/probes/$probe")
  if [ "$probe" = probe_timerfd ]; then
    floor=$(awk -v b="$base_ms" 'BEGIN { print b + 100 }')
    time_ratio=$(awk -v m="$ms" -v f="$floor" 'BEGIN { printf "%.2f", m / f }')
    limit=1.05 against="100 ms + baseline"
  else
    time_ratio=$(awk -v m="$ms" -v b="$base_ms" 'BEGIN { printf "%.2f", m / b }')
    limit=2.00 against=baseline
  fi
  memory_ratio=$(awk -v k="$kib" -v b="$base_kib" 'BEGIN { printf "%.2f", k / b }')
  verdict=met
  if awk -v t="$time_ratio" -v l="$limit" -v m="$memory_ratio" 'BEGIN { exit !(t > l || m > 1.2) }'; then
    verdict=MISSED
    missed=1
  fi
  printf '%-16s %10s %8s %10s %8s  %s (time %sx of %s, memory 1.2x)\n' \
    "$probe" "$ms" "$time_ratio" "$kib" "$memory_ratio" "$verdict" "$limit" "$against"
done
exit "$missed"
