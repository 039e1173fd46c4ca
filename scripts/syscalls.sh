#!/usr/bin/env bash
# System calls per operation after arming: runs qtr_syscall_probe under strace
# and counts, between its marker calls, the system calls that one trace call,
# one hex-dump line and one fetch make.  The probe runs in a private IPC
# namespace of its own.  The target is two per trace call and per dump line:
# the lock and the unlock of the buffer lock.
#
#   scripts/syscalls.sh [PROBE] [COUNT]
#     PROBE  the probe binary (default build/bench/bench/qtr_syscall_probe)
#     COUNT  calls per operation, a multiple of 8 (default 800; 16 in a smoke run)
set -euo pipefail

cd "$(dirname "$0")/.."
probe=${1:-build/bench/bench/qtr_syscall_probe}
default_count=800
if [[ -n "${QTR_BENCH_SMOKE:-}" && "${QTR_BENCH_SMOKE}" != 0 ]]; then default_count=16; fi
count=${2:-$default_count}

if ! command -v strace >/dev/null; then
  echo "syscalls.sh: strace is not installed (apt-get install strace)" >&2
  exit 2
fi
if [[ ! -x "$probe" ]]; then
  echo "syscalls.sh: $probe not found; build the bench preset first" >&2
  exit 2
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
strace -f -qq -o "$out" "$probe" "$count" >/dev/null

echo
echo "System calls per operation, after arming ($count operations each, counted by strace)"
printf '%-26s %10s %8s  %-8s %s\n' "operation" "calls" "per op" "target" "system calls seen"
printf '%s\n' "------------------------------------------------------------------------------------------"
awk -v count="$count" '
  # strace -f lines: "PID name(args) = result"; split calls show up as
  # "<unfinished ...>" and "<... name resumed>": count the first half only.
  /\+\+\+ exited|--- SIG/ { next }
  {
    pid = $1
    if (match($0, /"qtr-mark (begin|end) [a-z-]+"/)) {
      split(substr($0, RSTART + 1, RLENGTH - 2), m, " ")
      if (m[2] == "begin") { section[pid] = m[3]; n[m[3]] = 0; names[m[3]] = ""; order[++k] = m[3] }
      else { delete section[pid] }
      next
    }
    if (!(pid in section) || $0 ~ /resumed>/) next
    s = section[pid]
    n[s]++
    call = $2; sub(/\(.*/, "", call)
    seen[s, call]++
  }
  END {
    for (i = 1; i <= k; i++) {
      s = order[i]
      list = ""
      for (key in seen) { split(key, p, SUBSEP); if (p[1] == s) list = list p[2] " x" seen[key] " " }
      # A message for the private buffer only makes no system call.
      target = (s ~ /^trace-unselected|-private$/) ? "0" : (s ~ /^(trace|dump|thread)/) ? "2" : ""
      per = n[s] / count
      # A new thread may find its thread id once, on its first call.
      allowed = target * count + (s ~ /^thread/ ? 1 : 0)
      verdict = target == "" ? "" : (n[s] <= allowed ? "met" : "NOT MET")
      printf "%-26s %10d %8.3f  %-8s %s%s\n", s, n[s], per, target, list, verdict == "" ? "" : "(" verdict ")"
    }
  }' "$out"
echo "(thread-trace: a new thread traces; its first call may also find its thread id, once)"
