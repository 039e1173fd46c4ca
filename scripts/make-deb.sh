#!/usr/bin/env bash
# make-deb.sh: builds the three Debian packages and checks them with lintian.
#
#   scripts/make-deb.sh [--build-dir DIR]     (default build/package)
#
# Configures a Release build for the prefix /usr (the library then goes to
# the multiarch directory, /usr/lib/<triplet>) with Debian's build flags
# (dpkg-buildflags, all hardening on, without -g), without tests and
# examples, builds it, and makes with `cpack -G DEB`:
#
#   libquavtrac1     the shared object libquavtrac.so.1, the heap interposer
#   libquavtrac-dev  headers, libquavtrac.so, CMake and pkg-config files, examples
#   quavtrac-tools   the quavtrac tool, its compressed man page, completions,
#                    systemd units, logrotate snippet and user's guides
#
# Then runs lintian on them and fails on any error or warning that is not
# overridden (cmake/debian/*.lintian-overrides says why each override is
# there).  Prints the paths of the packages on its last line.
set -euo pipefail

cd "$(dirname "$0")/.."
build=build/package
while [[ $# -gt 0 ]]; do
  case $1 in
    --build-dir) build=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "make-deb: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

scripts/setup-deps.sh build package >&2

# CMake reads CFLAGS, CXXFLAGS and LDFLAGS from the environment, but not
# CPPFLAGS (which carries -D_FORTIFY_SOURCE): it goes in front of both.
# The packages' binaries are stripped (CPACK_STRIP_FILES) and no debug-symbol
# package is made, so the flags leave out -g: its debug information would be
# compiled only to be thrown away.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g \
          dpkg-buildflags --export=sh)"
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"

# A fresh configuration each time: CMake takes the flags above only when it
# first configures a build directory.
rm -rf "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DQTR_TESTS=OFF -DQTR_EXAMPLES=OFF \
  -DQTR_EXAMPLES_INSTALL_DIR=share/doc/libquavtrac-dev/examples \
  -DQTR_DEV_DOC_DIR=share/doc/libquavtrac-dev \
  -DQTR_LOGROTATE_DIR=/etc/logrotate.d >/dev/null
cmake --build "$build" >&2
# Any warning of CPack (its messages on standard error) fails the build.
cpack_err=$(cd "$build" && cpack -G DEB 2>&1 >/dev/null) || { echo "$cpack_err" >&2; exit 1; }
if grep -q 'Warning' <<<"$cpack_err"; then
  echo "$cpack_err" >&2
  echo "make-deb: cpack warns (above)" >&2
  exit 1
fi

arch=$(dpkg --print-architecture)
debs=()
for pkg in libquavtrac1 libquavtrac-dev quavtrac-tools; do
  deb=$(find "$build" -maxdepth 1 -name "${pkg}_*_${arch}.deb" -print -quit)
  [[ -n "$deb" ]] || { echo "make-deb: cpack made no $pkg package in $build" >&2; exit 1; }
  debs+=("$(readlink -f "$deb")")
  dpkg-deb -f "$deb" Package Version Depends | sed 's/^/  /' >&2
done

echo "==== lintian" >&2
# (lintian notes that it runs as root; it only reads the packages.)
rc=0
report=$(lintian --fail-on error,warning --info "${debs[@]}" 2>&1) || rc=$?
grep -v '^running with root privileges' <<<"$report" >&2 || true
[[ $rc -eq 0 ]] || { echo "make-deb: lintian reports errors or warnings (above)" >&2; exit 1; }
echo "  lintian: no errors or warnings" >&2
echo "${debs[*]}"
