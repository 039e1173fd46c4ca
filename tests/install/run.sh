#!/usr/bin/env bash
# run.sh BUILD_DIR WORK_DIR C_COMPILER CXX_COMPILER
#
# Installs BUILD_DIR into a fresh prefix under WORK_DIR, then builds the
# consumer programs against that prefix three ways (CMake find_package,
# pkg-config, a plain cc command) and runs each in a private IPC namespace.
set -euo pipefail

build=$1 work=$2 cc=$3 cxx=$4
here="$(cd "$(dirname "$0")" && pwd)"
prefix="$work/prefix"

rm -rf "$work"
mkdir -p "$work"

echo "== install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in include/quavtrac.h; do
  [[ -f "$prefix/$f" ]] || { echo "not installed: $f"; exit 1; }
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
run() {
  local prog=${*: -1} loaded
  local vars=("${@:1:$#-1}")
  loaded=$(env "${vars[@]}" ldd "$prog" | awk '/libquavtrac/ {print $3}')
  if [[ "$(readlink -f "$loaded")" != "$(readlink -f "$libdir/libquavtrac.so.1")" ]]; then
    echo "$prog loads '$loaded', not the installed library"
    return 1
  fi
  "${ns[@]}" env "${vars[@]}" "$prog"
}
echo "== run"
run "$work/cmake/consumer_c"
run "$work/cmake/consumer_cxx"
run LD_LIBRARY_PATH="$libdir" "$work/consumer_pkgconfig"
run LD_LIBRARY_PATH="$libdir" "$work/consumer_plain"
echo "== all consumers passed"
