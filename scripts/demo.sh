#!/usr/bin/env bash
# The demo command: installs what is missing, builds the default preset and
# runs the demo program in a private IPC namespace, so it creates its own trace
# segment and never touches the one of the host.
set -euo pipefail

SELF="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "$SELF")/.."
BUILD=build/default

# The steps that run inside the private namespace: they share its segment.
in_namespace() {
  local tool="$BUILD/tools/quavtrac"
  echo "==== examples/demo"
  "$BUILD/examples/demo"
  echo
  echo "==== quavtrac status"
  "$tool" status
  echo
  echo "==== quavtrac show   (the main buffer)"
  "$tool" show
  echo
  echo "==== quavtrac show --ring 98 --format jsonl   (component buffer 98 as JSON Lines)"
  "$tool" show --ring 98 --format jsonl
  echo
  echo "==== quavtrac criteria set 1 DEMO +D, then a class-D message reaches the main buffer"
  "$tool" criteria set 1 DEMO +D
  "$BUILD/examples/demo" >/dev/null
  "$tool" show --component DEMO --class D
}

if [[ "${1:-}" == "--in-namespace" ]]; then
  in_namespace
  exit
fi

scripts/setup-deps.sh build
source scripts/compiler-cache.sh
# The demo needs neither GoogleTest nor the tests: without GoogleTest the
# default build is configured without its tests (scripts/test.sh configures
# them again).
tests=OFF
if dpkg-query -W -f='${db:Status-Status}' libgtest-dev 2>/dev/null | grep -qx installed; then
  tests=ON
fi
cmake --preset default -DQTR_TESTS=$tests
cmake --build --preset default --target quavtrac_demo quavtrac_tool

if [[ $(id -u) -eq 0 ]]; then
  exec unshare --ipc bash "$SELF" --in-namespace
else
  exec unshare --user --map-root-user --ipc bash "$SELF" --in-namespace
fi
