#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs the test
# suite in each stage below, one build directory per CMake preset.
#
#   scripts/test.sh            the full run: every stage in FULL
#   scripts/test.sh NAME...    only the named stages (e.g. "default"), any of
#                              STAGES
#
# Every stage runs even when an earlier one failed; the script exits non-zero
# when any stage failed and ends with one line per stage, with its time and
# the processor time its commands took.  A stage that cannot run here (deb
# without root) is reported as skipped.
set -euo pipefail

cd "$(dirname "$0")/.."

# A stage is a shell function stage_NAME that returns non-zero on failure;
# needs_NAME lists the purposes of scripts/setup-deps.sh it needs.
STAGES=(style default release asan-ubsan tsan coverage fuzz deb)
# The full run leaves out release: the default build has its optimisation
# (-O3, with -g), so the same sources are compiled and tested alike there.
FULL=(style default asan-ubsan tsan coverage fuzz deb)
SKIPPED=77  # a stage's status when it cannot run here
JOBS=$(nproc)

# prebuild_NAME, where a stage has one: its configure and build step alone.
# While a stage runs, the next stage's prebuild runs beside it in the
# background at idle priority (SCHED_IDLE), so it takes only the processor
# time the running stage leaves: the waits of its tests, its serial configure
# and link steps.  The next stage then waits for it and runs its own build,
# which finds the work done (or, after a failure, fails again in the stage's
# own output); the prebuild's own output is kept in build/prebuild-NAME.log.
prebuild_default() { cmake --preset default && cmake --build --preset default; }
prebuild_release() { cmake --preset release && cmake --build --preset release; }
prebuild_asan-ubsan() { cmake --preset asan-ubsan && cmake --build --preset asan-ubsan; }
prebuild_tsan() { cmake --preset tsan && cmake --build --preset tsan; }
prebuild_coverage() { scripts/coverage.sh --build-only build/coverage; }
prebuild_fuzz() { cmake --preset fuzz && cmake --build --preset fuzz; }

# configure, build and test one preset, with one test job per core.
run_preset() {
  local preset=$1
  cmake --preset "$preset" &&
    cmake --build --preset "$preset" &&
    ctest --preset "$preset" -j "$JOBS"
}

# Every C and C++ source of the repository as .clang-format lays it out
# (apply with: git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | xargs clang-format -i).
stage_style() {
  git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
}
needs_style=(style)
# The whole suite in the default build (RelWithDebInfo at -O3, build/default).
stage_default() { run_preset default; }
needs_default=(build test)
# The Release build (-O3 without -g, build/release) with warnings as
# errors, and its tests: what a build from source makes.  Not in the full
# run (see FULL).
stage_release() { run_preset release; }
needs_release=(build test)
stage_asan-ubsan() { run_preset asan-ubsan; }
needs_asan_ubsan=(build test sanitizers)
# The whole suite under ThreadSanitizer (build/tsan).
stage_tsan() { run_preset tsan; }
needs_tsan=(build test sanitizers)
# Line and branch coverage of src/ by the whole suite (build/coverage), with
# the repair reports that no test executed.
stage_coverage() { scripts/coverage.sh build/coverage; }
needs_coverage=(build test coverage)
# Every libFuzzer target for a short, bounded time from its seed corpus.
stage_fuzz() { scripts/fuzz.sh smoke; }
needs_fuzz=(build fuzz)
# The three Debian packages: lintian, then installed, linked and run in a
# clean Debian 12 root (scripts/check-deb.sh; needs root).
stage_deb() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "test.sh: the deb stage needs root (debootstrap, chroot); skipped"
    return "$SKIPPED"
  fi
  scripts/check-deb.sh
}
needs_deb=(build package)

selected=("$@")
if [[ ${#selected[@]} -eq 0 ]]; then
  selected=("${FULL[@]}")
fi

purposes=()
for stage in "${selected[@]}"; do
  if ! declare -F "stage_$stage" >/dev/null; then
    echo "test.sh: no stage named '$stage' (stages: ${STAGES[*]})" >&2
    exit 2
  fi
  [[ $stage == deb && $(id -u) -ne 0 ]] && continue  # skipped: needs nothing
  declare -n needs="needs_${stage//-/_}"
  purposes+=("${needs[@]}")
  unset -n needs
done
scripts/setup-deps.sh "${purposes[@]}"
source scripts/compiler-cache.sh

# cpu: seconds of processor time (user and system) used so far by the
# commands this script ran and waited for.  (`times` runs in this shell: in a
# subshell it would count the subshell's children only.)
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
child_cpu() {
  times >"$times_file"
  cpu=$(awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); n += p[1] * 60 + p[2] }
                       printf "%d", n }' "$times_file")
}

# start_prebuild NAME: NAME's prebuild in the background (pid in prebuild_pid).
prebuild_pid=
start_prebuild() {
  declare -F "prebuild_$1" >/dev/null || return 0
  mkdir -p build
  (
    # SCHED_IDLE where the system allows it, else the lowest nice value.
    chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
    "prebuild_$1"
  ) >"build/prebuild-$1.log" 2>&1 </dev/null &
  prebuild_pid=$!
}
# finish_prebuild: waits for the prebuild started last; its status does not
# matter (the stage's own build reports a failure).
finish_prebuild() {
  if [[ -n $prebuild_pid ]]; then
    wait "$prebuild_pid" || true
    prebuild_pid=
  fi
}

declare -A result
failed=0
for i in "${!selected[@]}"; do
  stage=${selected[$i]}
  echo "==== stage $stage"
  start=$SECONDS
  child_cpu
  cpu_before=$cpu
  # The processor time of this stage's prebuild counts here, where it is
  # waited for.
  finish_prebuild
  # (Not beside the style stage, which takes a second: the next build then
  # runs in the foreground, with its progress shown.)
  if [[ $stage != style && $((i + 1)) -lt ${#selected[@]} ]]; then
    start_prebuild "${selected[$((i + 1))]}"
  fi
  status=0
  "stage_$stage" || status=$?
  if [[ $status -eq 0 ]]; then
    result[$stage]="passed"
  elif [[ $status -eq $SKIPPED ]]; then
    result[$stage]="skipped"
  else
    result[$stage]="FAILED"
    failed=1
  fi
  child_cpu
  result[$stage]+=" ($((SECONDS - start)) s, $((cpu - cpu_before)) s CPU)"
done

echo "==== summary"
for stage in "${selected[@]}"; do
  printf '  %-12s %s\n' "$stage" "${result[$stage]}"
done
exit "$failed"
