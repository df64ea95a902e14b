#!/usr/bin/env python3
"""waitqueue's targets over a series of fresh-process rounds: in each round
every row of every target (and of its peers) runs once, one row per fresh
process of mtqueue_bench, all of them in a random order, so that the two
sides of a ratio are measured minutes apart at most, in the same state of the
machine. Each round gives one ratio per target, of wall time (for a
throughput, the peer's time over waitqueue's) and of processor time (user +
system, the benchmark's cpu_ms); the table gives each ratio's median over the
rounds and its range, the worst round included.

With --neighbour, bench/neighbour.cpp's busy process (one thread per core)
runs beside the whole series, and each row is also judged by the work it
leaves the neighbour: the neighbour's rate of work while the row's process ran,
over its rate beside the peer's row of the same round.

    bench/series.py --rounds 30 now=build/release/bench/mtqueue_bench
    bench/series.py --rounds 30 --cores 0,1 now=build/release/bench/mtqueue_bench
    bench/series.py --rounds 30 --only pipeline \\
        --neighbour build/release/bench/mtqueue_neighbour now=build/release/bench/mtqueue_bench

Several builds (NAME=PATH) may be named: their rows join the same rounds and
each gets its own table. Go's channels' bounded pipeline (bench/go/pipeline.go),
and its unbuffered pipeline and ping-pong (the peers of waitqueue's rendezvous),
are rows of any build whose mtqueue_go_pipeline stands beside its
mtqueue_bench, each run as a fresh process of its own under the same taskset. --write PART puts the output, in place of standard
output, between the markers of PART ("all cores", "two cores" or
"neighbour") in docs/notebook/waiting.md, from where bench/report.py copies it into
docs/notebook/benchmarks.md.
"""

import argparse
import json
import os
import random
import re
import statistics
import subprocess
import time

from pipelines import OURS, SCALE_MS, TARGETS
from report import NOTEBOOK, ROOT, SERIES, check_markers, git, write_between
from rounds import runs

# Peers beside the targets: (what, ours, theirs, measure), measure "time" or "throughput".
PEERS = [
    ("pipeline unbounded: moodycamel", "pipeline/1-3-1/unbounded/", "moodycamel_blocking", "time"),
    ("pipeline unbounded: tbb", "pipeline/1-3-1/unbounded/", "tbb_concurrent_bounded_queue", "time"),
    ("pipeline bounded 1024: tbb", "pipeline/1-3-1/bounded1024/", "tbb_concurrent_bounded_queue", "time"),
    ("job pool unbounded: moodycamel", "pool/1-4/unbounded/", "moodycamel_blocking", "time"),
    ("ping-pong: moodycamel", "waiting/ping_pong/", "moodycamel_blocking", "time"),
    ("1p1c streaming (int): moodycamel", "waiting/one_to_one/", "moodycamel_blocking", "throughput"),
    ("1p1c streaming (int): readerwriterqueue", "waiting/one_to_one/", "readerwriterqueue_blocking", "throughput"),
    ("1p1c streaming (int): conq::unbounded_queue", "waiting/one_to_one/", "conq_unbounded_queue", "throughput"),
    ("stream 1-1 records bounded: conq::bounded_queue", "stream/1-1/bounded1024/", "conq_bounded_queue",
     "throughput"),
    ("pipeline bounded 1024: conq::bounded_queue", "pipeline/1-3-1/bounded1024/", "conq_bounded_queue", "time"),
    ("stream 1-1 records unbounded: readerwriterqueue", "stream/1-1/unbounded/", "readerwriterqueue_blocking",
     "throughput"),
    ("stream 1-1 records bounded: readerwriterqueue's ring", "stream/1-1/bounded1024/",
     "readerwriterqueue_blocking", "throughput"),
    ("take64 shape unbounded: the cv queue's own take64 shape", "pipeline_take64/1-3-1/unbounded/",
     "std_queue_mutex_condvar", "time"),
    ("take64 shape bounded 1024: the cv queue's own take64 shape", "pipeline_take64/1-3-1/bounded1024/",
     "std_queue_mutex_two_condvars", "time"),
    ("pipeline bounded 1024: Go channels", "pipeline/1-3-1/bounded1024/", "go_channels", "time"),
    ("rendezvous pipeline: Go unbuffered channels", "pipeline/1-3-1/rendezvous/", "go_channels", "time"),
    ("rendezvous ping-pong: Go unbuffered channels", "waiting/ping_pong_rendezvous/", "go_channels", "time"),
]

# Pairs of rows whose waitqueue side is not named waitqueue: (what, ours, theirs, measure).
OTHERS = [
    ("multi-queue worker: hand-written", "any/control_data/waitDeQAny", "any/control_data/hand_written", "time"),
]

# Go's channels' rows: a program of its own, beside mtqueue_bench in a build,
# and its arguments for each row.
GO_ROWS = {
    "pipeline/1-3-1/bounded1024/go_channels": [],
    "pipeline/1-3-1/rendezvous/go_channels": ["-capacity", "0"],
    "waiting/ping_pong_rendezvous/go_channels": ["-shape", "pingpong"],
}
GO_PROGRAM = "mtqueue_go_pipeline"

# The neighbour's own targets: the row's time beside it, and the work it leaves the neighbour.
NEIGHBOUR_BOUNDS = {"time": "<= 1.0", "work": ">= 0.95"}


def comparisons():
    """The targets of bench/pipelines.py, one line per pair of rows with the
    bounds of each measure, then the peers: (what, ours, theirs, measure, bounds)."""
    lines = {}
    for what, ours, theirs, measure, bound in TARGETS:
        pair, _, kind = what.rpartition(", ")
        label = pair if kind in ("time", "CPU", "throughput", "round trip") else what
        line = lines.setdefault((ours, theirs), [label, ours, theirs, "time", {}])
        if measure != "cpu":
            line[3] = measure
        line[4]["cpu" if measure == "cpu" else "time"] = bound
    found = list(lines.values())
    found += [[what, family + OURS, family + peer, measure, {}] for what, family, peer, measure in PEERS]
    found += [[what, ours, theirs, measure, {}] for what, ours, theirs, measure in OTHERS]
    return [tuple(line) for line in found]


def lines_of(only):
    """The comparisons whose description matches the regular expression only (all when it is None)."""
    return [line for line in comparisons() if not only or re.search(only, line[0])]


def go_program(binary):
    """The Go channels' program built beside this build's mtqueue_bench, or None."""
    path = os.path.join(os.path.dirname(binary), GO_PROGRAM)
    return path if os.access(path, os.X_OK) else None


def listed(binary):
    """The rows this build of the benchmark has (peers are optional)."""
    done = subprocess.run([binary, "--benchmark_list_tests"], capture_output=True, text=True, check=True)
    rows = {name.rsplit("/manual_time", 1)[0] for name in done.stdout.split()}
    return rows | (set(GO_ROWS) if go_program(binary) else set())


def go_run(binary, row, prefix):
    """One run of a Go row in a fresh process: its record (real_ms, cpu_ms, ...)."""
    done = subprocess.run([*prefix, go_program(binary), *GO_ROWS[row]], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{go_program(binary)} failed ({done.returncode}):\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


class neighbour:
    """The busy process: asked, it says how many units of work it has done."""

    def __init__(self, path):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        time.sleep(0.5)  # its threads are running

    def units(self):
        self.process.stdin.write("\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def measure(binary, row, prefix, busy):
    """One run of row in a fresh process: its time and CPU in ms, and the
    neighbour's rate of work (units per second) while the process ran."""
    before, t0 = (busy.units(), time.monotonic()) if busy else (0, 0)
    if row in GO_ROWS:
        r = go_run(binary, row, prefix)
        time_ms, cpu_ms = r["real_ms"], r["cpu_ms"]
    else:
        run = runs(binary, [row + "/"], 1, prefix, ["--benchmark_min_time=0.001"])[row + "/"]
        if not run:
            raise SystemExit(f"{binary}: {row} did not run")
        r = run[0]
        time_ms, cpu_ms = r["real_time"] * SCALE_MS[r["time_unit"]], r.get("cpu_ms")
    rate = (busy.units() - before) / (time.monotonic() - t0) if busy else None
    return {"time": time_ms, "cpu": cpu_ms, "work": rate}


def ratio(ours, theirs, key, measure):
    if ours[key] is None or theirs[key] is None or not ours[key] or not theirs[key]:
        return None
    return theirs[key] / ours[key] if key == "time" and measure == "throughput" else ours[key] / theirs[key]


def beyond(values, bound):
    """How many rounds broke the bound ("<= x" or ">= x")."""
    if not bound:
        return "-"
    op, limit = bound.split()
    return str(sum(v > float(limit) if op == "<=" else v < float(limit) for v in values))


def spread(values):
    if not values:
        return "-", "-"
    return f"{statistics.median(values):.2f}", f"{min(values):.2f}..{max(values):.2f}"


def median_of(values):
    found = [v for v in values if v is not None]
    return f"{statistics.median(found):.1f}" if found else "-"


def table(rounds, lines, with_neighbour):
    head = ["what", "time ratio (median)", "range", "bound", "rounds beyond", "CPU ratio (median)", "range", "bound",
            "rounds beyond"]
    if with_neighbour:
        head += ["neighbour's work (median)", "range", "rounds below 0.95"]
    head += ["waitqueue ms", "peer ms", "waitqueue CPU ms", "peer CPU ms"]
    out = ["| " + " | ".join(head) + " |", "|---|" + "---:|" * (len(head) - 1)]
    for what, ours, theirs, measure, bounds in lines:
        pairs = [(r[ours], r[theirs]) for r in rounds if ours in r and theirs in r]
        if not pairs:
            continue
        times = [v for v in (ratio(a, b, "time", measure) for a, b in pairs) if v is not None]
        cpus = [v for v in (ratio(a, b, "cpu", measure) for a, b in pairs) if v is not None]
        time_bound = NEIGHBOUR_BOUNDS["time"] if with_neighbour else bounds.get("time", "")
        cpu_bound = "" if with_neighbour else bounds.get("cpu", "")
        label = what + (" (throughput)" if measure == "throughput" else "")
        cells = [label, *spread(times), time_bound, beyond(times, time_bound), *spread(cpus), cpu_bound,
                 beyond(cpus, cpu_bound)]
        if with_neighbour:
            works = [v for v in (ratio(a, b, "work", measure) for a, b in pairs) if v is not None]
            cells += [*spread(works), beyond(works, NEIGHBOUR_BOUNDS["work"])]
        cells += [median_of([a["time"] for a, _ in pairs]), median_of([b["time"] for _, b in pairs]),
                  median_of([a["cpu"] for a, _ in pairs]), median_of([b["cpu"] for _, b in pairs])]
        out.append("| " + " | ".join(cells) + " |")
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--cores", help="run each process under taskset -c CORES, e.g. 0,1")
    parser.add_argument("--neighbour", metavar="PATH", help="mtqueue_neighbour, run beside the whole series")
    parser.add_argument("--only", help="the targets whose description matches this regular expression")
    parser.add_argument("--write", choices=[part for part, _ in SERIES],
                        help="write the output into this part of docs/notebook/waiting.md")
    parser.add_argument("binaries", nargs="+", metavar="NAME=PATH")
    args = parser.parse_args()
    binaries = dict(b.split("=", 1) for b in args.binaries)
    waiting = os.path.join(NOTEBOOK, "waiting.md")
    if args.write:  # before the series, not after it: a missing marker should not cost a series
        check_markers(waiting, args.write, "bench/series.py")
    prefix = ["taskset", "-c", args.cores] if args.cores else []
    have = {name: listed(binary) for name, binary in binaries.items()}
    jobs = sorted({(name, row) for name in binaries for _, ours, theirs, _, _ in lines_of(args.only)
                   for row in (ours, theirs) if row in have[name]})
    started, load = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.getloadavg()
    commit = git("describe", "--always", "--dirty")
    busy = neighbour(args.neighbour) if args.neighbour else None
    series = {name: [] for name in binaries}
    try:
        for _ in range(args.rounds):
            random.shuffle(jobs)
            results = {name: {} for name in binaries}
            for name, row in jobs:
                results[name][row] = measure(binaries[name], row, prefix, busy)
            for name in binaries:
                series[name].append(results[name])
    finally:
        if busy:
            busy.close()
    shape = f"taskset -c {args.cores}" if args.cores else f"all {os.cpu_count()} cores"
    lines = [f"{args.rounds} rounds of `bench/series.py`, started {started}, {shape}"
             f"{', beside the busy neighbour' if busy else ''}, on commit {commit}; "
             f"load average at the start {load[0]:.2f}, at the end {os.getloadavg()[0]:.2f}."]
    for name, rounds in series.items():
        lines += ["", f"{name} (`{os.path.relpath(binaries[name], ROOT)}`):", ""]
        lines += table(rounds, lines_of(args.only), busy is not None)
    if args.write:
        write_between(waiting, args.write, lines, "bench/series.py")
    else:
        print("\n".join(lines))

if __name__ == "__main__":
    main()
