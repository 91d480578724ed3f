#!/usr/bin/env bash
# Soaks the suite: run-probes -n ROUNDS in a row, then all the probes started
# all at once, CONCURRENT_ROUNDS times (they use different names, so they
# must not disturb one another). Every run must pass, and nothing may be
# left in /dev/shm.
#
# Every run is bounded by run-probes' time limit. Exits 0 when all passed and
# nothing was left, 1 when not, 2 when it cannot start.
#
# usage: bench/soak.sh [BUILD_DIR] [ROUNDS] [CONCURRENT_ROUNDS]   (1000, 100)
#   bench/soak.sh build 100 10 is a quick form
set -euo pipefail

build=${1:-build}
rounds=${2:-1000}
concurrent_rounds=${3:-100}
probes=(probe_sem_open probe_signalfd probe_shm_open probe_eventfd probe_timerfd probe_waitid
  probe_epoll probe_poll probe_sem_timedwait probe_pidfd probe_shm_size probe_fd_passing
  probe_spawn)
runner=$build/probes/run-probes

for count in "$rounds" "$concurrent_rounds"; do
  case $count in
    '' | *[!0-9]* | 0*)
      echo "bench/soak.sh: ROUNDS and CONCURRENT_ROUNDS must be whole numbers above 0, not '$count'" >&2
      exit 2
      ;;
  esac
done
if [ ! -x "$runner" ]; then
  echo "bench/soak.sh: $runner is not built (cmake --build $build)" >&2
  exit 2
fi

left_behind() {
  find /dev/shm -maxdepth 1 -name '*vx_test*' | head -n 5
}

started=$(date +%s)
if ! "$runner" -n "$rounds" >"${TMPDIR:-/tmp}/soak-serial.log"; then
  echo "serial soak: not every run passed; see ${TMPDIR:-/tmp}/soak-serial.log"
  tail -n 8 "${TMPDIR:-/tmp}/soak-serial.log"
  exit 1
fi
echo "serial soak: $(tail -n 1 "${TMPDIR:-/tmp}/soak-serial.log") in $(($(date +%s) - started)) s"
if [ -n "$(left_behind)" ]; then
  echo "serial soak left behind: $(left_behind)"
  exit 1
fi

started=$(date +%s)
not_passed=0
for ((round = 1; round <= concurrent_rounds; round++)); do
  pids=()
  for probe in "${probes[@]}"; do
    "$runner" "$probe" >"${TMPDIR:-/tmp}/soak-$probe.log" &
    pids+=($!)
  done
  for index in "${!pids[@]}"; do
    if ! wait "${pids[$index]}"; then
      not_passed=$((not_passed + 1))
      echo "round $round: $(head -n 1 "${TMPDIR:-/tmp}/soak-${probes[$index]}.log")"
    fi
  done
done
echo "concurrent soak: $((concurrent_rounds * ${#probes[@]} - not_passed)) of" \
  "$((concurrent_rounds * ${#probes[@]})) runs passed in $(($(date +%s) - started)) s"
if [ -n "$(left_behind)" ]; then
  echo "concurrent soak left behind: $(left_behind)"
  exit 1
fi
[ "$not_passed" -eq 0 ]
