#!/usr/bin/env python3
"""What each drain destination costs per entry.

Runs `quavtrac drain --throttle` into each destination while a writer floods
the main buffer with N entries, and measures the CPU time the drain process
used (user + system, its sender thread included) from its start to its exit
after the last entry.  entries/s is N divided by that time: the rate one drain
sustains on one core when it is the bottleneck.  The ratio divides each by the
JSON Lines file sink of the same round.  Every round runs each destination once
in a shuffled order; the table shows the median of the rounds.  Each run also
checks that the destination received all N entries, or loss reports for those
that writers evicted before the drain read them (the throttle slows writers
but does not stop them; a drain that loses its core for a while falls behind).

The destinations: JSON Lines, text and journal-export files (in a scratch
directory), the native journal (a private systemd-journald in a private mount
namespace, rate limit off; its own CPU time is shown beside the drain's) and
OTLP/HTTP to a receiver on 127.0.0.1 in this script.

Runs as root in a fresh IPC and mount namespace (it re-executes itself under
unshare), so the host's trace segment and journal are untouched.

    bench/ship_bench.py [--build build/default] [--entries 200000] [--rounds 3]
"""
import argparse
import http.server
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Receiver(http.server.BaseHTTPRequestHandler):
    records = 0
    lost = 0
    lock = threading.Lock()
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # the reply's head and body go out at once

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        n = lost = 0
        for rl in json.loads(body)["resourceLogs"]:
            for sl in rl["scopeLogs"]:
                for r in sl["logRecords"]:
                    counts = [int(a["value"]["intValue"]) for a in r.get("attributes", [])
                              if a["key"] == "quavtrac.lost"]
                    lost += sum(counts)
                    n += not counts
        with Receiver.lock:
            Receiver.records += n
            Receiver.lost += lost
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *a):
        pass


def start_journald(scratch):
    for d in ("/run/systemd/journal", "/run/log", "/var/log"):
        os.makedirs(d, exist_ok=True)
        sh("mount", "-t", "tmpfs", "tmpfs", d)
    conf = os.path.join(scratch, "journald.conf")
    with open(conf, "w") as f:
        f.write("[Journal]\nStorage=volatile\nRateLimitIntervalSec=0\nRuntimeMaxUse=1G\n")
    sh("mount", "--bind", conf, "/etc/systemd/journald.conf")
    p = subprocess.Popen(["/lib/systemd/systemd-journald"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    for _ in range(400):
        if os.path.exists("/run/systemd/journal/socket"):
            return p
        time.sleep(0.01)
    raise SystemExit("journald did not start")


def event_waiter(tool):
    out = subprocess.run([tool, "status", "--json"], capture_output=True, text=True).stdout
    return json.loads(out)["header"]["event_waiter"] if out else 0


def run_one(tool, flood, n, args, scratch):
    env = dict(os.environ)
    drain = subprocess.Popen([tool, "drain", "--from", "end", "--throttle", "--interval", "50"] + args,
                             stderr=subprocess.PIPE, text=True)
    try:
        while event_waiter(tool) != 1:
            if drain.poll() is not None:
                raise SystemExit(f"drain {args} ended early: {drain.stderr.read()}")
            time.sleep(0.01)
        start = time.monotonic()
        sh(flood, str(n), env=env)
    except BaseException:
        drain.kill()
        drain.wait()
        raise
    drain.send_signal(signal.SIGTERM)
    _, status, usage = os.wait4(drain.pid, 0)
    wall = time.monotonic() - start
    err = drain.stderr.read()
    drain.returncode = os.waitstatus_to_exitcode(status)
    if drain.returncode != 0:
        raise SystemExit(f"drain {args} failed ({drain.returncode}): {err}")
    return usage.ru_utime + usage.ru_stime, wall, err


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--entries", type=int, default=200000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if not a.inside:
        os.execvp("unshare", ["unshare", "-i", "-m", "--propagation", "private", sys.executable,
                              os.path.abspath(__file__), "--inside"] + sys.argv[1:])

    tool = os.path.join(a.build, "tools", "quavtrac")
    scratch = tempfile.mkdtemp(prefix="qtr-ship-bench-")
    cleanup = []
    try:
        flood = os.path.join(scratch, "flood")
        sh("cc", "-O2", "-I", os.path.join(ROOT, "include"), "-o", flood,
           os.path.join(ROOT, "bench", "ship_flood.c"), "-L", os.path.join(a.build, "src"),
           "-lquavtrac", "-Wl,-rpath," + os.path.join(a.build, "src"))
        sh(tool, "follow", "--once", "--create", "--from", "end", stdout=subprocess.DEVNULL)
        journald = start_journald(scratch)
        cleanup.append(journald)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = f"http://127.0.0.1:{server.server_address[1]}"

        def file_sink(fmt):
            path = os.path.join(scratch, "out." + fmt)
            def setup():
                if os.path.exists(path):
                    os.unlink(path)
                return ["-o", path, "--format", fmt]
            def count():
                with open(path, "rb") as f:
                    data = f.read()
                if fmt == "journal-export":
                    lost = [int(x) for x in re.findall(rb"\nQUAVTRAC_LOST=(\d+)", data)]
                    return data.count(b"\nMESSAGE=") - len(lost), sum(lost)
                pattern = rb'"lost":(\d+)' if fmt == "jsonl" else rb"(?m)^(\d+) entries lost$"
                lost = [int(x) for x in re.findall(pattern, data)]
                return data.count(b"\n") - len(lost), sum(lost)
            return setup, count

        def journal_count():
            def run(*match):
                return subprocess.run(["journalctl", "-D", "/run/log/journal", "--no-pager",
                                       "-o", "export"] + list(match), capture_output=True).stdout
            lost = [int(x) for x in re.findall(rb"\nQUAVTRAC_LOST=(\d+)", run("-t", "quavtrac"))]
            return run("-t", "BENCH").count(b"\nMESSAGE="), sum(lost)

        seen_journal = [(0, 0)]

        def journal_setup():
            seen_journal[0] = journal_count()
            return ["--to", "journal"]

        def journal_new():
            now = journal_count()
            return now[0] - seen_journal[0][0], now[1] - seen_journal[0][1]

        seen_otlp = [(0, 0)]

        def otlp_setup():
            seen_otlp[0] = (Receiver.records, Receiver.lost)
            return ["--to", "otlp=" + url]

        sinks = {
            "jsonl file": file_sink("jsonl"),
            "text file": file_sink("text"),
            "journal-export file": file_sink("journal-export"),
            "journal (native)": (journal_setup, journal_new),
            "otlp/http": (otlp_setup, lambda: (Receiver.records - seen_otlp[0][0],
                                               Receiver.lost - seen_otlp[0][1])),
        }
        results = {name: [] for name in sinks}
        for r in range(a.rounds):
            order = list(sinks)
            random.shuffle(order)
            for name in order:
                setup, count = sinks[name]
                args = setup()
                j0 = cpu_of(journald.pid)
                cpu, wall, err = run_one(tool, flood, a.entries, args, scratch)
                jcpu = cpu_of(journald.pid) - j0
                got = lost = 0
                for _ in range(500):  # journald and the receiver may still be at work
                    got, lost = count()
                    if got + lost >= a.entries:
                        break
                    time.sleep(0.02)
                # A loss report may count one more than was lost (tool.md, follow).
                if not a.entries <= got + lost <= a.entries + 1000:
                    raise SystemExit(f"{name}: {got} entries and {lost} lost of {a.entries}; {err}")
                results[name].append((cpu, wall, jcpu, lost))

        base = statistics.median(a.entries / c for c, _, _, _ in results["jsonl file"])
        print(f"{a.entries} entries a run, median of {a.rounds} rounds\n")
        print(f"| destination | drain entries/s (per CPU second) | ratio to jsonl file | "
              f"drain CPU ns/entry | end-to-end entries/s | journald CPU ns/entry | "
              f"evicted before read (all rounds) |")
        print("|---|---|---|---|---|---|---|")
        for name, runs in results.items():
            rate = statistics.median(a.entries / c for c, _, _, _ in runs)
            e2e = statistics.median(a.entries / w for _, w, _, _ in runs)
            jns = statistics.median(j for _, _, j, _ in runs) / a.entries * 1e9
            jcol = f"{jns:.0f}" if name == "journal (native)" else "-"
            lost = sum(l for _, _, _, l in runs)
            print(f"| {name} | {rate:,.0f} | {rate / base:.2f} | {1e9 / rate:,.0f} | "
                  f"{e2e:,.0f} | {jcol} | {lost} |")
        server.shutdown()
    finally:
        for p in cleanup:
            if p.poll() is None:
                p.terminate()
                p.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
