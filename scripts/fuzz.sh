#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan + UBSan) and runs every fuzz
# target from its seed corpus.
#
#   scripts/fuzz.sh smoke           each target for SMOKE_SECONDS on one
#                                   core, as many side by side as there are
#                                   cores: what CI runs.  SMOKE_SECONDS is 20
#                                   when every target has a core of its own,
#                                   10 when they take turns on fewer cores
#   scripts/fuzz.sh long [SECONDS]  each target for SECONDS (default 1800) on
#                                   JOBS parallel workers (default: half the
#                                   cores); aim for at least 10 million
#                                   executions per target, which at the rates
#                                   of the slowest targets (ring and dump,
#                                   2,000 to 4,000 per second per worker) takes
#                                   about 30 minutes on 4 workers
#   scripts/fuzz.sh replay [TARGET] the corpora (or crash files named after
#                                   TARGET) through the replay executables
#
# Runs are bounded: -max_total_time, -timeout=UNIT_TIMEOUT (60 s: a hang is a
# failure; an input takes milliseconds, but a machine busy with other builds
# has stretched one past 10 s),
# -rss_limit_mb=2048, and leak detection on.  The script exits non-zero when
# any target reports a crash, a leak, a hang or a sanitizer report, and
# prints each target's execution count.  Findings go to build/fuzz/findings/
# <target>/ (crash-*, leak-*, timeout-* files, and the logs); new inputs of
# the long run are kept in build/fuzz/corpus/<target>/ and can be merged into
# fuzz/corpus/ with:
#   build/fuzz/fuzz/<target> -merge=1 fuzz/corpus/<target> build/fuzz/corpus/<target>
#
# The targets that arm or take the buffer lock enter a private IPC namespace
# first (unshare, as root or in a new user namespace) and refuse to run
# without one, so no run touches the host's trace segment.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
TARGETS=(format_fuzzer ring_fuzzer criteria_fuzzer dump_fuzzer core_fuzzer heap_fuzzer)
BUILD=$ROOT/build/fuzz
BIN=$BUILD/fuzz
SMOKE_SECONDS=${SMOKE_SECONDS:-}
UNIT_TIMEOUT=${UNIT_TIMEOUT:-60}

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//' >&2
  exit 2
}

mode=${1:-}
[[ -n "$mode" ]] || usage
shift

# clang, libclang-rt-14-dev (libFuzzer) and the build tools.
need_packages() {
  "$ROOT/scripts/setup-deps.sh" build fuzz
}

build() {
  need_packages
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
}

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:symbolize=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# Sums the "Done N runs" lines of libFuzzer's logs.
executions() {
  local total=0 n
  for n in $(grep -ho 'Done [0-9]* runs' "$@" 2>/dev/null | awk '{print $2}'); do
    total=$((total + n))
  done
  echo "$total"
}

# run_target NAME SECONDS JOBS: one libFuzzer session; 0 when it found nothing.
run_target() {
  local name=$1 seconds=$2 jobs=$3
  local findings=$BUILD/findings/$name work=$BUILD/corpus/$name
  rm -rf "$findings"
  mkdir -p "$findings" "$work"
  local args=("$work" "$ROOT/fuzz/corpus/$name"
              -max_total_time="$seconds" -timeout="$UNIT_TIMEOUT" -rss_limit_mb=2048
              -dict="$ROOT/fuzz/format.dict" -print_final_stats=1
              -artifact_prefix="$findings/")
  local rc=0
  (
    cd "$findings"
    if [[ $jobs -gt 1 ]]; then
      "$BIN/$name" "${args[@]}" -jobs="$jobs" -workers="$jobs" >"$findings/main.log" 2>&1
    else
      "$BIN/$name" "${args[@]}" >"$findings/fuzz-0.log" 2>&1
    fi
  ) || rc=$?
  local logs=("$findings"/fuzz-*.log)
  local found
  found=$(find "$findings" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
           -o -name 'oom-*' \) | wc -l)
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|fuzz check failed' \
       "${logs[@]}" 2>/dev/null; then
    found=$((found + 1))
  fi
  printf '%-16s %12s executions  %s\n' "$name" "$(executions "${logs[@]}")" \
    "$([[ $rc -eq 0 && $found -eq 0 ]] && echo ok || echo "FAILED (see $findings)")"
  [[ $rc -eq 0 && $found -eq 0 ]]
}

case "$mode" in
  smoke)
    build
    # The targets side by side, as many at a time as there are cores: each
    # still fuzzes on one core for SMOKE_SECONDS.  When they take turns the
    # rounds are halved, so a 2-core run fuzzes for 30 s, not 60.
    at_once=$(nproc)
    seconds=${SMOKE_SECONDS:-$((at_once >= ${#TARGETS[@]} ? 20 : 10))}
    failed=0
    pids=()
    for t in "${TARGETS[@]}"; do
      run_target "$t" "$seconds" 1 &
      pids+=($!)
      if [[ ${#pids[@]} -ge $at_once ]]; then
        wait "${pids[0]}" || failed=1
        pids=("${pids[@]:1}")
      fi
    done
    for p in "${pids[@]}"; do wait "$p" || failed=1; done
    exit $failed
    ;;
  long)
    seconds=${1:-1800}
    jobs=${JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
    build
    failed=0
    for t in "${TARGETS[@]}"; do run_target "$t" "$seconds" "$jobs" || failed=1; done
    exit $failed
    ;;
  replay)
    build
    failed=0
    for t in "${TARGETS[@]}"; do
      if [[ $# -gt 0 && $1 != "$t" ]]; then continue; fi
      inputs=("$ROOT/fuzz/corpus/$t")
      [[ $# -gt 1 ]] && inputs=("${@:2}")
      "$BIN/${t}_replay" "${inputs[@]}" || failed=1
    done
    exit $failed
    ;;
  *)
    usage
    ;;
esac
