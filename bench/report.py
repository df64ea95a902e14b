#!/usr/bin/env python3
"""Runs mtqueue_bench with repetitions and writes docs/benchmarks.md and its plots.

Every figure comes from one run of the benchmark program: medians of the repetitions,
and ratios between medians of that same run. Needs python3 (standard library only) and
gnuplot for the plots (docs/benchmarks.png, docs/bench-batches.png, docs/bench-waiting.png,
docs/bench-latency.png).

    bench/report.py [--bench build/release/bench/mtqueue_bench] [--repetitions 5]
"""
import argparse
import datetime
import json
import os
import platform
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = [  # benchmark name, label
    ("mtqueue", "mtqueue"),
    ("std_queue_mutex", "std::queue + std::mutex"),
    ("std_list_mutex", "std::list + std::mutex"),
    ("tbb_concurrent_queue", "tbb::concurrent_queue"),
    ("moodycamel", "moodycamel::ConcurrentQueue"),
    ("boost_lockfree", "boost::lockfree::queue"),
]
WAITING = [
    ("waitqueue", "waitqueue"),
    ("std_queue_mutex_condvar", "std::queue + mutex + condition_variable"),
    ("moodycamel_blocking", "moodycamel::BlockingConcurrentQueue"),
]
LATENCY = [p for p in PEERS if p[0] in ("mtqueue", "std_queue_mutex", "std_list_mutex")]
LOCKS = [
    ("default_mutex", "default POSIX mutex"),
    ("adaptive_mutex", "adaptive mutex (PTHREAD_MUTEX_ADAPTIVE_NP)"),
    ("spin30_then_block", "30 trylock+pause, then block"),
    ("futex_spin100", "own: futex word, 100 pauses of spin"),
]
UNLOCKED = "floor_unlocked_pool"
RUNS = [  # benchmark name, table label, plot label
    ("runA_fill", "A: 500000 enQ, pool of 5", "run A"),
    ("runB_drain", "B: 500000 deQ", "run B"),
    ("runC_refill", "C: 500000 enQ, warm pool", "run C"),
    ("pairs", "steady enQ+deQ pairs", "pairs"),
]
BATCHES = (8, 32, 128)
PAIRS = (1, 2, 4)
RUN_ITEMS = 500000
SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def run_bench(bench, repetitions):
    out = subprocess.run([bench, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
                          "--benchmark_report_aggregates_only=true",
                          # Repetitions of all benchmarks in random order, so that a slow
                          # spell of the machine spreads over all of them instead of one.
                          "--benchmark_enable_random_interleaving=true"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def medians(report):
    """run name (without the manual_time and iterations suffixes) -> the median's entry."""
    found = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") == "median" and not b.get("error_occurred"):
            name = b["run_name"].replace("/manual_time", "").replace("/iterations:1", "")
            found[name] = b
    return found


def ns_of(b):
    return None if b is None else b["real_time"] * SCALE[b["time_unit"]]


def ns_per_op(m, run, peer, prefix=""):
    b = m.get(f"{prefix}{run}/{peer}")
    if b is None:
        return None
    return ns_of(b) / 2 if run == "pairs" else ns_of(b) / RUN_ITEMS


def rate(m, name):
    """Million items per second, or None."""
    r = m.get(name, {}).get("items_per_second")
    return None if r is None else r / 1e6


def fmt(x, digits=1):
    return "—" if x is None else f"{x:.{digits}f}"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def table(header, rows, align_first_left=True):
    lines = ["| " + " | ".join(header) + " |", "|" + ("---|" if align_first_left else "---:|")
             + "---:|" * (len(header) - 1)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{cpu}, {os.cpu_count()} cores"


def compiler():
    cache = os.path.join(ROOT, "build", "release", "CMakeCache.txt")
    try:
        with open(cache) as f:
            path = next(line.split("=", 1)[1].strip() for line in f if line.startswith("CMAKE_CXX_COMPILER:"))
        return subprocess.run([path, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, StopIteration, IndexError):
        return "unknown compiler"


def headline_section(m):
    """The figures the README shows: one row per question, mtqueue beside its two locked peers."""
    top = max(q for q in PAIRS if f"steady/mtqueue/P:{q}" in m)
    cols = ["mtqueue", "std_queue_mutex", "std_list_mutex"]

    def lat(p, op, pairs):
        return m.get(f"latency/{p}/P:{pairs}", {}).get(f"{op}_p999_ns")

    rows = [[label] + [fmt(ns_per_op(m, run, p)) for p in cols] for run, label, _ in RUNS if run != "runA_fill"]
    rows.append(["1 producer + 1 consumer, steady (M items/s)"] + [fmt(rate(m, f"steady/{p}/P:1"), 2) for p in cols])
    rows.append([f"{top} producers + {top} consumers, steady (M items/s)"]
                + [fmt(rate(m, f"steady/{p}/P:{top}"), 2) for p in cols])
    rows.append([f"{top} + {top}, batches of 32 (M items/s)"] + [fmt(rate(m, f"batch32/{p}/P:{top}"), 2) for p in cols])
    rows.append([f"enQ p99.9 latency, {top} + {top} (ns)"] + [fmt(lat(p, "enQ", top), 0) for p in cols])
    rows.append(["resident memory after run A (bytes/element)"]
                + [fmt(m.get(f"memory/{p}", {}).get("bytes_per_item")) for p in cols])
    wq, cv = "waiting/one_to_one/waitqueue", "waiting/one_to_one/std_queue_mutex_condvar"
    pp, cvp = m.get("waiting/ping_pong/waitqueue", {}), m.get("waiting/ping_pong/std_queue_mutex_condvar", {})
    rows.append(["waiting consumer, 1 + 1 (M items/s): waitqueue against condition variable",
                 fmt(rate(m, wq), 2), fmt(rate(m, cv), 2), ""])
    rows.append(["ping-pong round trip (µs): waitqueue against condition variable",
                 fmt(pp.get("round_trip_ns", 0) / 1000 if pp else None, 2),
                 fmt(cvp.get("round_trip_ns", 0) / 1000 if cvp else None, 2), ""])
    lines = ["## Headline", ""]
    lines += table(["", "mtqueue", "std::queue + std::mutex", "std::list + std::mutex"], rows)
    lines += ["", f"Run B and C against a bare default-mutex lock-and-release pair ({fmt(ns_of(m['floor/lock_pair']))} ns): "
              f"{fmt(ratio(ns_per_op(m, 'runB_drain', 'mtqueue'), ns_of(m['floor/lock_pair'])), 2)}× and "
              f"{fmt(ratio(ns_per_op(m, 'runC_refill', 'mtqueue'), ns_of(m['floor/lock_pair'])), 2)}×.", ""]
    return lines


def single_thread_section(m, peers):
    lock_pair = ns_of(m["floor/lock_pair"])
    rows = []
    for run, label, _ in RUNS:
        rows.append([label] + [fmt(ns_per_op(m, run, p)) for p, _ in peers]
                    + [fmt(ns_per_op(m, run, UNLOCKED)), fmt(lock_pair)])
    lines = ["## Per operation, one thread (ns)", ""]
    lines += table(["work"] + [label for _, label in peers] + ["pooled list, no lock", "lock+release pair"], rows)
    rows = []
    for run, label, _ in RUNS:
        ours = ns_per_op(m, run, "mtqueue")
        rows.append([label, fmt(ratio(ours, lock_pair), 2), fmt(ratio(ours, ns_per_op(m, run, UNLOCKED)), 2)]
                    + [fmt(ratio(ours, ns_per_op(m, run, p)), 2) for p, _ in peers if p != "mtqueue"])
    lines += ["", "## mtqueue against its floors and its peers (ratio of times; below 1 means mtqueue is faster)", ""]
    lines += table(["work", "vs lock+release pair", "vs pooled list, no lock"]
                   + [f"vs {label}" for p, label in peers if p != "mtqueue"], rows)
    allocs = [(label, m.get(f"{run}/mtqueue", {}).get("allocs_per_op"))
              for run, label, _ in RUNS if run in ("runB_drain", "runC_refill")]
    lines += ["", "Allocator calls per operation in mtqueue's runs B and C, counted by the benchmark: "
              + ", ".join(f"{label}: {fmt(a, 3)}" for label, a in allocs) + "."]
    return lines


def threaded_section(m, peers):
    lines = ["", "## P producers with P consumers, single values (million items per second, higher is better)", "",
             "Cold: a new queue for each run, so its pool (or buffer) grows during the run. Steady: the queue has "
             "held every value of a run once before, so its pool holds the run's peak and no `enQ` allocates a "
             "node. Producers `enQ` (push), consumers `tryDeQ` (try_pop) and yield when they find nothing.", ""]
    rows = []
    for family in ("contended", "steady"):
        for pairs in PAIRS:
            r = {p: rate(m, f"{family}/{p}/P:{pairs}") for p, _ in peers}
            if r.get("mtqueue") is None:
                continue
            rows.append([f"{'cold' if family == 'contended' else 'steady'}, P={pairs}"]
                        + [fmt(r[p], 2) for p, _ in peers]
                        + [fmt(ratio(r["mtqueue"], r.get("std_queue_mutex")), 2),
                           fmt(ratio(r["mtqueue"], r.get("std_list_mutex")), 2)])
    lines += table(["start, P"] + [label for _, label in peers]
                   + ["mtqueue ÷ std::queue + std::mutex", "mtqueue ÷ std::list + std::mutex"], rows)
    return lines


def batch_section(m):
    names = [("mtqueue", "mtqueue (range enQ, bulk deQ)"), ("std_queue_mutex", "std::queue + std::mutex, one hold"),
             ("std_list_mutex", "std::list + std::mutex, one hold"),
             ("moodycamel", "moodycamel enqueue_bulk / try_dequeue_bulk")]
    names = [(p, label) for p, label in names if any(f"batch{b}/{p}/P:1" in m for b in BATCHES)]
    lines = ["", "## Batches, steady state (million items per second)", "",
             "Each producer appends its values in batches of the given size, each consumer takes up to that many "
             "at once. The last columns compare mtqueue's batches with `std::queue` + `std::mutex` moving the same "
             "values one at a time (steady state) and in the same batches.", ""]
    rows = []
    for pairs in PAIRS:
        single = rate(m, f"steady/std_queue_mutex/P:{pairs}")
        for batch in BATCHES:
            r = {p: rate(m, f"batch{batch}/{p}/P:{pairs}") for p, _ in names}
            if r.get("mtqueue") is None:
                continue
            rows.append([f"P={pairs}, batch {batch}"] + [fmt(r[p], 2) for p, _ in names]
                        + [fmt(ratio(r["mtqueue"], single), 2), fmt(ratio(r["mtqueue"], r.get("std_queue_mutex")), 2)])
    lines += table(["P, batch"] + [label for _, label in names]
                   + ["mtqueue ÷ std::queue single values", "mtqueue ÷ std::queue same batches"], rows)
    return lines, names


def waiting_section(m):
    peers = [(p, label) for p, label in WAITING if f"waiting/one_to_one/{p}" in m]
    lines = ["", "## Waiting consumers", "",
             "One producer and one consumer that waits for each value (`waitDeQ`, `wait`, `wait_dequeue`); and a "
             "ping-pong, one thread sending a value through one queue and waiting for it to come back through "
             "another.", ""]
    base = "std_queue_mutex_condvar"
    rows = []
    for p, label in peers:
        one = rate(m, f"waiting/one_to_one/{p}")
        rtt = m.get(f"waiting/ping_pong/{p}", {}).get("round_trip_ns")
        rows.append([label, fmt(one, 2), fmt(ratio(one, rate(m, f"waiting/one_to_one/{base}")), 2),
                     fmt(None if rtt is None else rtt / 1000, 2),
                     fmt(ratio(rtt, m.get(f"waiting/ping_pong/{base}", {}).get("round_trip_ns")), 2)])
    lines += table(["queue", "1 producer + 1 waiting consumer (M items/s)", "÷ condition-variable queue",
                    "ping-pong round trip (µs)", "÷ condition-variable queue"], rows)
    return lines, peers


def latency_section(m):
    lines = ["", "## Latency of a single call, steady state (ns)", "",
             "Every `enQ` and every successful `tryDeQ` timed alone with `steady_clock` (whose own reading, "
             "about 20 ns here, is included in each figure) into a logarithmic histogram (8 buckets to each "
             "power of two, so a figure is exact to within an eighth); producers run flat out.", ""]
    rows = []
    for pairs in (1, 4):
        for p, label in LATENCY:
            b = m.get(f"latency/{p}/P:{pairs}")
            if b is None:
                continue
            rows.append([f"P={pairs}", label] + [fmt(b.get(f"{op}_{q}_ns"), 0)
                                                 for op in ("enQ", "tryDeQ") for q in ("p50", "p99", "p999", "max")])
    lines += table(["P", "queue"] + [f"{op} {q}" for op in ("enQ", "tryDeQ") for q in ("p50", "p99", "p99.9", "max")],
                   rows)
    return lines


def lock_section(m):
    names = [(p, label) for p, label in LOCKS if f"lock/{p}/pair" in m]
    if not names:
        return []
    lines = ["", "## Candidates for the queue's lock on Linux", "",
             "The same queue code with each lock; see [tuning.md](tuning.md) for the choice. Times in ns per "
             "operation (one thread), rates in million items per second (steady state); the last two columns "
             "compare each with `std::queue` + `std::mutex` and `std::list` + `std::mutex` in the same run.", ""]
    pairs = [q for q in PAIRS if f"lock/steady/{names[0][0]}/P:{q}" in m]
    top = max(pairs)
    rows = []
    for p, label in names:
        steady = {q: rate(m, f"lock/steady/{p}/P:{q}") for q in pairs}
        rows.append([label, fmt(ns_of(m.get(f"lock/{p}/pair"))), fmt(ns_per_op(m, "runB_drain", p, "lock/")),
                     fmt(ns_per_op(m, "runC_refill", p, "lock/")), fmt(ns_per_op(m, "pairs", p, "lock/"))]
                    + [fmt(steady[q], 2) for q in pairs]
                    + [fmt(rate(m, f"lock/batch32/{p}/P:{top}"), 2),
                       fmt(ratio(steady[1], rate(m, "steady/std_queue_mutex/P:1")), 2),
                       fmt(ratio(steady[top], rate(m, f"steady/std_list_mutex/P:{top}")), 2)])
    lines += table(["lock", "lock+release pair", "run B", "run C", "pairs"] + [f"steady P={q}" for q in pairs]
                   + [f"batch 32, P={top}", "P=1 ÷ std::queue", f"P={top} ÷ std::list"], rows)
    return lines


def write_markdown(m, path, repetitions):
    peers = [(p, label) for p, label in PEERS if f"pairs/{p}" in m]
    lines = [
        "# Benchmarks",
        "",
        f"Machine: {machine()}; compiler: {compiler()}; "
        f"{datetime.date.today().isoformat()}; Release build. Medians of {repetitions} repetitions, "
        "interleaved at random, all from one run of `bench/report.py`; every ratio compares medians of that run. "
        "The machine is shared and noisy: read differences under about 15% as ties.",
        "",
    ]
    lines += headline_section(m)
    lines += single_thread_section(m, peers)
    lines += threaded_section(m, peers)
    batch_lines, batch_peers = batch_section(m)
    lines += batch_lines
    waiting_lines, waiting_peers = waiting_section(m)
    lines += waiting_lines
    lines += latency_section(m)
    lines += lock_section(m)
    lines += ["", "## Resident memory after run A (bytes per element held)", ""]
    lines += table([label for _, label in peers],
                   [[fmt(m.get(f"memory/{p}", {}).get("bytes_per_item")) for p, _ in peers]], False)
    lines += ["", "![ns per operation and threaded throughput](benchmarks.png)", "",
              "![batches](bench-batches.png)", "", "![waiting consumers](bench-waiting.png)", "",
              "![latency percentiles](bench-latency.png)", "",
              "What was tried on the threaded figures, and what each gave: [tuning.md](tuning.md).", ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))
    return peers, batch_peers, waiting_peers


def gnuplot(png, data_blocks, panels, size="1400,620"):
    """data_blocks: lists of text lines, one data block each; panels: (title, ylabel, block, columns, extra)."""
    data = png + ".dat"
    with open(data, "w") as f:
        f.write("\n\n\n".join("\n".join(block) for block in data_blocks) + "\n")
    script = [f'set terminal pngcairo size {size} font ",10" noenhanced', f'set output "{png}"',
              f"set multiplot layout 1,{len(panels)}", "set style data histograms",
              "set style histogram clustered gap 1", "set style fill solid 0.85 border -1",
              'set key outside bottom center horizontal maxrows 3 font ",9"', "set grid ytics",
              'set xtics font ",9"']
    for title, ylabel, block, columns, extra in panels:
        script += [f'set title "{title}"', f'set ylabel "{ylabel}"', extra or "set yrange [0:*]; unset logscale y",
                   f'plot for [i=2:{columns + 1}] "{data}" index {block} using i:xtic(1) title columnheader(i)']
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)
    os.remove(data)


def column_block(header, rows):
    return ["x " + " ".join(f'"{h}"' for h in header)] + [
        f'"{label}" ' + " ".join("NaN" if v is None else f"{v:.4g}" for v in values) for label, values in rows]


def write_plots(m, peers, batch_peers, waiting_peers, docs):
    labels = [label for _, label in peers]
    single = column_block(labels, [(plot, [ns_per_op(m, run, p) for p, _ in peers]) for run, _, plot in RUNS])
    threaded = column_block(labels, [(f"{'cold' if fam == 'contended' else 'steady'} P={q}",
                                      [rate(m, f"{fam}/{p}/P:{q}") for p, _ in peers])
                                     for fam in ("contended", "steady") for q in PAIRS
                                     if f"{fam}/mtqueue/P:{q}" in m])
    gnuplot(os.path.join(docs, "benchmarks.png"), [single, threaded],
            [("One thread: ns per operation (lower is better)", "ns", 0, len(peers), None),
             ("P producers + P consumers: million items/s (higher is better)", "M items/s", 1, len(peers), None)])

    top = max(q for q in PAIRS if f"steady/mtqueue/P:{q}" in m)
    batch_rows = [(f"single, P={top}", [rate(m, f"steady/{p}/P:{top}") for p, _ in batch_peers])]
    batch_rows += [(f"batch {b}, P={top}", [rate(m, f"batch{b}/{p}/P:{top}") for p, _ in batch_peers])
                   for b in BATCHES]
    gnuplot(os.path.join(docs, "bench-batches.png"), [column_block([label for _, label in batch_peers], batch_rows)],
            [(f"{top} producers + {top} consumers by batch size: million items/s (log scale)", "M items/s", 0,
              len(batch_peers), "set logscale y; set yrange [*:*]")], size="900,620")

    wl = [label for _, label in waiting_peers]
    gnuplot(os.path.join(docs, "bench-waiting.png"),
            [column_block(wl, [("1 producer + 1 waiting consumer",
                                [rate(m, f"waiting/one_to_one/{p}") for p, _ in waiting_peers])]),
             column_block(wl, [("ping-pong round trip", [None if m.get(f"waiting/ping_pong/{p}") is None else
                                                          m[f"waiting/ping_pong/{p}"]["round_trip_ns"] / 1000
                                                          for p, _ in waiting_peers])])],
            [("Million items/s (higher is better)", "M items/s", 0, len(wl), None),
             ("Round trip in µs (lower is better)", "µs", 1, len(wl), None)], size="1200,560")

    ll = [label for _, label in LATENCY]
    blocks, panels = [], []
    for op in ("enQ", "tryDeQ"):
        rows = [(f"{q} P={pairs}", [m.get(f"latency/{p}/P:{pairs}", {}).get(f"{op}_{key}_ns") for p, _ in LATENCY])
                for pairs in (1, 4) for q, key in (("p50", "p50"), ("p99", "p99"), ("p99.9", "p999"))
                if f"latency/mtqueue/P:{pairs}" in m]
        blocks.append(column_block(ll, rows))
        panels.append((f"{op} latency percentiles, ns (log scale, lower is better)", "ns", len(blocks) - 1, len(ll),
                       "set logscale y; set yrange [*:*]"))
    gnuplot(os.path.join(docs, "bench-latency.png"), blocks, panels)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "mtqueue_bench"))
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--json", help="read this saved JSON report instead of running the benchmark")
    args = parser.parse_args()
    if args.json:
        with open(args.json) as f:
            report = json.load(f)
    else:
        report = run_bench(args.bench, args.repetitions)
    m = medians(report)
    repetitions = next((b["repetitions"] for b in report["benchmarks"] if "repetitions" in b), args.repetitions)
    docs = os.path.join(ROOT, "docs")
    os.makedirs(docs, exist_ok=True)
    peers, batch_peers, waiting_peers = write_markdown(m, os.path.join(docs, "benchmarks.md"), repetitions)
    write_plots(m, peers, batch_peers, waiting_peers, docs)
    print("wrote docs/benchmarks.md and its plots", file=sys.stderr)


if __name__ == "__main__":
    main()
