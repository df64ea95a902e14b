#!/usr/bin/env python3
"""Runs mtqueue_bench with repetitions and writes docs/benchmarks.md and its plots.

One report run starts the benchmark program three times: with --thread-free, a process that
never starts a thread (as the program's is), for the single-thread families; as a process that
has started threads, for everything; and on two cores (taskset -c 0,1) with more threads than
cores, for the threaded steady state and the latency. Every figure is a median of the
repetitions, interleaved at random within each process, and every ratio compares medians of
the same process. Needs python3 (standard library only), taskset, and gnuplot for the plots
(docs/benchmarks.png, docs/bench-batches.png, docs/bench-waiting.png, docs/bench-latency.png).
The benchmark's JSON output is kept under build/report/.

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
    ("waitqueue_adaptive_mutex", "waitqueue with the adaptive mutex"),
    ("std_queue_mutex_condvar", "std::queue + mutex + condition_variable"),
    ("moodycamel_blocking", "moodycamel::BlockingConcurrentQueue"),
]
LATENCY = [p for p in PEERS if p[0] in ("mtqueue", "std_queue_mutex", "std_list_mutex")]
LATENCY_LOCKS = [("lock_default_mutex", "mtqueue, default mutex"), ("lock_adaptive_mutex", "mtqueue, adaptive mutex")]
LOCKS = [
    ("default_mutex", "default POSIX mutex"),
    ("adaptive_mutex", "adaptive mutex (PTHREAD_MUTEX_ADAPTIVE_NP)"),
    ("futex_spin100", "futex word, 100 single pauses"),
    ("oslock", "oslock: futex word, backoff spin"),
]
FREE, THREADED = "thread-free process", "process with threads"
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


def run_bench(command, repetitions, out, process):
    """Runs one benchmark process into the JSON file out; refuses a report from the wrong kind of process."""
    subprocess.run(command + [f"--benchmark_out={out}", "--benchmark_out_format=json",
                              f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true",
                              # Repetitions of all benchmarks in random order, so that a slow
                              # spell of the machine spreads over all of them instead of one.
                              "--benchmark_enable_random_interleaving=true"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        report = json.load(f)
    check_process(report, process)
    return report


def check_process(report, process):
    kind = report["context"].get("process")
    failed = [b["name"] for b in report["benchmarks"] if b.get("error_occurred")]
    if kind != process or failed:
        sys.exit(f"report.py: wanted a {process} process, got {kind}; refused rows: {failed[:5]}")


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


def headline_section(mf, mt, m2):
    """The figures the README shows: one row per question, mtqueue beside its two locked peers."""
    m = mt
    top = max(q for q in PAIRS if f"steady/mtqueue/P:{q}" in m)
    cols = ["mtqueue", "std_queue_mutex", "std_list_mutex"]

    def lat(p, op, pairs):
        return m.get(f"latency/{p}/P:{pairs}", {}).get(f"{op}_p999_ns")

    rows = [[f"{label}, {kind}"] + [fmt(ns_per_op(mm, run, p)) for p in cols]
            for run, label, _ in RUNS if run in ("runB_drain", "runC_refill") for kind, mm in ((FREE, mf), (THREADED, mt))]
    rows.append([f"{RUNS[3][1]}, {THREADED}"] + [fmt(ns_per_op(mt, "pairs", p)) for p in cols])
    rows.append(["1 producer + 1 consumer, steady (M items/s)"] + [fmt(rate(m, f"steady/{p}/P:1"), 2) for p in cols])
    rows.append([f"{top} producers + {top} consumers, steady (M items/s)"]
                + [fmt(rate(m, f"steady/{p}/P:{top}"), 2) for p in cols])
    for q in (1, 4):
        rows.append([f"{q} + {q} on two cores, steady (M items/s)"] + [fmt(rate(m2, f"steady/{p}/P:{q}"), 2) for p in cols])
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
    lines = ["## Headline", "", "Times in ns per operation.", ""]
    lines += table(["", "mtqueue", "std::queue + std::mutex", "std::list + std::mutex"], rows)
    lines += [""]
    for kind, mm in ((FREE, mf), (THREADED, mt)):
        pair = ns_of(mm["floor/lock_pair"])
        lines += [f"Run B and C against a bare default-mutex lock-and-release pair in the {kind} ({fmt(pair)} ns): "
                  f"{fmt(ratio(ns_per_op(mm, 'runB_drain', 'mtqueue'), pair), 2)}× and "
                  f"{fmt(ratio(ns_per_op(mm, 'runC_refill', 'mtqueue'), pair), 2)}×.", ""]
    return lines


def single_thread_rows(mf, mt):
    """(process, run, label, medians): every run in the thread-free process, B, C and pairs in the threaded one."""
    return ([(FREE, run, label, mf) for run, label, _ in RUNS]
            + [(THREADED, run, label, mt) for run, label, _ in RUNS if run != "runA_fill"])


def single_thread_section(mf, mt, peers):
    rows = []
    for kind, run, label, m in single_thread_rows(mf, mt):
        rows.append([label, kind] + [fmt(ns_per_op(m, run, p)) for p, _ in peers]
                    + [fmt(ns_per_op(m, run, UNLOCKED)), fmt(ns_of(m["floor/lock_pair"]))])
    lines = ["## Per operation, one thread (ns)", "",
             "The program's process never starts a second thread, and glibc's locks take a cheaper path in "
             "such a process; so the single-thread work is measured in a process started for it alone that "
             "starts none (thread-free), and again in the process that runs the threaded families.", ""]
    lines += table(["work", "process"] + [label for _, label in peers] + ["pooled list, no lock", "lock+release pair"],
                   rows)
    rows = []
    for kind, run, label, m in single_thread_rows(mf, mt):
        ours = ns_per_op(m, run, "mtqueue")
        rows.append([label, kind, fmt(ratio(ours, ns_of(m["floor/lock_pair"])), 2),
                     fmt(ratio(ours, ns_per_op(m, run, UNLOCKED)), 2)]
                    + [fmt(ratio(ours, ns_per_op(m, run, p)), 2) for p, _ in peers if p != "mtqueue"])
    lines += ["", "## mtqueue against its floors and its peers (ratio of times; below 1 means mtqueue is faster)", ""]
    lines += table(["work", "process", "vs lock+release pair", "vs pooled list, no lock"]
                   + [f"vs {label}" for p, label in peers if p != "mtqueue"], rows)
    allocs = [(label, mf.get(f"{run}/mtqueue", {}).get("allocs_per_op"))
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


def latency_rows(m, pair_counts):
    rows = []
    for pairs in pair_counts:
        for p, label in LATENCY + LATENCY_LOCKS:
            b = m.get(f"latency/{p}/P:{pairs}")
            if b is None:
                continue
            rows.append([f"P={pairs}", label + (", oslock" if p == "mtqueue" else "")]
                        + [fmt(b.get(f"{op}_{q}_ns"), 0) for op in ("enQ", "tryDeQ") for q in ("p50", "p99", "p999", "max")])
    return rows


LATENCY_HEADER = ["P", "queue"] + [f"{op} {q}" for op in ("enQ", "tryDeQ") for q in ("p50", "p99", "p99.9", "max")]


def latency_section(m):
    lines = ["", "## Latency of a single call, steady state (ns)", "",
             "Every `enQ` and every successful `tryDeQ` timed alone with `steady_clock` (whose own reading, "
             "about 20 ns here, is included in each figure) into a logarithmic histogram (8 buckets to each "
             "power of two, so a figure is exact to within an eighth); producers run flat out. The last rows "
             "of each P are the same queue with the lock candidates of the section below.", ""]
    lines += table(LATENCY_HEADER, latency_rows(m, (1, 4)))
    return lines


def lock_section(mf, mt, m2):
    names = [(p, label) for p, label in LOCKS if f"lock/{p}/pair" in mt]
    if not names:
        return []
    lines = ["", "## Candidates for the queue's lock on Linux", "",
             "The same queue code with each lock; see [tuning.md](tuning.md) for the choice. One thread, in ns "
             "per operation, in both kinds of process; each ratio divides by `std::queue` + `std::mutex` doing "
             "the same work in the same process.", ""]
    rows = []
    for kind, m in ((FREE, mf), (THREADED, mt)):
        base = {run: ns_per_op(m, run, "std_queue_mutex") for run in ("runB_drain", "runC_refill", "pairs")}
        for p, label in names:
            own = {run: ns_per_op(m, run, p, "lock/") for run in base}
            rows.append([label, kind, fmt(ns_of(m.get(f"lock/{p}/pair")))] + [fmt(own[r]) for r in base]
                        + [fmt(ratio(own[r], base[r]), 2) for r in base])
        rows.append(["std::queue + std::mutex", kind, ""] + [fmt(base[r]) for r in base] + ["", "", ""])
    lines += table(["lock", "process", "lock+release pair", "run B", "run C", "pairs", "run B ÷ std::queue",
                    "run C ÷ std::queue", "pairs ÷ std::queue"], rows)
    pairs = [q for q in PAIRS if f"lock/steady/{names[0][0]}/P:{q}" in mt]
    top = max(pairs)
    lines += ["", "Steady state, in million items per second: all cores, and two cores (`taskset -c 0,1`, P = 4 "
              "there puts eight threads on two cores). Ratios divide by `std::queue` + `std::mutex` at P = 1 and "
              "by `std::list` + `std::mutex` at the highest P, in the same process.", ""]
    rows = []
    for p, label in names + [("std_queue_mutex", "std::queue + std::mutex"), ("std_list_mutex", "std::list + std::mutex")]:
        prefix = "lock/steady" if p not in ("std_queue_mutex", "std_list_mutex") else "steady"
        batch = "lock/batch32" if prefix == "lock/steady" else "batch32"
        steady = {q: rate(mt, f"{prefix}/{p}/P:{q}") for q in pairs}
        two = {q: rate(m2, f"{prefix}/{p}/P:{q}") for q in (1, 4)}
        rows.append([label] + [fmt(steady[q], 2) for q in pairs] + [fmt(rate(mt, f"{batch}/{p}/P:{top}"), 2),
                     fmt(ratio(steady[1], rate(mt, "steady/std_queue_mutex/P:1")), 2),
                     fmt(ratio(steady[top], rate(mt, f"steady/std_list_mutex/P:{top}")), 2),
                     fmt(two[1], 2), fmt(two[4], 2),
                     fmt(ratio(two[1], rate(m2, "steady/std_queue_mutex/P:1")), 2),
                     fmt(ratio(two[4], rate(m2, "steady/std_list_mutex/P:4")), 2)])
    lines += table(["lock"] + [f"P={q}" for q in pairs]
                   + [f"batch 32, P={top}", "P=1 ÷ std::queue", f"P={top} ÷ std::list", "2 cores P=1", "2 cores P=4",
                      "2 cores P=1 ÷ std::queue", "2 cores P=4 ÷ std::list"], rows)
    lines += ["", "Latency on two cores (ns), as in the latency section above:", ""]
    lines += table(LATENCY_HEADER, latency_rows(m2, (1, 4)))
    return lines


def write_markdown(mf, mt, m2, path, repetitions):
    m = mt
    peers = [(p, label) for p, label in PEERS if f"pairs/{p}" in m]
    lines = [
        "# Benchmarks",
        "",
        f"Machine: {machine()}; compiler: {compiler()}; "
        f"{datetime.date.today().isoformat()}; Release build. Medians of {repetitions} repetitions, "
        "interleaved at random within each of the three benchmark processes of one run of `bench/report.py` "
        "(thread-free, with threads, on two cores); every ratio compares medians of one process. "
        "The machine is shared and noisy: read differences under about 15% as ties.",
        "",
    ]
    lines += headline_section(mf, mt, m2)
    lines += single_thread_section(mf, mt, peers)
    lines += threaded_section(m, peers)
    batch_lines, batch_peers = batch_section(m)
    lines += batch_lines
    waiting_lines, waiting_peers = waiting_section(m)
    lines += waiting_lines
    lines += latency_section(m)
    lines += lock_section(mf, mt, m2)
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


def write_plots(mf, m, peers, batch_peers, waiting_peers, docs):
    labels = [label for _, label in peers]
    single = column_block(labels, [(plot, [ns_per_op(mf, run, p) for p, _ in peers]) for run, _, plot in RUNS])
    threaded = column_block(labels, [(f"{'cold' if fam == 'contended' else 'steady'} P={q}",
                                      [rate(m, f"{fam}/{p}/P:{q}") for p, _ in peers])
                                     for fam in ("contended", "steady") for q in PAIRS
                                     if f"{fam}/mtqueue/P:{q}" in m])
    gnuplot(os.path.join(docs, "benchmarks.png"), [single, threaded],
            [("One thread, thread-free process: ns per operation (lower is better)", "ns", 0, len(peers), None),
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

    shown = LATENCY + LATENCY_LOCKS
    ll = [label for _, label in shown]
    blocks, panels = [], []
    for op in ("enQ", "tryDeQ"):
        rows = [(f"{q} P={pairs}", [m.get(f"latency/{p}/P:{pairs}", {}).get(f"{op}_{key}_ns") for p, _ in shown])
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
    parser.add_argument("--json", help="read the three saved JSON reports in this directory instead of running")
    args = parser.parse_args()
    out = args.json or os.path.join(ROOT, "build", "report")
    os.makedirs(out, exist_ok=True)
    two_cores = ["--oversubscribe", "--benchmark_filter=^(steady|lock/steady|latency)/"]
    processes = [  # file, process kind, command
        ("thread-free.json", "thread-free", [args.bench, "--thread-free"]),
        ("threads.json", "threads started", [args.bench]),
        ("two-cores.json", "threads started", ["taskset", "-c", "0,1", args.bench] + two_cores),
    ]
    reports = []
    for name, kind, command in processes:
        path = os.path.join(out, name)
        if args.json:
            with open(path) as f:
                report = json.load(f)
            check_process(report, kind)
        else:
            print(f"running {' '.join(command)}", file=sys.stderr)
            report = run_bench(command, args.repetitions, path, kind)
        reports.append(report)
    mf, mt, m2 = (medians(r) for r in reports)
    repetitions = next((b["repetitions"] for b in reports[1]["benchmarks"] if "repetitions" in b), args.repetitions)
    docs = os.path.join(ROOT, "docs")
    os.makedirs(docs, exist_ok=True)
    peers, batch_peers, waiting_peers = write_markdown(mf, mt, m2, os.path.join(docs, "benchmarks.md"), repetitions)
    write_plots(mf, mt, peers, batch_peers, waiting_peers, docs)
    print("wrote docs/benchmarks.md and its plots", file=sys.stderr)


if __name__ == "__main__":
    main()
