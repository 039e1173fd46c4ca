#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the quavtrac tool and
# the benchmarks need, when any of them is missing.  Quick and silent when all
# are present.  As root it installs them with apt-get; otherwise it names the
# missing packages and fails.
set -euo pipefail

# One package a line, with what needs it.
PACKAGES=(
  cmake               # build system
  ninja-build         # generator of every preset
  gcc                 # C compiler (examples, ABI checks)
  g++                 # C++20 compiler
  binutils            # nm for the exported-symbol check
  pkgconf             # pkg-config, for the installed-package test
  dpkg-dev            # dpkg-shlibdeps for the Debian package
  file                # used by CPack's Debian generator
  util-linux          # unshare, for the private IPC namespace
  googletest          # GoogleTest sources
  libgtest-dev        # GoogleTest libraries and CMake package
  libbenchmark-dev    # benchmarks
  libcli11-dev        # command line of the quavtrac tool
  nlohmann-json3-dev  # JSON output of the quavtrac tool
  libspdlog-dev       # peer contender in the benchmarks
  clang               # fuzz preset
  libclang-rt-14-dev  # libFuzzer and sanitizer runtimes for clang
  gcovr               # coverage report
  libsystemd-dev      # quavtrac drain --to journal (sd_journal_sendv)
  libcurl4-openssl-dev  # quavtrac drain --to otlp=URL (OTLP/HTTP client)
  systemd-journal-remote  # journal tests: systemd-journal-remote reads the export stream
  nodejs              # OTLP tests: payloads decoded against the OTLP protobuf definitions
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "installed" ]]; then
    missing+=("$pkg")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "setup-deps: missing Debian packages: ${missing[*]}" >&2
  echo "setup-deps: install them as root:  apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "setup-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
