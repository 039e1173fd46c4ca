#!/usr/bin/env bash
# check-deb.sh: builds the three Debian packages and checks them on a clean
# Debian 12.
#
#   scripts/check-deb.sh [--build-dir DIR] [--keep] [--host] [--new-root]
#
# Makes libquavtrac1, libquavtrac-dev and quavtrac-tools with
# scripts/make-deb.sh (in build/package, or DIR; lintian must find no error
# or warning), takes a minimal Debian 12 root with gcc, libc6-dev and pkgconf,
# and installs the three packages there with apt-get (their dependencies come
# from the mirror).  Then, in the root and
# in a private IPC namespace: runs `quavtrac --help` and `quavtrac status`
# (which finds no segment yet), reads the compressed man page, builds the
# installed examples/demo.c with `cc $(pkg-config --cflags --libs quavtrac)`,
# checks that it loads the library from the multiarch directory, runs it,
# reads its trace back with `quavtrac show`, and removes the three packages.
#
# The root is made once with debootstrap from the Debian mirror this
# machine's apt uses and kept as a tarball in $QTR_DEB_ROOT_CACHE (default
# /var/cache/quavtrac/bookworm-root.tar): later runs unpack it (seconds)
# instead of running debootstrap (minutes).  --new-root makes it afresh.
#
# --host skips the clean root: the packages are installed on this machine, the
# same checks run against /usr, and the packages are purged again.
# --keep leaves the root in place for a look around (its path is printed).
#
# Needs root, and access to the mirror when the root is made.
set -euo pipefail

cd "$(dirname "$0")/.."
src=$PWD
build=build/package
keep=0
host=0
new_root=0
cache=${QTR_DEB_ROOT_CACHE:-/var/cache/quavtrac/bookworm-root.tar}
while [[ $# -gt 0 ]]; do
  case $1 in
    --build-dir) build=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --host) host=1; shift ;;
    --new-root) new_root=1; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "check-deb: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
[[ $(id -u) -eq 0 ]] || { echo "check-deb: needs root (debootstrap, chroot, mount, dpkg)" >&2; exit 1; }

step() { printf '\n==== %s\n' "$*"; }

# ---- the packages -----------------------------------------------------------
step "make the packages in $build"
debs_line=$(scripts/make-deb.sh --build-dir "$build" | tail -n 1)
read -r -a debs <<<"$debs_line"
[[ ${#debs[@]} -eq 3 ]] || { echo "check-deb: make-deb.sh made no packages" >&2; exit 1; }
packages=(libquavtrac1 libquavtrac-dev quavtrac-tools)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# ---- the checks, run inside the clean root or on this machine ---------------
# One script, run by bash in a private IPC namespace, so the demo and the tool
# share a trace segment of their own.  TRIPLET is the multiarch directory.
checks=$(cat <<'CHECKS'
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "-- quavtrac --help"
quavtrac --help >"$work/help"
head -n 1 "$work/help"
echo "-- quavtrac status, before any process has traced"
code=0
quavtrac status 2>"$work/status.err" || code=$?
cat "$work/status.err"
[[ $code -eq 3 ]] || { echo "quavtrac status: exit $code, not 3 (no segment)"; exit 1; }
echo "-- man page"
zcat /usr/share/man/man1/quavtrac.1.gz | grep -m 1 '^\.TH'
echo "-- cc \$(pkg-config --cflags --libs quavtrac): $(pkg-config --cflags --libs quavtrac)"
cc -std=c99 -Wall -Wextra -Wpedantic -Werror /usr/share/doc/libquavtrac-dev/examples/demo.c \
  $(pkg-config --cflags --libs quavtrac) -o "$work/demo"
loaded=$(ldd "$work/demo" | awk '/libquavtrac/ {print $3}')
echo "demo loads $loaded"
[[ "$(readlink -f "$loaded")" == "$(readlink -f "/usr/lib/$TRIPLET/libquavtrac.so.1")" ]]
echo "-- demo"
"$work/demo" | tee "$work/demo.out"
grep -q 'DEMO   F: a class-F message with arguments 42 and demo.c$' "$work/demo.out"
echo "-- quavtrac show"
quavtrac show | tee "$work/show.out"
grep -q 'DEMO   F: a class-F message with arguments 42 and demo.c$' "$work/show.out"
grep -q 'CHILD  T: child [0-9]* says hello$' "$work/show.out"
echo "-- all checks passed"
CHECKS
)

# After the checks: dpkg -r leaves none of the packages' files behind.
removed_cleanly() {
  local where=$1
  [[ ! -e "$where/usr/lib/$triplet/libquavtrac.so.1" && ! -e "$where/usr/bin/quavtrac" &&
     ! -e "$where/usr/include/quavtrac.h" && ! -e "$where/usr/share/man/man1/quavtrac.1.gz" ]] ||
    { echo "check-deb: dpkg -r left files of the packages behind" >&2; return 1; }
}

if [[ $host -eq 1 ]]; then
  step "install the packages on this machine"
  for pkg in "${packages[@]}"; do
    if dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null | grep -qx installed; then
      echo "check-deb: $pkg is installed here already; remove it first" >&2
      exit 1
    fi
  done
  trap 'dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true' EXIT
  dpkg -i "${debs[@]}" || apt-get -f install -y
  step "checks against /usr"
  TRIPLET=$triplet unshare --ipc bash -c "$checks"
  step "dpkg --purge ${packages[*]}"
  dpkg --purge "${packages[@]}"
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
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 "$@"; }
mount_root() {
  mount -t proc proc "$root/proc"
  mount --bind /dev/pts "$root/dev/pts"  # dpkg's terminal log under apt
}

if [[ $new_root -eq 0 && -f "$cache" ]]; then
  step "unpack the Debian 12 root kept in $cache"
  tar -xf "$cache" -C "$root"
  mount_root
else
  mirror=$(mirror_url | head -n 1)
  [[ -n "$mirror" ]] || { echo "check-deb: no apt source of this machine serves bookworm" >&2; exit 1; }
  step "debootstrap --variant=minbase bookworm $root $mirror"
  if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1; then
    tail -n 20 "$root.log" >&2
    echo "check-deb: debootstrap failed (log: $root.log); scripts/check-deb.sh --host checks on this machine instead" >&2
    exit 1
  fi
  rm -f "$root.log"
  mount_root
  step "apt-get install gcc libc6-dev pkgconf in the root"
  in_root apt-get update -qq
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    gcc libc6-dev pkgconf >/dev/null
  in_root apt-get clean
  step "keep the root in $cache"
  mkdir -p "$(dirname "$cache")"
  tar -cf "$cache.new" -C "$root" --exclude='./proc/*' --exclude='./dev/pts/*' . &&
    mv "$cache.new" "$cache"
fi

step "apt-get install ${packages[*]} in the clean root"
names=()
for deb in "${debs[@]}"; do
  cp "$deb" "$root/tmp/"
  names+=("/tmp/$(basename "$deb")")
done
# apt-get installs the local packages with the dependencies they declare,
# from the mirror.
in_root apt-get update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${names[@]}" ||
  { echo "check-deb: the packages do not install on a clean Debian 12" >&2; exit 1; }
in_root dpkg-query -W -f='${Package} ${Version} ${db:Status-Status}\n' "${packages[@]}"
cmp "$src/examples/demo.c" "$root/usr/share/doc/libquavtrac-dev/examples/demo.c"

step "checks in the root (unshare --ipc chroot)"
unshare --ipc chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  LC_ALL=C.UTF-8 TRIPLET="$triplet" bash -c "$checks"

step "dpkg -r ${packages[*]} in the root"
in_root dpkg -r "${packages[@]}"
removed_cleanly "$root"
step "check-deb passed on a clean Debian 12"
