#!/usr/bin/env bash
# postmortem.sh PREFIX WORK CC LIBDIR
#
# With the installed package: a program built against it crashes with
# SIGSEGV, another is SIGKILLed in the middle of a burst, and the installed
# tool reads their last entries back from the core file (when the kernel
# writes one in the working directory here) and from the files that kept
# their private buffers.  Runs in the caller's IPC namespace.
set -euo pipefail

prefix=$1 work=$2 cc=$3 libdir=$4
tool=$prefix/bin/quavtrac
rm -rf "$work"
mkdir -p "$work/dir" "$work/cores"
chmod 700 "$work/dir"

cat >"$work/pm.c" <<'EOF'
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "quavtrac.h"

int main(int argc, char** argv) {
  printf("%d\n", (int)getpid());
  fflush(stdout);
  if (argc > 1 && strcmp(argv[1], "crash") == 0) {
    xtr_trace("PM     T:one");
    xtr_trace("PM     F:two");
    xtr_trace("PM     D:three");
    xtr_trace("PM     L:four");
    xtr_trace("PM     F:last words");
    raise(SIGSEGV);
    return 1;
  }
  for (unsigned long seq = 0;; ++seq) xtr_trace("PM     D:seq=%lu", seq);
}
EOF
"$cc" -std=c99 -Wall -Wextra -Werror -I"$prefix/include" "$work/pm.c" -L"$libdir" -lquavtrac \
  -Wl,-rpath,"$libdir" -o "$work/pm"

echo "== post mortem: a crash"
set +e
# 0x3f: shared file mappings too, so the core holds the buffer kept in a file.
(cd "$work/cores" && ulimit -c unlimited && { echo 0x3f >/proc/self/coredump_filter || true; } &&
  QUILM_TRACE_PRIVATE_DIR="$work/dir" exec "$work/pm" crash) >"$work/crash.pid" 2>/dev/null
code=$?
set -e
[[ $code -eq $((128 + 11)) ]] || { echo "the crashing program ended with $code"; exit 1; }
pid=$(cat "$work/crash.pid")
"$tool" private --dir "$work/dir" show "$pid" >"$work/crash.file"
[[ $(grep -c ' PM     [TFDL]:' "$work/crash.file") -eq 5 ]] ||
  { echo "the crashed program's file:"; cat "$work/crash.file"; exit 1; }
tail -n 1 "$work/crash.file" | grep -q 'PM     F:last words$'
core=$(find "$work/cores" -maxdepth 1 -type f -name 'core*' -print -quit)
if [[ -n "$core" ]]; then
  "$tool" core "$core" --class F --last 1 2>/dev/null | grep -q 'PM     F:last words$' ||
    { echo "no last words in $core"; exit 1; }
  echo "read back from the file and from $core"
else
  echo "read back from the file; no core here (core pattern '$(cat /proc/sys/kernel/core_pattern)')"
fi

echo "== post mortem: SIGKILL in a burst"
QUILM_TRACE_PRIVATE_DIR="$work/dir" "$work/pm" burst >"$work/burst.pid" &
burst=$!
# Until the ring has wrapped: far more entries than the 3,900 or so it holds.
newest=-1
for _ in $(seq 600); do
  if [[ -s "$work/burst.pid" ]]; then
    newest=$("$tool" private --dir "$work/dir" show "$burst" --last 1 2>/dev/null |
             sed -n 's/.*PM     D:seq=//p')
    [[ -n "$newest" && "$newest" -ge 20000 ]] && break
  fi
  sleep 0.05
done
kill -KILL "$burst"
wait "$burst" 2>/dev/null || true
[[ -n "$newest" && "$newest" -ge 20000 ]] || { echo "the burst did not get going"; exit 1; }
"$tool" private --dir "$work/dir" show "$burst" --format jsonl >"$work/burst.jsonl" 2>"$work/burst.err"
[[ ! -s "$work/burst.err" ]] || { cat "$work/burst.err"; exit 1; }
# Consecutive to the end, which is at least what was seen before the signal.
awk -F'seq=' -v seen="$newest" '
  { split($2, a, "\""); s = a[1] + 0; if (NR > 1 && s != prev + 1) { print "gap after " prev; bad = 1 } prev = s }
  END { if (NR < 3000 || prev < seen) { print NR " entries, newest " prev ", seen " seen; bad = 1 } exit bad }' \
  "$work/burst.jsonl"
"$tool" private --dir "$work/dir" list | grep -Eq "^$burst +pm +dead "
"$tool" private --dir "$work/dir" clean >/dev/null
[[ -z "$(ls "$work/dir")" ]] || { echo "clean left: $(ls "$work/dir")"; exit 1; }
echo "== post mortem passed"
