#!/usr/bin/env bash
# Runs the stress, kill, stuck-holder, signal, fork, corruption and
# hostile-writer trials of tests/stress and prints their figures.
#
#   scripts/stress.sh          the short defaults (what CI runs through ctest)
#   scripts/stress.sh long     8 processes x 8 threads x 100,000 messages,
#                              1,000 rounds of kills, 100,000 corruption
#                              trials, 100,000 hostile-writer actions, the
#                              corruption trials once more under
#                              AddressSanitizer and UndefinedBehaviorSanitizer
#
# Any QTR_STRESS_* variable set by the caller wins over the mode's value
# (QTR_STRESS_PROCS, _THREADS, _MESSAGES, _KILLS, _TRIALS, _SEED).
# Builds in build/stress (and build/asan-ubsan for the long mode).  Every test
# case runs as its own process, as under ctest.  Exits non-zero when any
# trial failed or any malformed entry was found.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-short}
case "$mode" in
  short) ;;
  long)
    export QTR_STRESS_PROCS=${QTR_STRESS_PROCS:-8}
    export QTR_STRESS_THREADS=${QTR_STRESS_THREADS:-8}
    export QTR_STRESS_MESSAGES=${QTR_STRESS_MESSAGES:-100000}
    export QTR_STRESS_KILLS=${QTR_STRESS_KILLS:-1000}
    export QTR_STRESS_TRIALS=${QTR_STRESS_TRIALS:-100000}
    export QTR_STRESS_HOSTILE_ACTIONS=${QTR_STRESS_HOSTILE_ACTIONS:-100000}
    ;;
  *) echo "usage: $0 [short|long]" >&2; exit 2 ;;
esac

TARGETS=(stress_stress_test stress_kill_test stress_stuck_holder_test stress_rebuild_test
         stress_signal_fork_test stress_corruption_test stress_hostile_test)

log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=0

# Runs every test case of one executable, each in its own process.
run_cases() {
  local exe=$1
  local cases
  cases=$("$exe" --gtest_list_tests | awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}')
  for c in $cases; do
    local start=$SECONDS
    if "$exe" --gtest_filter="$c" >"$log.out" 2>"$log.err"; then
      printf '  %-78s ok   %4d s\n' "$c" $((SECONDS - start))
    else
      printf '  %-78s FAILED\n' "$c"
      cat "$log.out" "$log.err" | tail -40
      failed=1
    fi
    grep '^STRESS-FIGURE ' "$log.err" | sed "s|^|$c |" >>"$log" || true
  done
  rm -f "$log.out" "$log.err"
}

echo "==== build (build/stress)"
cmake -S . -B build/stress -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/stress --target "${TARGETS[@]}"
echo "==== trials ($mode)"
for t in "${TARGETS[@]}"; do run_cases "build/stress/tests/stress/$t"; done

if [[ "$mode" == long ]]; then
  echo "==== corruption trials under AddressSanitizer + UBSan (build/asan-ubsan)"
  cmake --preset asan-ubsan >/dev/null
  cmake --build build/asan-ubsan --target stress_corruption_test
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_cases build/asan-ubsan/tests/stress/stress_corruption_test
fi

# The figures: "case name=value" lines.
sum() { awk -v k="$1" '{split($3, kv, "="); if (kv[1] == k) s += kv[2]} END {print s + 0}' "$log"; }
echo "==== figures"
printf '  %-34s %s\n' \
  "messages traced (stress)" "$(sum messages)" \
  "lines fetched during the run" "$(sum fetched_lines)" \
  "processes killed (SIGKILL)" "$(sum kills)" \
  "  of them holding the lock" "$(sum holder_kills)" \
  "nested handler traces refused" "$(sum nested_refused)" \
  "corruption trials (all builds)" "$(sum trials)" \
  "crashes" "$(sum crashes)" \
  "malformed entries" "$(sum malformed)" \
  "hostile writer's actions" "$(sum hostile_actions)" \
  "  victim calls meanwhile" "$(sum hostile_victim_calls)" \
  "  longest trace call (ms)" "$(sum hostile_longest_trace_call_ms)" \
  "  longest call of any kind (ms)" "$(sum hostile_longest_call_ms)" \
  "  victim crashes, hangs" "$(sum hostile_crashes), $(sum hostile_hung)" \
  "  foreign semaphore sets touched" "$(sum hostile_foreign_semaphore_sets_touched)"
if [[ "$(sum malformed)" != 0 ]]; then failed=1; fi
if [[ $failed -ne 0 ]]; then echo "stress.sh: FAILED"; else echo "stress.sh: all trials passed"; fi
exit $failed
