#!/usr/bin/env bash
# Line and branch coverage of the library (src/) by the whole test suite.
#
#   scripts/coverage.sh [build-dir]      (default build/coverage)
#   scripts/coverage.sh --build-only [build-dir]
#                                        configure and build only
#
# Builds the coverage preset: the default build, with the library's sources
# (src/, the code measured) compiled with --coverage (QTR_GCOV; no
# optimisation; atomic counters, since the tests run many threads and
# processes).  The tool and the tests are compiled as in the default build,
# from which the compiler cache gives their objects (compiler-cache.sh).
# Every program is linked with gcov's runtime, and the test children clear
# the counters they copied from their parent at the fork and write their own
# before _exit (tests/support/child.cpp).  Runs every
# test through ctest, prints gcovr's summary and per-file table for src/,
# writes an HTML report to <build-dir>/coverage/index.html, and lists every
# repair report of the ring readers and writers ("Invalid ..." and "Corrupt
# buffer ..." in ring.cpp, fetch.cpp and print.cpp) that no test executed.
#
# Exits non-zero when a test failed or when the coverage of src/ is below its
# bar: MIN_LINES percent of the lines (default 90) and MIN_BRANCHES percent of
# the branches (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_only=0
if [[ ${1:-} == --build-only ]]; then
  build_only=1
  shift
fi
dir=${1:-build/coverage}

min_lines=${MIN_LINES:-90}
min_branches=${MIN_BRANCHES:-60}

scripts/setup-deps.sh build test coverage

source scripts/compiler-cache.sh
cmake --preset coverage -B "$dir" >/dev/null
cmake --build "$dir"
[[ $build_only -eq 0 ]] || exit 0
find "$dir" -name '*.gcda' -delete

tests_ok=0
ctest --test-dir "$dir" -j"$(nproc)" --output-on-failure || tests_ok=$?

# Lines and branches of src/ only; branches the compiler adds for exceptions
# and for code it proved unreachable are left out.
gcovr_args=(--root "$root" --object-directory "$root/$dir" --filter "$root/src/"
            --exclude-directories "$root/$dir/CMakeFiles/"
            --exclude-throw-branches --exclude-unreachable-branches)
mkdir -p "$dir/coverage"
bar_ok=0
gcovr "${gcovr_args[@]}" --json "$dir/coverage/coverage.json" \
  --html-details "$dir/coverage/index.html" --txt "$dir/coverage/lines.txt" --print-summary \
  --fail-under-line "$min_lines" --fail-under-branch "$min_branches" \
  >"$dir/coverage/summary.txt" || bar_ok=$?
cat "$dir/coverage/summary.txt"
echo
echo "==== per file (lines)"
cat "$dir/coverage/lines.txt"
echo "==== per file (branches)"
gcovr "${gcovr_args[@]}" --branches

# The repair reports: a report's line never executed, or (for a report that
# shares its line with its condition) a branch of that line never taken.
echo "==== repair reports not executed"
python3 - "$dir/coverage/coverage.json" "$root" <<'EOF'
import json, os, re, sys
data = json.load(open(sys.argv[1]))
pattern = re.compile(r'"(Trace: Invalid|fetch: Invalid|fetch_pid_tid: Invalid|Corrupt buffer|Invalid component)')
missed = 0
for f in data["files"]:
    name = f["file"]
    if not re.search(r"src/quavtrac/(ring|fetch|print)\.cpp$", name):
        continue
    source = open(os.path.join(sys.argv[2], name)).read().splitlines()
    lines = {l["line_number"]: l for l in f["lines"]}
    for no, text in enumerate(source, 1):
        if not pattern.search(text):
            continue
        # A report spread over several lines is counted at its first line
        # with code.
        at = next((n for n in range(no, max(no - 3, 0), -1) if n in lines), None)
        info = lines.get(at)
        m = pattern.search(text)
        message = m.group(0).strip('"') + text[m.end():].split('"', 1)[0]
        if info is None or info["count"] == 0:
            print(f"  {name}:{no}: never executed: {message}")
            missed += 1
        elif "if (" in source[at - 1] and any(b["count"] == 0 for b in info.get("branches", [])):
            print(f"  {name}:{no}: a branch of its line never taken: {message}")
            missed += 1
print(f"  {missed} repair report(s) not executed" if missed else "  none: every repair report was executed")
EOF
if [[ $tests_ok -ne 0 ]]; then
  echo "coverage.sh: a test failed" >&2
  exit "$tests_ok"
fi
if [[ $bar_ok -ne 0 ]]; then
  echo "coverage.sh: gcovr failed or the coverage of src/ is below its bar" \
       "(lines $min_lines%, branches $min_branches%; gcovr exit $bar_ok)" >&2
  exit "$bar_ok"
fi
