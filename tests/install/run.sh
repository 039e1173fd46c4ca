#!/usr/bin/env bash
# run.sh BUILD_DIR WORK_DIR C_COMPILER CXX_COMPILER [tool]
#
# Installs BUILD_DIR as a normal user would, with
# `cmake --install BUILD_DIR --prefix "$HOME/.local"`, and fails on any file
# installed outside that prefix.  Then builds the consumer programs against
# the prefix three ways (CMake find_package, pkg-config, a plain cc command)
# and a program with the drop-in heap tracing two ways (the CMake target
# quavtrac::pelkmemdebug, pkg-config's pelkmemdebug), and runs each in a
# private IPC namespace; preloads the heap call interposer
# from the prefix, without LD_LIBRARY_PATH; builds examples/ as an outside
# project against the prefix and runs its three programs, checking what they
# fetched; with "tool", also checks the installed quavtrac tool and man page
# and reads the demo's trace with it.
#
# Run as root, it first installs into a staging directory (DESTDIR), so that
# nothing reaches the host's own directories, and fails on anything staged
# outside the prefix; then it runs all of the above as uid 65534, in a
# directory of that user's.
set -euo pipefail

build=$1 work=$2 cc=$3 cxx=$4 with_tool=${5:-}
here="$(cd "$(dirname "$0")" && pwd)"
examples="$(cd "$here/../../examples" && pwd)"
expected=(include/quavtrac.h include/pelkmemdebug.h)
[[ "$with_tool" == tool ]] && expected+=(bin/quavtrac share/man/man1/quavtrac.1.gz
  lib/systemd/system/quavtrac-drain-journal.service lib/systemd/system/quavtrac-drain-otlp.service
  lib/systemd/system/quavtrac-init.service
  share/doc/quavtrac-tools/shipping.md etc/logrotate.d/quavtrac
  share/doc/quavtrac-tools/{tool,heap-tracing,security,post-mortem}.md
  share/bash-completion/completions/quavtrac share/zsh/vendor-completions/_quavtrac)
expected+=(share/doc/quavtrac/heap-tracing.md)
# installed_in PREFIX: fails unless every file in `expected` is under PREFIX.
installed_in() {
  local f
  for f in "${expected[@]}"; do
    [[ -f "$1/$f" ]] || { echo "not installed: $f"; return 1; }
  done
}

user_id=65534
if [[ $(id -u) -eq 0 && -z ${QTR_INSTALL_AS_USER:-} ]]; then
  rm -rf "$work"
  mkdir -p "$work/user"
  echo "== as root: staged install (DESTDIR=$work/stage, --prefix /opt/quavtrac)"
  DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/quavtrac >"$work/root-install.log"
  installed_in "$work/stage/opt/quavtrac"
  outside=$(cd "$work/stage" && find . -mindepth 1 ! -type d ! -path './opt/quavtrac/*')
  [[ -z "$outside" ]] || { echo "installed outside the prefix:"; echo "$outside"; exit 1; }
  # cmake --install writes its list of installed files into the build
  # directory, which belongs to root: that one file is the user's for the run.
  manifest="$build/install_manifest.txt"
  touch "$manifest"
  chown "$user_id:$user_id" "$manifest" "$work/user"
  trap 'chown 0:0 "$manifest"' EXIT
  echo "== the rest as uid $user_id"
  rc=0
  # A build with coverage counters writes them beside its objects, which the
  # user may not: the user's runs write theirs under the work directory.
  setpriv --reuid="$user_id" --regid="$user_id" --clear-groups \
    env QTR_INSTALL_AS_USER=1 GCOV_PREFIX="$work/user/gcov" "$0" "$build" "$work/user" "$cc" "$cxx" $with_tool || rc=$?
  exit "$rc"
fi

# Run by root above, the work directory is new and the user's own.
if [[ -z ${QTR_INSTALL_AS_USER:-} ]]; then
  rm -rf "$work"
  mkdir -p "$work"
fi
export HOME="$work/home"
mkdir -p "$HOME"
prefix="$HOME/.local"
unset LD_LIBRARY_PATH

echo "== install into $prefix as uid $(id -u)"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
installed_in "$prefix"
installed=$(sed -n 's/^-- [A-Za-z-]*: //p' "$work/install.log")
outside=$(awk -v p="$prefix/" 'index($0, p) != 1' <<<"$installed")
[[ -z "$outside" ]] || { echo "installed outside the prefix:"; echo "$outside"; exit 1; }
# Each file has one install rule: a path installed twice means two rules.
twice=$(sort <<<"$installed" | uniq -d)
[[ -z "$twice" ]] || { echo "installed more than once: $twice"; exit 1; }
for f in CMakeLists.txt demo.c trace.cpp heap.c; do
  cmp "$examples/$f" "$prefix/share/doc/quavtrac/examples/$f" ||
    { echo "examples/$f is not installed as it is in the source tree"; exit 1; }
done
libdir=$(dirname "$(find "$prefix" -name 'libquavtrac.so' -print -quit)")
[[ -L "$libdir/libquavtrac.so" && -L "$libdir/libquavtrac.so.1" ]] ||
  { echo "libquavtrac.so and libquavtrac.so.1 must be links in $libdir"; ls -l "$libdir"; exit 1; }
soname=$(readelf -d "$libdir/libquavtrac.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[[ "$soname" == "libquavtrac.so.1" ]] || { echo "soname is '$soname'"; exit 1; }
pcdir=$(dirname "$(find "$prefix" -name 'quavtrac.pc' -print -quit)")

echo "== CMake find_package"
cmake -S "$here/consumer" -B "$work/cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/cmake-configure.log"
cmake --build "$work/cmake"

echo "== pkg-config"
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs quavtrac)
echo "pkg-config --cflags --libs quavtrac: $flags"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/consumer/consumer.c" $flags \
  -o "$work/consumer_pkgconfig"
# The drop-in heap tracing: pelkmemdebug's flags force-include the header.
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs pelkmemdebug)
echo "pkg-config --cflags --libs pelkmemdebug: $flags"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/consumer/dropin.c" $flags \
  -o "$work/consumer_dropin_pkgconfig"

echo "== plain cc"
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$prefix/include" "$here/consumer/consumer.c" \
  -L"$libdir" -lquavtrac -o "$work/consumer_plain"

if [[ $(id -u) -eq 0 ]]; then
  ns=(unshare --ipc)
else
  ns=(unshare --user --map-root-user --ipc)
fi

# The CMake-built programs find the library through their build RPATH; the
# others through LD_LIBRARY_PATH.  Each must load the installed copy.
loads_installed() {
  local prog=${*: -1} loaded
  local vars=("${@:1:$#-1}")
  loaded=$(env "${vars[@]}" ldd "$prog" | awk '/libquavtrac/ {print $3}')
  if [[ "$(readlink -f "$loaded")" != "$(readlink -f "$libdir/libquavtrac.so.1")" ]]; then
    echo "$prog loads '$loaded', not the installed library"
    return 1
  fi
}
run() {
  loads_installed "$@"
  local prog=${*: -1}
  local vars=("${@:1:$#-1}")
  "${ns[@]}" env "${vars[@]}" "$prog"
}
echo "== run"
run "$work/cmake/consumer_c"
run "$work/cmake/consumer_cxx"
run LD_LIBRARY_PATH="$libdir" "$work/consumer_pkgconfig"
run LD_LIBRARY_PATH="$libdir" "$work/consumer_plain"
run QUILM_TRACE_MEMCALLS=1 "$work/cmake/consumer_dropin"
run LD_LIBRARY_PATH="$libdir" QUILM_TRACE_MEMCALLS=1 "$work/consumer_dropin_pkgconfig"
echo "== all consumers passed"

echo "== examples as an outside project"
cmake -S "$examples" -B "$work/examples" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/examples-configure.log"
cmake --build "$work/examples"

# section FILE TITLE: the indented lines under the heading that starts with TITLE.
section() {
  awk -v t="$2" 'index($0, t) == 1 {on = 1; next} /^[^ ]/ {on = 0} on' "$1"
}
# expect WHAT REGEX / reject WHAT REGEX, on standard input.
expect() {
  grep -Eq -- "$2" || { echo "$1: no line matches '$2'"; return 1; }
}
reject() {
  ! grep -Eq -- "$2" || { echo "$1: a line matches '$2'"; return 1; }
}
head='^  [0-9]{10}\.[0-9]{6} [0-9A-F]{8}:[0-9A-F]{8} '  # time, pid:tid of a fetched line

# example NAME [COMMAND...]: runs examples/NAME in a fresh namespace, output in
# NAME.out, then COMMAND in the same namespace (the trace NAME left there).
example() {
  local name=$1
  shift
  loads_installed "$work/examples/$name"
  if ! "${ns[@]}" bash -c '"$1" >"$2" && shift 2 && "$@"' _ \
      "$work/examples/$name" "$work/$name.out" "$@"; then
    echo "examples/$name failed; its output:"
    cat "$work/$name.out"
    return 1
  fi
}
if [[ "$with_tool" == tool ]]; then
  tool="$prefix/bin/quavtrac"
  example demo bash -c '"$1" --help >/dev/null && "$1" show >"$2"' _ "$tool" "$work/show.out"
  expect "quavtrac show" '^[0-9.]+ [0-9A-F:]+ DEMO   F: a class-F message with arguments 42 and demo\.c$' <"$work/show.out"
  expect "quavtrac show" 'CHILD  T: child [0-9]+ says hello$' <"$work/show.out"
  # The journal export of the installed tool, read by the real journal tools.
  if [[ -x /lib/systemd/systemd-journal-remote ]]; then
    example demo bash -c '"$1" show --format journal-export |
      /lib/systemd/systemd-journal-remote -o "$2" - 2>/dev/null' _ "$tool" "$work/demo.journal"
    journalctl --file "$work/demo.journal" -t DEMO -p err -o cat |
      expect "quavtrac show --format journal-export" '^a class-F message with arguments 42 and demo\.c$'
  fi
else
  example demo
fi
example trace
example heap

section "$work/demo.out" "main buffer" >"$work/demo.main"
expect "demo, main buffer" "${head}DEMO   F: a class-F message with arguments 42 and demo\.c$" <"$work/demo.main"
expect "demo, main buffer" "${head}CHILD  T: child [0-9]+ says hello$" <"$work/demo.main"
expect "demo, main buffer" "${head}DEMO   T: 54686520 71756963 6B206272 6F776E20 .* The quick brown fox" <"$work/demo.main"
reject "demo, main buffer" "DEMO   D:" <"$work/demo.main"
section "$work/demo.out" "private buffer" |
  expect "demo, private buffer" "${head}DEMO   D: a class-D message"

section "$work/trace.out" "main buffer" >"$work/trace.main"
expect "trace, main buffer" "${head}CXXDEMOF: -> main$" <"$work/trace.main"
expect "trace, main buffer" "${head}CXXDEMOF: <- power_of_two leaf$" <"$work/trace.main"
expect "trace, main buffer" "${head}CXXDEMOF: <- main$" <"$work/trace.main"
expect "trace, main buffer" "${head}CXXDEMOT: worker thread [0-9]+ was here$" <"$work/trace.main"
expect "trace, main buffer" "${head}CXXDEMOT: 04030201 73616D70 6C650000 00000000 .*sample" <"$work/trace.main"
section "$work/trace.out" "private buffer" >"$work/trace.own"
expect "trace, private buffer" "${head}CXXDEMOD: 2 to the power 2 is 4$" <"$work/trace.own"
reject "trace, private buffer" "worker thread" <"$work/trace.own"

section "$work/heap.out" "heap messages" >"$work/heap.lines"
expect "heap" "${head}HEAPI__F: -> malloc\(size:64 bytes, file: .*heap\.c line number:[0-9]+\)$" <"$work/heap.lines"
expect "heap" "${head}HEAPI__F: -> calloc\(number:4 bytes, size:8 bytes, file: .*heap\.c" <"$work/heap.lines"
expect "heap" "${head}HEAPI__F: -> strdup\(size:12 bytes, file: .*heap\.c" <"$work/heap.lines"
expect "heap" "${head}HEAPI__F: -> realloc\(size:256 bytes, file: .*heap\.c" <"$work/heap.lines"
expect "heap" "${head}HEAPI__F: <- free at 0x[0-9A-F]+ successful$" <"$work/heap.lines"
echo "== all examples passed"

echo "== the heap call interposer, preloaded from the prefix"
# It finds the library beside itself: no LD_LIBRARY_PATH (unset above).
preload="$libdir/libquavtrac-heap.so"
dep=$(ldd "$preload" | awk '/libquavtrac\.so\.1/ {print $3}')
[[ "$(readlink -f "$dep")" == "$(readlink -f "$libdir/libquavtrac.so.1")" ]] ||
  { echo "$preload loads '$dep', not the installed library"; ldd "$preload"; exit 1; }
cat >"$work/heapuser.c" <<'EOF'
#include <stdlib.h>
int main(void) {
  char* volatile p = malloc(40);
  if (p == NULL) return 1;
  p[0] = 1;
  free(p);
  return 0;
}
EOF
"$cc" -std=c99 -O0 "$work/heapuser.c" -o "$work/heapuser"
if [[ "$with_tool" == tool ]]; then
  "${ns[@]}" bash -c 'LD_PRELOAD="$1" QUILM_TRACE_MEMCALLS=1 "$2" && "$3" show' _ \
    "$preload" "$work/heapuser" "$prefix/bin/quavtrac" >"$work/heapuser.show" 2>"$work/heapuser.err" ||
    { echo "the preloaded program or the tool failed:"; cat "$work/heapuser.err"; exit 1; }
  reject "preload" "cannot be preloaded" <"$work/heapuser.err"
  expect "preload, quavtrac show" 'HEAPI__F: -> malloc\(size:40 ' <"$work/heapuser.show"
else
  "${ns[@]}" env LD_PRELOAD="$preload" "$work/heapuser" 2>"$work/heapuser.err"
  reject "preload" "cannot be preloaded" <"$work/heapuser.err"
fi
echo "== the interposer passed"

if [[ "$with_tool" == tool ]]; then
  "${ns[@]}" "$here/postmortem.sh" "$prefix" "$work/postmortem" "$cc" "$libdir"
fi
