#!/usr/bin/env python3
"""Runs mtqueue_bench with repetitions and writes docs/benchmarks.md and docs/benchmarks.png.

Every figure comes from one run of the benchmark program: medians of the repetitions,
and ratios between medians of that same run. Needs python3 (standard library only) and
gnuplot for the plot.

    bench/report.py [--bench build/release/bench/mtqueue_bench] [--repetitions 7]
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
UNLOCKED = "floor_unlocked_pool"
RUNS = [  # benchmark name, table label, plot label
    ("runA_fill", "A: 500000 enQ, pool of 5", "run A"),
    ("runB_drain", "B: 500000 deQ", "run B"),
    ("runC_refill", "C: 500000 enQ, warm pool", "run C"),
    ("pairs", "steady enQ+deQ pairs", "pairs"),
]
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
    """run name (without the manual_time suffix) -> the median's entry."""
    found = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") == "median" and not b.get("error_occurred"):
            name = b["run_name"].replace("/manual_time", "").replace("/iterations:1", "")
            found[name] = b
    return found


def ns_per_op(m, run, peer):
    b = m.get(f"{run}/{peer}")
    if b is None:
        return None
    total = b["real_time"] * SCALE[b["time_unit"]]
    return total / 2 if run == "pairs" else total / RUN_ITEMS


def fmt(x, digits=1):
    return "—" if x is None else f"{x:.{digits}f}"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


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


def write_markdown(m, report, path, repetitions):
    peers = [(p, label) for p, label in PEERS if f"pairs/{p}" in m]
    lock_pair = m["floor/lock_pair"]["real_time"] * SCALE[m["floor/lock_pair"]["time_unit"]]
    lines = [
        "# Benchmarks",
        "",
        f"Machine: {machine()}; compiler: {compiler()}; "
        f"{datetime.date.today().isoformat()}; Release build. Medians of {repetitions} repetitions, "
        "interleaved at random, all from one run of `bench/report.py`; every ratio compares medians of that run. "
        "The machine is shared and noisy: read differences under about 15% as ties.",
        "",
        "## Per operation, one thread (ns)",
        "",
        "| work | " + " | ".join(label for _, label in peers) + " | pooled list, no lock | lock+release pair |",
        "|---|" + "---:|" * (len(peers) + 2),
    ]
    for run, label, _ in RUNS:
        cells = [fmt(ns_per_op(m, run, p)) for p, _ in peers]
        lines.append(f"| {label} | " + " | ".join(cells) + f" | {fmt(ns_per_op(m, run, UNLOCKED))} | "
                     f"{fmt(lock_pair)} |")
    lines += [
        "",
        "## mtqueue against its floors and its peers (ratio of times; below 1 means mtqueue is faster)",
        "",
        "| work | vs lock+release pair | vs pooled list, no lock | "
        + " | ".join(f"vs {label}" for p, label in peers if p != "mtqueue") + " |",
        "|---|" + "---:|" * (len(peers) + 1),
    ]
    for run, label, _ in RUNS:
        ours = ns_per_op(m, run, "mtqueue")
        cells = [fmt(ratio(ours, lock_pair), 2), fmt(ratio(ours, ns_per_op(m, run, UNLOCKED)), 2)]
        cells += [fmt(ratio(ours, ns_per_op(m, run, p)), 2) for p, _ in peers if p != "mtqueue"]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")

    allocs = [(label, m.get(f"{run}/mtqueue", {}).get("allocs_per_op"))
              for run, label, _ in RUNS if run in ("runB_drain", "runC_refill")]
    lines += ["", "Allocator calls per operation in mtqueue's runs B and C, counted by the benchmark: "
              + ", ".join(f"{label}: {fmt(a, 3)}" for label, a in allocs) + "."]

    lines += ["", "## P producers with P consumers (million items per second, higher is better)", "",
              "| P | " + " | ".join(label for _, label in peers) + " | mtqueue ÷ std::queue + std::mutex | "
              "mtqueue ÷ std::list + std::mutex |", "|---|" + "---:|" * (len(peers) + 2)]
    for pairs in (1, 2, 4):
        rate = {p: m.get(f"contended/{p}/P:{pairs}", {}).get("items_per_second") for p, _ in peers}
        cells = [fmt(None if rate[p] is None else rate[p] / 1e6, 2) for p, _ in peers]
        cells += [fmt(ratio(rate.get("mtqueue"), rate.get("std_queue_mutex")), 2),
                  fmt(ratio(rate.get("mtqueue"), rate.get("std_list_mutex")), 2)]
        lines.append(f"| {pairs} | " + " | ".join(cells) + " |")

    lines += ["", "## Resident memory after run A (bytes per element held)", "",
              "| " + " | ".join(label for _, label in peers) + " |", "|" + "---:|" * len(peers),
              "| " + " | ".join(fmt(m.get(f"memory/{p}", {}).get("bytes_per_item")) for p, _ in peers) + " |",
              "", "![ns per operation and contended throughput](benchmarks.png)", "",
              "What was tried to bring the contended figures closer to `std::queue`, and what each gave: "
              "[tuning.md](tuning.md).", ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))
    return peers


def write_plot(m, peers, png):
    data = png + ".dat"
    with open(data, "w") as f:
        f.write("work " + " ".join(f'"{label}"' for _, label in peers) + "\n")
        for run, _, label in RUNS:
            f.write(f'"{label}" ' + " ".join(fmt(ns_per_op(m, run, p), 2).replace("—", "NaN")
                                              for p, _ in peers) + "\n")
        f.write("\n\n")
        f.write("P " + " ".join(f'"{label}"' for _, label in peers) + "\n")
        for pairs in (1, 2, 4):
            rates = [m.get(f"contended/{p}/P:{pairs}", {}).get("items_per_second") for p, _ in peers]
            f.write(f'"P={pairs}" ' + " ".join("NaN" if r is None else f"{r / 1e6:.3f}" for r in rates) + "\n")
    n = len(peers)
    script = f"""
set terminal pngcairo size 1400,620 font ",10" noenhanced
set output "{png}"
set multiplot layout 1,2
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set key outside bottom center horizontal maxrows 2 font ",9"
set yrange [0:*]
set grid ytics
set xtics font ",9"
set title "One thread: ns per operation (lower is better)"
set ylabel "ns"
plot for [i=2:{n + 1}] "{data}" index 0 using i:xtic(1) title columnheader(i)
set title "P producers + P consumers: million items/s (higher is better)"
set ylabel "M items/s"
plot for [i=2:{n + 1}] "{data}" index 1 using i:xtic(1) title columnheader(i)
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.remove(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "mtqueue_bench"))
    parser.add_argument("--repetitions", type=int, default=7)
    args = parser.parse_args()
    report = run_bench(args.bench, args.repetitions)
    m = medians(report)
    docs = os.path.join(ROOT, "docs")
    os.makedirs(docs, exist_ok=True)
    peers = write_markdown(m, report, os.path.join(docs, "benchmarks.md"), args.repetitions)
    write_plot(m, peers, os.path.join(docs, "benchmarks.png"))
    print("wrote docs/benchmarks.md and docs/benchmarks.png", file=sys.stderr)


if __name__ == "__main__":
    main()
