#!/usr/bin/env bash
# Times each probe as a whole process and measures its peak resident memory,
# and prints both as ratios to a floor: a program built the same way that
# pays only what the probe cannot avoid. bench_baseline, which only returns
# 0, is the floor of every probe's time and of every probe's memory but the
# semaphore probes'; those are held against bench_sem_floor, which only
# creates, closes and removes a named semaphore. The targets: the median
# wall time within 2x of the floor's (the timer's probe, whose 100 ms timer
# is part of its floor, within 1.05x of 100 ms plus the floor's median; the
# epoll, poll and pidfd probes within 1.3x of what they wait on purpose plus
# that; the sem_timedwait probe within 1.05x of the most it waits so), and
# the mean peak memory within 1.2x of the floor's. Last,
# run-probes runs the six probes that do not wait on purpose 2 x RUNS
# times over, and its wall time is held against a plain shell loop that
# runs them as often, with a target of 1.3x.
#
# Peak memory is a mean, not a median: a run's peak takes one of a few values
# set by where the random address-space layout puts the C library (its code
# is mapped in blocks of pages around each first touch), so the median jumps
# between those values while the mean weighs each layout by its chance.
#
# Exit status: 0 when every probe meets both targets, 1 when one misses one,
# 2 when the benchmark cannot measure: a tool or program is missing, or a
# run did not pass or did not end in time.
#
# usage: [RUNS=N] bench/benchmark.sh [BUILD_DIR]
#   N timed and N measured runs of each program (100); RUNS=10 is a quick
#   form, too few runs to trust a verdict near a target.
# Needs hyperfine and GNU time (Debian packages hyperfine and time).
set -euo pipefail

me=bench/benchmark.sh
build=${1:-build}
runs=${RUNS:-100}
round_runs=10
warmup=2
# A run of any of these programs takes well under a second here.
run_limit=10
probes=(probe_sem_open probe_signalfd probe_shm_open probe_eventfd probe_timerfd probe_waitid
  probe_epoll probe_poll probe_sem_timedwait probe_pidfd probe_shm_size probe_fd_passing
  probe_spawn)
runner=$build/probes/run-probes
baseline=$build/bench/bench_baseline
sem_floor=$build/bench/bench_sem_floor
sem_floor_object=/dev/shm/sem.vx_bench_sem

cannot_measure() {
  echo "$me: $1" >&2
  exit 2
}

case $runs in
  '' | *[!0-9]* | 0*) cannot_measure "RUNS must be a whole number above 0, not '$runs'" ;;
esac
rounds=$(((runs + round_runs - 1) / round_runs))

missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
gnu_time=$(type -P time || true)
if [ -z "$gnu_time" ] || ! "$gnu_time" --version 2>&1 | grep -q 'GNU Time'; then
  missing+=("GNU time")
fi
if ((${#missing[@]} > 0)); then
  cannot_measure "missing $(printf '%s and ' "${missing[@]}" | sed 's/ and $//'); it needs the Debian packages hyperfine and time"
fi
for program in "$baseline" "$sem_floor" "${probes[@]/#/$build/probes/}" "$runner"; do
  [ -x "$program" ] || cannot_measure "$program is not built (cmake --build $build)"
done

log=$build/bench/benchmark.log
: >"$log"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One run under the time limit must pass before any is measured: a probe
# prints its PASS line, a floor prints nothing, and both exit with 0.
check_passes() {
  local program=$1 expected=$2 output status=0
  output=$(timeout -k 1 "$run_limit" "$program" 2>>"$log") || status=$?
  if ((status != 0)) || [ "$output" != "$expected" ]; then
    cannot_measure "$(basename "$program") did not pass here (exit status $status, output '$output')"
  fi
}

# The median wall times in milliseconds of the floor $1 and the program $2,
# printed as "FLOOR PROGRAM". This machine's speed drifts with whatever else
# runs on it, so the two are timed in alternation, in rounds of
# $round_runs runs of each after a warm-up, and each median is taken over
# the rounds' medians. The runs are started without a shell in between. A
# bound on each run would be timed with it, so each round is bounded as a
# whole: the run limit, and a second a run.
paired_ms() {
  local round status
  : >"$scratch/rounds"
  for ((round = 1; round <= rounds; round++)); do
    status=0
    timeout -k 1 $((run_limit + 2 * (warmup + round_runs))) \
      hyperfine --shell=none --warmup "$warmup" --runs "$round_runs" --style none \
      --export-csv "$scratch/times.csv" "$1" "$2" </dev/null >>"$log" 2>&1 || status=$?
    if ((status == 124 || status == 137)); then
      cannot_measure "$(basename "$2"): timed runs did not end in time; see $log"
    elif ((status != 0)); then
      cannot_measure "$(basename "$2"): a timed run failed; see $log"
    fi
    awk -F, 'NR == 2 { floor = $4 } NR == 3 { print floor * 1000, $4 * 1000 }' \
      "$scratch/times.csv" >>"$scratch/rounds"
  done
  printf '%s %s\n' "$(median_of 1 "$scratch/rounds")" "$(median_of 2 "$scratch/rounds")"
}

# The median of column $1 of file $2, with three decimals.
median_of() {
  sort -g -k "$1,$1" "$2" | awk -v column="$1" '{ value[NR] = $column }
    END { printf "%.3f", (value[int((NR + 1) / 2)] + value[int(NR / 2) + 1]) / 2 }'
}

# The mean peak resident set in KiB, each run under the run limit (which
# does not count: GNU time measures only the program it starts).
peak_kib() {
  local status
  for ((run = 1; run <= runs; run++)); do
    status=0
    timeout -k 1 "$run_limit" "$gnu_time" -f %M -o "$scratch/peak" "$1" >/dev/null 2>>"$log" ||
      status=$?
    ((status == 0)) || cannot_measure "$(basename "$1"): a measured run ended with status $status"
    tail -n 1 "$scratch/peak"
  done | awk '{ sum += $1 } END { if (NR > 0) printf "%.0f", sum / NR }'
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

# Whether ratio $1, as printed, is above the target $2.
above() {
  awk -v r="$1" -v t="$2" 'BEGIN { exit !(r > t) }'
}

print_row() {
  printf '%-19s %9s %8s %6s %8s %8s  %-36s %s\n' "$@"
}

check_passes "$baseline" ""
check_passes "$sem_floor" ""
for probe in "${probes[@]}"; do
  check_passes "$build/probes/$probe" "PASS ${probe#probe_}"
done

echo "$((rounds * round_runs)) timed runs of each program in turn with the baseline's, and $runs measured"
echo "runs (RUNS=10 for a quick form); hyperfine's own messages go to $log"
print_row program median_ms floor_ms time_x peak_KiB memory_x 'floors: time; memory' verdict

base_kib=$(peak_kib "$baseline")
print_row bench_baseline '' '' '' "$base_kib" 1.00 '' ''

# Not read from a process substitution: a failing one would not stop the script.
times=$(paired_ms "$baseline" "$sem_floor")
read -r base_ms floor_ms <<<"$times"
floor_kib=$(peak_kib "$sem_floor")
[ ! -e "$sem_floor_object" ] || cannot_measure "bench_sem_floor left $sem_floor_object behind"
print_row bench_sem_floor "$floor_ms" "$base_ms" "$(ratio "$floor_ms" "$base_ms")" \
  "$floor_kib" "$(ratio "$floor_kib" "$base_kib")" 'baseline; baseline' ''

missed=0
for probe in "${probes[@]}"; do
  times=$(paired_ms "$baseline" "$build/probes/$probe")
  read -r base_ms ms <<<"$times"
  kib=$(peak_kib "$build/probes/$probe")
  # What each waits on purpose, and the target over that and the baseline:
  # a timer's 100 ms; the timer and the timer armed again; two raises 50 ms
  # after their words and a 50 ms idle wait; a child's end 50 ms after its
  # release; a 100 ms deadline after at most 600 ms of placing it in its
  # second, which the clock's phase decides, and then a post 50 ms on.
  waited_ms=0 time_target=2.00 time_floor=baseline
  case $probe in
    probe_timerfd) waited_ms=100 time_target=1.05 ;;
    probe_epoll) waited_ms=200 time_target=1.30 ;;
    probe_poll) waited_ms=150 time_target=1.30 ;;
    probe_pidfd) waited_ms=50 time_target=1.30 ;;
    probe_sem_timedwait) waited_ms=750 time_target=1.05 ;;
  esac
  if ((waited_ms > 0)); then
    time_floor="$waited_ms ms + baseline"
  fi
  if [ "$probe" = probe_sem_timedwait ]; then
    time_floor="at most $time_floor"
  fi
  time_floor_ms=$(awk -v b="$base_ms" -v w="$waited_ms" 'BEGIN { printf "%.3f", b + w }')
  time_x=$(ratio "$ms" "$time_floor_ms")
  if [ "$probe" = probe_sem_open ] || [ "$probe" = probe_sem_timedwait ]; then
    memory_x=$(ratio "$kib" "$floor_kib")
    floors="$time_floor; sem_floor, $(ratio "$kib" "$base_kib")x baseline"
  else
    memory_x=$(ratio "$kib" "$base_kib")
    floors="$time_floor; baseline"
  fi
  misses=()
  if above "$time_x" "$time_target"; then
    misses+=("time (target ${time_target}x)")
  fi
  if above "$memory_x" 1.20; then
    misses+=("memory (target 1.20x)")
  fi
  verdict=met
  if ((${#misses[@]} > 0)); then
    verdict="MISSED $(printf '%s, ' "${misses[@]}" | sed 's/, $//')"
    missed=1
  fi
  print_row "$probe" "$ms" "$time_floor_ms" "$time_x" "$kib" "$memory_x" "$floors" "$verdict"
done

# The runner's own cost: run-probes -n SUITE_RUNS over the probes that do
# not wait on purpose, against a plain shell loop that runs the same
# probes as many times, the two timed in alternation.
suite_runs=$((2 * runs))
quick_probes=()
for probe in "${probes[@]}"; do
  case $probe in
    probe_timerfd | probe_epoll | probe_poll | probe_sem_timedwait | probe_pidfd) ;;
    *) quick_probes+=("$probe") ;;
  esac
done
# shellcheck disable=SC2016 # the loop's own expansions
plain_loop='runs=$1 folder=$2 run=0
shift 2
while [ "$run" -lt "$runs" ]; do
  for probe in "$@"; do
    "$folder/$probe" >/dev/null || exit 1
  done
  run=$((run + 1))
done'
suite_limit=$((run_limit * ${#quick_probes[@]} * suite_runs))
# The wall time in milliseconds of the command after the first argument,
# bounded by it; a run that fails or does not end in time cannot measure.
timed_ms() {
  local limit=$1 started ended status=0
  shift
  started=$(date +%s%N)
  timeout -k 1 "$limit" "$@" </dev/null >>"$log" 2>&1 || status=$?
  ended=$(date +%s%N)
  ((status == 0)) || cannot_measure "$1 ended with status $status; see $log"
  awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", (b - a) / 1e6 }'
}
: >"$scratch/suite"
for ((round = 1; round <= 5; round++)); do
  loop_ms=$(timed_ms "$suite_limit" sh -c "$plain_loop" sh "$suite_runs" "$build/probes" \
    "${quick_probes[@]}")
  runner_ms=$(timed_ms "$suite_limit" "$runner" -q -n "$suite_runs" "${quick_probes[@]}")
  echo "$loop_ms $runner_ms" >>"$scratch/suite"
done
loop_ms=$(median_of 1 "$scratch/suite")
runner_ms=$(median_of 2 "$scratch/suite")
runner_x=$(ratio "$runner_ms" "$loop_ms")
verdict=met
if above "$runner_x" 1.30; then
  verdict="MISSED time (target 1.30x)"
  missed=1
fi
print_row "run-probes -n $suite_runs" "$runner_ms" "$loop_ms" "$runner_x" '' '' \
  "sh loop, the ${#quick_probes[@]} that do not wait" "$verdict"
exit "$missed"
