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
  echo "==== examples/demo"
  "$BUILD/examples/demo"
}

if [[ "${1:-}" == "--in-namespace" ]]; then
  in_namespace
  exit
fi

scripts/setup-deps.sh
cmake --preset default
cmake --build --preset default --target quavtrac_demo

if [[ $(id -u) -eq 0 ]]; then
  exec unshare --ipc bash "$SELF" --in-namespace
else
  exec unshare --user --map-root-user --ipc bash "$SELF" --in-namespace
fi
