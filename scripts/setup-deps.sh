#!/usr/bin/env bash
# Installs the Debian packages that one or more jobs need, when any of them is
# missing.  Quick and silent when all are present.  As root it installs them
# with apt-get; otherwise it names the missing packages and fails.
#
#   scripts/setup-deps.sh PURPOSE...     the packages of the named purposes
#   scripts/setup-deps.sh                every purpose
#   scripts/setup-deps.sh --list [PURPOSE...]   print the packages, install nothing
#
# Purposes (each script asks for the ones its job needs):
#   build       the library, the quavtrac tool and the demo (scripts/demo.sh)
#   test        the test suite on top of build (scripts/test.sh default), and
#               the npm packages of the OTLP tests (into build/otlp-node)
#   sanitizers  the asan-ubsan and tsan stages
#   coverage    the coverage stage
#   fuzz        the libFuzzer targets (scripts/fuzz.sh)
#   bench       the benchmarks (scripts/bench.sh)
#   package     the Debian packages and their checks (scripts/check-deb.sh)
#   style       the layout check of the sources (scripts/test.sh style)
set -euo pipefail

# One package a line: PURPOSE PACKAGE what needs it.  To add a package, add
# its line under its purpose.
PACKAGES=$(cat <<'EOF'
build       cmake                 build system
build       ninja-build           generator of every preset
build       gcc                   C compiler (examples, C checks of the header)
build       g++                   C++20 compiler
build       libcli11-dev          command line of the quavtrac tool
build       nlohmann-json3-dev    JSON output of the quavtrac tool
build       util-linux            unshare, for the demo's private IPC namespace
build       libsystemd-dev        quavtrac drain --to journal (sd_journal_sendv)
build       libcurl4-openssl-dev  quavtrac drain --to otlp=URL (the OTLP/HTTP client)
build       pkgconf               pkg-config, finds libsystemd for the tool
build       libncurses-dev        quavtrac top draws on the terminal with curses
build       ccache                compiler cache: the coverage build reuses the default one

test        googletest            GoogleTest sources
test        libgtest-dev          GoogleTest libraries and CMake package
test        binutils              nm, for the exported-symbol check
test        pkgconf               pkg-config, for the installed-package test
test        systemd-journal-remote  the journal tests read the export stream with it
test        logrotate             the loss trial rotates the drain's file with it
test        nodejs                the OTLP tests decode payloads against the OTLP definitions (npm)
test        valgrind              memcheck runs the formatter's test of texts on the heap
test        bash-completion       the completion test runs the tool's bash completion
test        groff-base            the completion test reads the man page's synopsis (groff)
test        bsdextrautils         col, for the same
test        tmux                  quavtrac top is tested in a real terminal
test        jq                    the day-two walk-through of tool.md reads the export with it

sanitizers  libasan8              AddressSanitizer runtime of g++ 12
sanitizers  libubsan1             UndefinedBehaviorSanitizer runtime of g++ 12
sanitizers  libtsan2              ThreadSanitizer runtime of g++ 12

coverage    gcovr                 coverage report

fuzz        clang                 compiler of the fuzz preset
fuzz        libclang-rt-14-dev    libFuzzer and sanitizer runtimes for clang

bench       libbenchmark-dev      Google Benchmark
bench       libspdlog-dev         peer contender in the benchmarks
bench       pkgconf               finds the LTTng-UST contender
bench       liblttng-ust-dev      LTTng-UST contender in the benchmarks
bench       lttng-tools           the LTTng session of scripts/bench.sh
bench       strace                system-call counts of scripts/syscalls.sh

package     dpkg-dev              dpkg-shlibdeps, dpkg-architecture for the packages
package     file                  used by CPack's Debian generator
package     lintian               checks the packages against Debian policy
package     debootstrap           the clean Debian 12 root of scripts/check-deb.sh

style       clang-format          lays out the C and C++ sources as .clang-format says
EOF
)

purposes=$(awk 'NF { print $1 }' <<<"$PACKAGES" | uniq)

list=0
if [[ "${1:-}" == "--list" ]]; then
  list=1
  shift
fi
wanted=("$@")
if [[ ${#wanted[@]} -eq 0 ]]; then
  mapfile -t wanted <<<"$purposes"
fi

needed=()
for purpose in "${wanted[@]}"; do
  if ! grep -qx -- "$purpose" <<<"$purposes"; then
    echo "setup-deps: no purpose named '$purpose' (purposes: $(echo $purposes))" >&2
    exit 2
  fi
  mapfile -t -O "${#needed[@]}" needed < <(awk -v p="$purpose" '$1 == p { print $2 }' <<<"$PACKAGES")
done
mapfile -t needed < <(printf '%s\n' "${needed[@]}" | awk '!seen[$0]++')

if [[ $list -eq 1 ]]; then
  printf '%s\n' "${needed[@]}"
  exit 0
fi

missing=()
for pkg in "${needed[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "installed" ]]; then
    missing+=("$pkg")
  fi
done
# Debian's nodejs comes without npm, which is a package of its own there; a
# nodejs from elsewhere brings its npm along, and Debian's would conflict.
if printf '%s\n' "${needed[@]}" | grep -qx nodejs && ! command -v npm >/dev/null; then
  missing+=(npm)
fi

if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup-deps: missing Debian packages: ${missing[*]}" >&2
    echo "setup-deps: install them as root:  apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "setup-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The npm packages of the OTLP tests (tests/tool/otlp/package-lock.json),
# installed with the test packages into build/otlp-node of this tree (or
# $QTR_OTLP_NODE_DIR), where the tests look for them: once, and again when
# the lock file changes.  Where npm cannot reach its registry (an offline
# build) this says so and goes on: the tests that need them are skipped.
install_otlp_node() {
  local src=tests/tool/otlp dir=${QTR_OTLP_NODE_DIR:-build/otlp-node}
  if [[ -d "$dir/node_modules" ]] && cmp -s "$src/package-lock.json" "$dir/installed-lock.json"; then
    return 0
  fi
  if ! command -v npm >/dev/null; then
    echo "setup-deps: no npm: the OTLP definition tests will be skipped" >&2
    return 0
  fi
  mkdir -p "$dir"
  rm -f "$dir/installed-lock.json"
  cp "$src/package.json" "$src/package-lock.json" "$dir/"
  echo "setup-deps: npm ci of $src into $dir"
  if npm ci --no-audit --no-fund --ignore-scripts --prefix "$dir" >"$dir/npm.log" 2>&1; then
    cp "$src/package-lock.json" "$dir/installed-lock.json"
  else
    echo "setup-deps: npm ci failed (see $dir/npm.log): the OTLP definition tests will be skipped" >&2
  fi
}
if printf '%s\n' "${needed[@]}" | grep -qx nodejs; then
  cd "$(dirname "$0")/.."
  install_otlp_node
fi
