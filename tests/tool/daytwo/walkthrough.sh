#!/bin/sh
# The day-two walk-through of docs/tool.md, as the tests run it: in the
# current directory, with quavtrac and myserver on PATH, in a private IPC
# namespace.  Each answer is printed after a "== " line.
set -eu

# The service's drain, as its unit would run it: JSON Lines, rotated at
# 64 KiB with 20 old files kept, throttling writers rather than losing entries.
quavtrac drain -o log/trace.jsonl --format jsonl --max-size 64K --keep 20 --throttle --create &
drain=$!
# Until the drain runs; status prints nothing while there is no segment yet
# (jq -e would take that empty input for true).
until [ "$(quavtrac status --json 2>/dev/null | jq -r .drain.state)" = running ]; do
  sleep 0.1
done

# The service, keeping each process's private buffer in a file.
mkdir -p rings
QUILM_TRACE_PRIVATE_DIR=$PWD/rings myserver 300

kill -TERM $drain   # the drain reads what is left, and exits
wait $drain
ls log

echo "== lost"
quavtrac export -i log/trace.jsonl |
  jq '[.traceEvents[] | select(.name == "entries lost")] | length'

echo "== what failed"
quavtrac export -i log/trace.jsonl --class F |
  jq -r '.traceEvents[] | select(.ph == "i") | .args.text'

echo "== how slow"
quavtrac export -i log/trace.jsonl --component SRV |
  jq -c '[.traceEvents[] | select(.ph == "X") | .dur] | sort
         | {requests: length, p50_us: .[length / 2 | floor], p99_us: .[length * 99 / 100 | floor]}'

echo "== which process crashed"
quavtrac private --dir rings list
pid=$(quavtrac private --dir rings list --json | jq -r 'select(.alive == false) | .pid')

echo "== what it did last"
quavtrac private --dir rings show "$pid" --last 3
