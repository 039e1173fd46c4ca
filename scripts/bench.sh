#!/usr/bin/env bash
# The benchmark command.  Installs what the benchmarks need (as root, with
# apt-get), builds the bench preset, starts an LTTng session for the LTTng-UST
# contender, runs every benchmark program (each enters a private IPC
# namespace first, so none of them touches the host's trace segment), and
# prints the ratio tables.
#
#   scripts/bench.sh                   the full run (a few minutes)
#   QTR_BENCH_SMOKE=1 scripts/bench.sh one iteration of everything: a check
#                                      that the benchmarks build and run; it
#                                      never judges a time
#
#   QTR_BENCH_REPS, QTR_BENCH_MIN_TIME        qtr_bench (default 20, 0.05 s)
#   QTR_BENCH_PROC_CALLS, QTR_BENCH_PROC_ROUNDS  qtr_bench_procs (50000, 5)
#   Arguments are passed on to qtr_bench (for instance --benchmark_filter=BM_Trace).
#
# Full outputs go to build/bench/results/; the tables are printed at the end.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd)
smoke=0
if [[ -n "${QTR_BENCH_SMOKE:-}" && "${QTR_BENCH_SMOKE}" != 0 ]]; then smoke=1; fi

# ---- packages -----------------------------------------------------------------
scripts/setup-deps.sh build bench

# ---- build --------------------------------------------------------------------
cmake --preset bench >/dev/null
cmake --build --preset bench
bin=$root/build/bench/bench
results=$root/build/bench/results
mkdir -p "$results"

# ---- LTTng session --------------------------------------------------------------
# A snapshot session: its channels keep the newest events in memory and
# overwrite the oldest, as the trace rings do.  The session daemon is started
# here when none runs, and stopped again at exit; only what this script
# started is stopped.
session=qtr-bench-$$
started_sessiond=""
lttng_reason=""
cleanup() {
  if [[ -z "$lttng_reason" ]] && command -v lttng >/dev/null; then
    lttng destroy "$session" >/dev/null 2>&1 || true
  fi
  if [[ -n "$started_sessiond" ]]; then
    kill "$started_sessiond" 2>/dev/null || true
    wait "$started_sessiond" 2>/dev/null || true
  fi
}
trap cleanup EXIT

if ((smoke)); then
  lttng_reason="smoke run: no LTTng session is started"
elif ! command -v lttng-sessiond >/dev/null || ! command -v lttng >/dev/null; then
  lttng_reason="lttng-tools is not installed"
else
  if ! lttng list >/dev/null 2>&1; then
    lttng-sessiond --no-kernel --quiet >"$results/lttng-sessiond.log" 2>&1 &
    started_sessiond=$!
    for _ in $(seq 50); do
      lttng list >/dev/null 2>&1 && break
      kill -0 "$started_sessiond" 2>/dev/null || break
      sleep 0.1
    done
  fi
  if ! lttng list >/dev/null 2>&1; then
    lttng_reason="the LTTng session daemon could not run here: $(tail -n 3 "$results/lttng-sessiond.log" 2>/dev/null | tr '\n' ' ')"
  elif ! { lttng create "$session" --snapshot >/dev/null &&
           lttng enable-event -u -s "$session" 'qtr_bench:request' >/dev/null &&
           lttng start "$session" >/dev/null; } 2>"$results/lttng-session.log"; then
    lttng_reason="no LTTng session could be made: $(tr '\n' ' ' <"$results/lttng-session.log")"
  fi
fi
if [[ -n "$lttng_reason" ]]; then
  echo "bench.sh: LTTng-UST contender skipped: $lttng_reason"
  export QTR_BENCH_LTTNG_REASON="$lttng_reason"
fi

# ---- runs ---------------------------------------------------------------------
echo "bench.sh: qtr_bench (in-process figures) ..."
"$bin/qtr_bench" "$@" >"$results/qtr_bench.log" 2>&1 || { cat "$results/qtr_bench.log"; exit 1; }
echo "bench.sh: qtr_bench_procs (throughput across processes) ..."
"$bin/qtr_bench_procs" >"$results/qtr_bench_procs.log" 2>&1 || { cat "$results/qtr_bench_procs.log"; exit 1; }
echo "bench.sh: qtr_bench_private (private buffer in a file vs in memory) ..."
"$bin/qtr_bench_private" >"$results/qtr_bench_private.log" 2>&1 || { cat "$results/qtr_bench_private.log"; exit 1; }
echo "bench.sh: qtr_bench_heap_record (every heap call of a program recorded, against plain) ..."
"$bin/qtr_bench_heap_record" >"$results/qtr_bench_heap_record.log" 2>&1 || { cat "$results/qtr_bench_heap_record.log"; exit 1; }
echo "bench.sh: system calls per operation ..."
"$root/scripts/syscalls.sh" "$bin/qtr_syscall_probe" >"$results/syscalls.log" 2>&1 || { cat "$results/syscalls.log"; exit 1; }

# ---- tables -------------------------------------------------------------------
echo
echo "== $(uname -srm), $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
sed -n '/^Kernel: /,$p' "$results/qtr_bench.log"
sed -n '/^Kernel: /,$p' "$results/qtr_bench_procs.log"
cat "$results/qtr_bench_private.log"
cat "$results/qtr_bench_heap_record.log"
cat "$results/syscalls.log"
echo
echo "Full outputs: $results"
