#!/usr/bin/env python3
"""Tables of the waiting families (pool, pipeline, stream, waiting) from one run
of mtqueue_bench with repetitions, and waitqueue's ratios to its peers, each
taken between medians of the same run.

    mtqueue_bench --benchmark_filter='^(pool|pipeline|pipeline_batch64|stream|waiting)/' \\
        --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \\
        --benchmark_out=run.json --benchmark_out_format=json
    bench/pipelines.py run.json
"""

import json
import statistics
import sys
from collections import defaultdict

CV = "std_queue_mutex_condvar"
TWO_CV = "std_queue_mutex_two_condvars"
OURS = "waitqueue"

# (what, numerator, denominator, measure, bound): a ratio of medians, and the
# bound it must keep ("<= x" for times, ">= x" for throughputs).
TARGETS = [
    ("pipeline unbounded, time", "pipeline/1-3-1/unbounded/" + OURS, "pipeline/1-3-1/unbounded/" + CV, "time", "<= 1.0"),
    ("pipeline unbounded, CPU", "pipeline/1-3-1/unbounded/" + OURS, "pipeline/1-3-1/unbounded/" + CV, "cpu", "<= 1.0"),
    ("pipeline bounded 1024, time", "pipeline/1-3-1/bounded1024/" + OURS, "pipeline/1-3-1/bounded1024/" + TWO_CV, "time", "<= 1.0"),
    ("pipeline bounded 1024, CPU", "pipeline/1-3-1/bounded1024/" + OURS, "pipeline/1-3-1/bounded1024/" + TWO_CV, "cpu", ""),
    ("waitDeQ(out,64) vs single, unbounded", "pipeline_batch64/1-3-1/unbounded/" + OURS, "pipeline/1-3-1/unbounded/" + OURS, "time", "<= 0.7"),
    ("waitDeQ(out,64) vs single, bounded", "pipeline_batch64/1-3-1/bounded1024/" + OURS, "pipeline/1-3-1/bounded1024/" + OURS, "time", "<= 0.7"),
    ("job pool unbounded, time", "pool/1-4/unbounded/" + OURS, "pool/1-4/unbounded/" + CV, "time", "<= 0.6"),
    ("job pool bounded 1024, time", "pool/1-4/bounded1024/" + OURS, "pool/1-4/bounded1024/" + TWO_CV, "time", "<= 0.6"),
    ("1p1c streaming (int), throughput", "waiting/one_to_one/" + OURS, "waiting/one_to_one/" + CV, "throughput", ">= 0.8"),
    ("ping-pong, round trip", "waiting/ping_pong/" + OURS, "waiting/ping_pong/" + CV, "time", "<= 0.5"),
    ("stream 1-1 records unbounded, throughput", "stream/1-1/unbounded/" + OURS, "stream/1-1/unbounded/" + CV, "throughput", ">= 0.8"),
    ("stream 1-1 records bounded, throughput", "stream/1-1/bounded1024/" + OURS, "stream/1-1/bounded1024/" + TWO_CV, "throughput", ">= 0.8"),
]


def runs(path):
    """name -> list of (time ms, cpu ms or None, peak or None), one per repetition."""
    with open(path) as f:
        data = json.load(f)
    out = defaultdict(list)
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = b["run_name"].removesuffix("/manual_time")
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        out[name].append((b["real_time"] * scale, b.get("cpu_ms"), b.get("peak_len")))
    return out


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def summary(reps):
    times = [r[0] for r in reps]
    return {
        "time": median(times),
        "min": min(times),
        "max": max(times),
        "cpu": median([r[1] for r in reps]),
        "peak": max((r[2] for r in reps if r[2] is not None), default=None),
        "n": len(reps),
    }


def fmt(v, digits=1):
    return "-" if v is None else f"{v:.{digits}f}"


def main():
    table = {name: summary(reps) for name, reps in runs(sys.argv[1]).items()}
    print("| benchmark | n | median ms | min-max ms | CPU ms (median) | CPU/wall | peak length |")
    print("|---|---|---|---|---|---|---|")
    for name in sorted(table):
        s = table[name]
        load = s["cpu"] / s["time"] if s["cpu"] is not None else None
        peak = "-" if s["peak"] is None else f"{s['peak']:.0f}"
        print(f"| {name} | {s['n']} | {fmt(s['time'])} | {fmt(s['min'])}-{fmt(s['max'])} | "
              f"{fmt(s['cpu'])} | {fmt(load, 2)} | {peak} |")

    print("\n| target | ratio | bound | ours | theirs |")
    print("|---|---|---|---|---|")
    for what, ours, theirs, measure, bound in TARGETS:
        if ours not in table or theirs not in table:
            continue
        key = "cpu" if measure == "cpu" else "time"
        a, b = table[ours][key], table[theirs][key]
        if a is None or b is None:
            continue
        ratio = b / a if measure == "throughput" else a / b
        print(f"| {what} | {ratio:.2f} | {bound} | {fmt(a)} | {fmt(b)} |")

    print("\n| family | peer | waitqueue's time / peer's | waitqueue's CPU / peer's | peer's time / cv queue's |")
    print("|---|---|---|---|---|")
    for name in sorted(table):
        family, peer = name.rsplit("/", 1)
        ours = table.get(family + "/" + OURS)
        if peer == OURS or ours is None:
            continue
        s = table[name]
        cpu = ours["cpu"] / s["cpu"] if s["cpu"] and ours["cpu"] else None
        cv = table.get(family + "/" + (CV if "unbounded" in family else TWO_CV))
        if family.startswith("waiting/"):
            cv = table.get(family + "/" + CV)
        vs_cv = s["time"] / cv["time"] if cv else None
        print(f"| {family} | {peer} | {ours['time'] / s['time']:.2f} | {fmt(cpu, 2)} | {fmt(vs_cv, 2)} |")


if __name__ == "__main__":
    main()
