#!/usr/bin/env bash
# check-deb.sh: builds the Debian package and checks it on a clean Debian 12.
#
#   scripts/check-deb.sh [--build-dir DIR] [--keep] [--host]
#
# Builds the default preset (in build/default, or DIR), makes the package with
# `cpack -G DEB`, creates a minimal Debian 12 root with debootstrap from the
# Debian mirror this machine's apt uses, and installs the package there with
# dpkg -i (apt-get -f install only when dependencies are missing).  Then, in
# the root and in a private IPC namespace: runs `quavtrac --help`, builds the
# installed examples/demo.c with `cc $(pkg-config --cflags --libs quavtrac)`,
# runs it, reads its trace back with `quavtrac show`, and removes the package.
#
# --host skips the clean root: the package is installed on this machine, the
# same checks run against /usr, and the package is purged again.
# --keep leaves the root in place for a look around (its path is printed).
#
# Needs root and network access to the mirror; takes a few minutes.  A manual
# check, not part of the test suite.
set -euo pipefail

cd "$(dirname "$0")/.."
src=$PWD
build=build/default
keep=0
host=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --build-dir) build=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --host) host=1; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "check-deb: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
[[ $(id -u) -eq 0 ]] || { echo "check-deb: needs root (debootstrap, chroot, mount, dpkg)" >&2; exit 1; }

step() { printf '\n==== %s\n' "$*"; }

# ---- the package ------------------------------------------------------------
step "build the default preset in $build and make the package"
scripts/setup-deps.sh build package
cmake --preset default -B "$build" >/dev/null
cmake --build "$build"
rm -f "$build"/libquavtrac_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(find "$build" -maxdepth 1 -name "libquavtrac_*_$(dpkg --print-architecture).deb" -print -quit)
[[ -n "$deb" ]] || { echo "check-deb: cpack made no package in $build" >&2; exit 1; }
deb=$(readlink -f "$deb")
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\):/  \1:/p'

# ---- the checks, run inside the clean root or on this machine ---------------
# One script, run by bash in a private IPC namespace, so the demo and the tool
# share a trace segment of their own.
checks=$(cat <<'EOF'
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "-- quavtrac --help"
quavtrac --help >"$work/help"
head -n 1 "$work/help"
echo "-- cc \$(pkg-config --cflags --libs quavtrac): $(pkg-config --cflags --libs quavtrac)"
cc -std=c99 -Wall -Wextra -Wpedantic -Werror /usr/share/doc/quavtrac/examples/demo.c \
  $(pkg-config --cflags --libs quavtrac) -o "$work/demo"
loaded=$(ldd "$work/demo" | awk '/libquavtrac/ {print $3}')
echo "demo loads $loaded"
[[ "$(readlink -f "$loaded")" == "$(readlink -f /usr/lib/libquavtrac.so.1)" ]]
echo "-- demo"
"$work/demo" | tee "$work/demo.out"
grep -q 'DEMO   F: a class-F message with arguments 42 and demo.c$' "$work/demo.out"
echo "-- quavtrac show"
quavtrac show | tee "$work/show.out"
grep -q 'DEMO   F: a class-F message with arguments 42 and demo.c$' "$work/show.out"
grep -q 'CHILD  T: child [0-9]* says hello$' "$work/show.out"
echo "-- all checks passed"
EOF
)

# After the checks: dpkg -r leaves none of the package's files behind.
removed_cleanly() {
  local where=$1
  [[ ! -e "$where/usr/lib/libquavtrac.so.1" && ! -e "$where/usr/bin/quavtrac" &&
     ! -e "$where/usr/include/quavtrac.h" ]] ||
    { echo "check-deb: dpkg -r left files of the package behind" >&2; return 1; }
}

if [[ $host -eq 1 ]]; then
  step "install $(basename "$deb") on this machine"
  if dpkg-query -W -f='${db:Status-Status}' libquavtrac 2>/dev/null | grep -qx installed; then
    echo "check-deb: libquavtrac is installed here already; remove it first" >&2
    exit 1
  fi
  trap 'dpkg --purge libquavtrac >/dev/null 2>&1 || true' EXIT
  dpkg -i "$deb" || apt-get -f install -y
  step "checks against /usr"
  unshare --ipc bash -c "$checks"
  step "dpkg --purge libquavtrac"
  dpkg --purge libquavtrac
  trap - EXIT
  removed_cleanly ""
  step "check-deb passed (on this machine)"
  exit 0
fi

# ---- a clean Debian 12 root -------------------------------------------------
# The mirror: the first apt source of this machine that serves bookworm itself.
mirror_url() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    # deb [options] URI SUITE COMPONENT...
    awk '{ line = $0; sub(/\[[^]]*\]/, "", line); n = split(line, w)
           if (w[1] == "deb" && w[3] == "bookworm") { print w[2]; exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    awk 'function flush() { if (uri != "" && suites ~ /(^| )bookworm( |$)/) { print uri; exit } uri = ""; suites = "" }
         /^[ \t]*$/ { flush(); next }
         tolower($1) == "uris:" { uri = $2 }
         tolower($1) == "suites:" { $1 = ""; suites = $0 " " }
         END { flush() }' "$f"
  done
}
mirror=$(mirror_url | head -n 1)
[[ -n "$mirror" ]] || { echo "check-deb: no apt source of this machine serves bookworm" >&2; exit 1; }

command -v debootstrap >/dev/null || { apt-get update -qq && apt-get install -y -qq debootstrap; }

root=$(mktemp -d /var/tmp/quavtrac-deb-root.XXXXXX)
chmod 755 "$root"  # it is / for the root's own users (apt's _apt) too
cleanup() {
  local m
  for m in dev/pts proc; do
    if mountpoint -q "$root/$m"; then umount "$root/$m" || umount -l "$root/$m"; fi
  done
  if [[ $keep -eq 1 ]]; then
    echo "check-deb: the root stays in $root"
  elif ! findmnt -rn -o TARGET | grep -q "^$root/"; then
    rm -rf --one-file-system "$root"
  else
    echo "check-deb: something is still mounted under $root; left in place" >&2
  fi
}
trap cleanup EXIT

step "debootstrap --variant=minbase bookworm $root $mirror"
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1; then
  tail -n 20 "$root.log" >&2
  echo "check-deb: debootstrap failed (log: $root.log); scripts/check-deb.sh --host checks on this machine instead" >&2
  exit 1
fi
rm -f "$root.log"
mount -t proc proc "$root/proc"
mount --bind /dev/pts "$root/dev/pts"  # dpkg's terminal log under apt
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 "$@"; }

step "dpkg -i $(basename "$deb") in the clean root"
cp "$deb" "$root/tmp/"
if ! in_root dpkg -i "/tmp/$(basename "$deb")"; then
  echo "-- dependencies missing: apt-get -f install"
  in_root apt-get update -qq
  in_root env DEBIAN_FRONTEND=noninteractive apt-get -f install -y -qq
fi
in_root dpkg-query -W -f='${Package} ${Version} ${db:Status-Status}\n' libquavtrac
cmp "$src/examples/demo.c" "$root/usr/share/doc/quavtrac/examples/demo.c"

step "apt-get install gcc libc6-dev pkgconf in the root"
in_root apt-get update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  gcc libc6-dev pkgconf >/dev/null

step "checks in the root (unshare --ipc chroot)"
unshare --ipc chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  LC_ALL=C.UTF-8 bash -c "$checks"

step "dpkg -r libquavtrac in the root"
in_root dpkg -r libquavtrac
removed_cleanly "$root"
step "check-deb passed on a clean Debian 12 ($mirror)"
