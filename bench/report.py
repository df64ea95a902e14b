#!/usr/bin/env python3
"""Runs mtqueue_bench with repetitions and writes every benchmark figure of the docs.

One report run starts the benchmark program three times: with --thread-free, a process that
never starts a thread (as the program's is), for the single-thread families; as a process that
has started threads, for everything (the waiting, pool and pipeline families included); and on
two cores (taskset -c 0,1) with more threads than cores, for the threaded steady state, the
latency and the waiting families. Every figure is a median of the repetitions, interleaved at
random within each process, and every ratio compares medians of the same process.

It writes docs/notebook/benchmarks.md whole, with its plots (benchmarks.png, bench-batches.png,
bench-waiting.png and bench-latency.png beside it), and the parts of README.md,
docs/notebook/waiting.md and docs/notebook/tuning.md that stand between the markers it owns; the
prose around them is written by hand.
Each names this command, the date, the commit measured, the machine and the compiler. Needs
python3 (standard library only), git, taskset, and gnuplot for the plots. The benchmark's JSON
output, and what the run was, are kept under build/report/; --json writes the docs again from
them, as that run. With --any-only it runs the any family alone (a worker taking from a control
and a data queue), with threads on all cores and on two cores, and writes only its part of
docs/notebook/waiting.md, keeping its run under build/report/any/.

    bench/report.py [--bench build/release/bench/mtqueue_bench] [--repetitions 5] [--any-only]
"""
import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import textwrap
import time

import pipelines

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The notebook of measurements, apart from the user's guide: every file this script writes but the README.
NOTEBOOK = os.path.join(ROOT, "docs", "notebook")
# The parts of docs/notebook/waiting.md that bench/series.py writes: part, title.
SERIES = [("all cores", "All cores"), ("two cores", "Two cores (`taskset -c 0,1`)"),
          ("neighbour", "Beside a busy neighbour on every core")]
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
DEFAULT_REPETITIONS = 5
SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def run_bench(command, repetitions, out, process):
    """Runs one benchmark process into the JSON file out; refuses a report from the wrong kind of process."""
    subprocess.run(command + [f"--benchmark_out={out}", "--benchmark_out_format=json",
                              f"--benchmark_repetitions={repetitions}",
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
    """run name (without the manual_time and iterations suffixes) -> the median of each of its measures over its
    repetitions, its time unit, and the repetitions themselves ("reps")."""
    reps = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "iteration" and not b.get("error_occurred"):
            name = b["run_name"].replace("/manual_time", "").replace("/iterations:1", "")
            reps.setdefault(name, []).append(b)
    found = {}
    for name, runs in reps.items():
        row = {"time_unit": runs[0]["time_unit"], "reps": runs}
        for key in {k for r in runs for k, v in r.items() if isinstance(v, (int, float)) and not isinstance(v, bool)}:
            row[key] = statistics.median(r[key] for r in runs if key in r)
        found[name] = row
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
    try:
        with open("/proc/cpuinfo") as f:
            info = f.read().splitlines()
    except OSError:
        info = []
    cpu = next((line.split(":", 1)[1].strip() for line in info if line.startswith("model name")),
               platform.processor() or platform.machine())
    virtual = any(line.startswith("flags") and " hypervisor" in line for line in info)
    return f"{cpu}, {os.cpu_count()} cores" + (", a virtual machine" if virtual else "")


def compiler():
    cache = os.path.join(ROOT, "build", "release", "CMakeCache.txt")
    try:
        with open(cache) as f:
            path = next(line.split("=", 1)[1].strip() for line in f if line.startswith("CMAKE_CXX_COMPILER:"))
        return subprocess.run([path, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, StopIteration, IndexError):
        return "unknown compiler"


def edge(ours, theirs, higher_is_better):
    """mtqueue's figure against a peer's, so that above 1 always means mtqueue does better."""
    return ratio(ours, theirs) if higher_is_better else ratio(theirs, ours)


def headline_table(mf, mt, m2):
    """The figures the README and docs/notebook/benchmarks.md show: one row per question, mtqueue beside its two locked
    peers, and how it does against each."""
    m = mt
    top = max(q for q in PAIRS if f"steady/mtqueue/P:{q}" in m)
    cols = ["mtqueue", "std_queue_mutex", "std_list_mutex"]
    rows = []  # label, figures by column, digits, higher is better

    for run, label, _ in RUNS:
        if run in ("runB_drain", "runC_refill"):
            for kind, mm in ((FREE, mf), (THREADED, mt)):
                rows.append((f"{label}, {kind} (ns)", [ns_per_op(mm, run, p) for p in cols], 1, False))
    rows.append((f"{RUNS[3][1]}, {THREADED} (ns)", [ns_per_op(mt, "pairs", p) for p in cols], 1, False))
    rows.append(("1 producer + 1 consumer, steady (M items/s)", [rate(m, f"steady/{p}/P:1") for p in cols], 2, True))
    rows.append((f"{top} producers + {top} consumers, steady (M items/s)",
                 [rate(m, f"steady/{p}/P:{top}") for p in cols], 2, True))
    for q in (1, 4):
        rows.append((f"{q} + {q} on two cores, steady (M items/s)", [rate(m2, f"steady/{p}/P:{q}") for p in cols], 2,
                     True))
    rows.append((f"{top} + {top}, batches of 32 (M items/s)", [rate(m, f"batch32/{p}/P:{top}") for p in cols], 2, True))
    rows.append((f"enQ p99.9 latency, {top} + {top} (ns)",
                 [m.get(f"latency/{p}/P:{top}", {}).get("enQ_p999_ns") for p in cols], 0, False))
    rows.append(("resident memory after run A (bytes/element)",
                 [m.get(f"memory/{p}", {}).get("bytes_per_item") for p in cols], 1, False))
    lines = table(["", "mtqueue", "std::queue + std::mutex", "std::list + std::mutex", "mtqueue against std::queue",
                   "mtqueue against std::list"],
                  [[label] + [fmt(v, digits) for v in values]
                   + [fmt(edge(values[0], v, higher), 2) for v in values[1:]]
                   for label, values, digits, higher in rows])
    allocs = [fmt(mf.get(f"{run}/mtqueue", {}).get("allocs_per_op"), 3) for run in ("runB_drain", "runC_refill")]
    lines += ["", "The last two columns divide the peer's time, latency or memory by mtqueue's, and mtqueue's rate by "
              "the peer's: above 1, mtqueue does better. Allocator calls per operation in mtqueue's runs B and C, "
              f"counted by the benchmark: {allocs[0]} and {allocs[1]}."]
    for kind, mm in ((FREE, mf), (THREADED, mt)):
        pair = ns_of(mm["floor/lock_pair"])
        lines += ["", f"Run B and C against a bare default-mutex lock-and-release pair in the {kind} ({fmt(pair)} ns): "
                  f"{fmt(ratio(ns_per_op(mm, 'runB_drain', 'mtqueue'), pair), 2)}× and "
                  f"{fmt(ratio(ns_per_op(mm, 'runC_refill', 'mtqueue'), pair), 2)}× its time."]
    return lines


def waitqueue_summary(mt, m2):
    """waitqueue against its peers in the waiting families, all cores and two cores."""
    lines = pipelines.summary_table([("all cores", mt), ("two cores", m2)])
    rtt = {p: mt.get(f"waiting/ping_pong/{p}", {}).get("round_trip_ns") for p in ("waitqueue", "moodycamel_blocking")}
    lines += ["", "Ratios of times unless marked; below 1, `waitqueue` is faster. A ping-pong through two `waitqueue`s "
              f"round-trips in {fmt(ratio(rtt['waitqueue'], 1000), 2)} µs on all cores, against "
              f"{fmt(ratio(rtt['moodycamel_blocking'], 1000), 2)} µs through moodycamel's blocking queues."]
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


def waiting_section(mt, m2):
    peers = [(p, label) for p, label in WAITING if f"waiting/one_to_one/{p}" in mt]
    lines = ["", "## Waiting consumers", "",
             "One producer and one consumer that waits for each value (`waitDeQ`, `wait`, `wait_dequeue`); and a "
             "ping-pong, one thread sending a value through one queue and waiting for it to come back through "
             "another. All cores, and two cores (`taskset -c 0,1`); each ratio divides by the condition-variable "
             "queue in the same process.", ""]
    base = "std_queue_mutex_condvar"

    def one_to_one(m, p):
        return rate(m, f"waiting/one_to_one/{p}")

    def round_trip(m, p):
        return ratio(m.get(f"waiting/ping_pong/{p}", {}).get("round_trip_ns"), 1000)

    for title, measure in (("1 producer + 1 waiting consumer (M items/s)", one_to_one),
                           ("ping-pong round trip (µs)", round_trip)):
        rows = [[label] + [cell for m in (mt, m2) for cell in (fmt(measure(m, p), 2),
                                                                  fmt(ratio(measure(m, p), measure(m, base)), 2))]
                for p, label in peers]
        lines += table([title, "all cores", "÷ condition-variable queue", "two cores", "÷ condition-variable queue"],
                       rows) + [""]
    lines += ["## waitqueue in job pools and pipelines", "",
              "Every figure of these families, and what they are, in [waiting.md](waiting.md).", ""]
    lines += waitqueue_summary(mt, m2)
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


def same_code_note(mf, mt, m2):
    """One line on the figures shown twice: the oslock rows are mtqueue's own code, measured as rows of their own."""
    return ("The oslock rows are the same code as the mtqueue rows of the headline (`mtqueue<int>`, whose default lock "
            "is oslock), run as rows of their own in the same process, so the same code is shown twice: "
            f"{fmt(rate(m2, 'lock/steady/oslock/P:1'), 2)} and {fmt(rate(m2, 'steady/mtqueue/P:1'), 2)} M items/s "
            f"at 1 + 1 on two cores, {fmt(rate(mt, 'lock/steady/oslock/P:1'), 2)} and "
            f"{fmt(rate(mt, 'steady/mtqueue/P:1'), 2)} on all cores, {fmt(ns_per_op(mf, 'runC_refill', 'oslock', 'lock/'))} "
            f"and {fmt(ns_per_op(mf, 'runC_refill', 'mtqueue'))} ns for run C in the thread-free process; the gap between "
            "the two is the spread of this machine between two rows of one run, not a difference of code.")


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
    lines += ["", same_code_note(mf, mt, m2)]
    lines += ["", "Latency on two cores (ns), as in the latency section above:", ""]
    lines += table(LATENCY_HEADER, latency_rows(m2, (1, 4)))
    return lines


def git(*args):
    return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True, check=True).stdout.strip()


ALL_PROCESSES = ("three benchmark processes (thread-free, with threads, and with threads on two cores under "
                 "`taskset -c 0,1`)")
ANY_PROCESSES = "two benchmark processes (with threads, and with threads on two cores under `taskset -c 0,1`)"


def describe_run(repetitions, processes):
    """What a run measures and how, taken before its first process starts."""
    return {"processes": processes, "command": " ".join(["bench/report.py"] + sys.argv[1:]),
            "started": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "commit": git("rev-parse", "HEAD"), "describe": git("describe", "--always", "--dirty"),
            "changes": git("status", "--porcelain", "--untracked-files=no") != "",
            "machine": machine(), "compiler": compiler(), "repetitions": repetitions}


def provenance(run, what="Figures"):
    """The line each generated text opens with: the command, when, what code, where, how."""
    code = run["commit"][:12] + (" with uncommitted changes" if run["changes"] else "")
    reps = run["repetitions"]
    if reps == 1:
        how = "One repetition of each benchmark (no median), in random order"
    else:
        how = f"Medians of {reps} repetitions, interleaved at random"
    if reps < DEFAULT_REPETITIONS:
        how += (f" (fewer than the default {DEFAULT_REPETITIONS}, with which the run would have taken about "
                f"{run['minutes'] * DEFAULT_REPETITIONS / reps:.0f} minutes)")
    return (f"{what} from one run of `{run['command']}`, started {run['started']} and {run['minutes']:.0f} minutes "
            f"long, which measured the code of commit {code} (`git describe`: {run['describe']}); machine: "
            f"{run['machine']}; compiler: {run['compiler']}; Release build. {how}, within each of the run's "
            f"{run.get('processes', ALL_PROCESSES)}; every ratio compares medians of one process. The machine is shared and noisy: read differences under "
            "about 15% as ties.")


def wrapped(lines):
    """Text lines wrapped at 100 columns, as the hand-written docs are; tables, headings, images and markers
    stay whole."""
    out = []
    for line in lines:
        if line.startswith(("|", "#", "!", "<!--")) or len(line) <= 100:
            out.append(line)
        else:
            out += textwrap.wrap(line, 100, break_long_words=False, break_on_hyphens=False)
    return out


def series_section():
    """waitqueue's targets over series of fresh-process rounds, as bench/series.py last wrote them into
    docs/notebook/waiting.md: they come from runs of their own, not from this one."""
    waiting = os.path.join(NOTEBOOK, "waiting.md")
    lines = ["## waitqueue's targets over series of rounds", "",
             "Copied from [waiting.md](waiting.md), where `bench/series.py` writes them; each series is a run "
             "of its own, not part of this report's run, and says when it ran.", ""]
    for part, title in SERIES:
        lines += [f"### {title}", ""] + written_between(waiting, part, "bench/series.py") + [""]
    return lines


def write_markdown(mf, mt, m2, path, run):
    m = mt
    peers = [(p, label) for p, label in PEERS if f"pairs/{p}" in m]
    lines = ["# Benchmarks", "", "Written whole by `bench/report.py`: edit the script, not this file.", "",
             provenance(run), "", "## Headline", ""]
    lines += headline_table(mf, mt, m2)
    lines += [""]
    lines += single_thread_section(mf, mt, peers)
    lines += threaded_section(m, peers)
    batch_lines, batch_peers = batch_section(m)
    lines += batch_lines
    waiting_lines, waiting_peers = waiting_section(mt, m2)
    lines += waiting_lines
    lines += series_section()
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
        f.write("\n".join(wrapped(lines)))
    return peers, batch_peers, waiting_peers


def markers(part, script="bench/report.py"):
    return (f"<!-- {script} writes from here ({part}); edit the script, not the text -->",
            f"<!-- {script} wrote up to here ({part}) -->")


def check_markers(path, part, script="bench/report.py"):
    """The text of the hand-written file at path, which must hold one pair of the markers of part, in order."""
    begin, end = markers(part, script)
    with open(path) as f:
        text = f.read()
    if text.count(begin) != 1 or text.count(end) != 1 or text.index(begin) > text.index(end):
        sys.exit(f"{script}: {path} needs one pair of markers for {part}:\n{begin}\n{end}")
    return text


def write_between(path, part, lines, script="bench/report.py"):
    """Replaces what stands between the two markers of part in the hand-written file at path."""
    begin, end = markers(part, script)
    head, rest = check_markers(path, part, script).split(begin)
    tail = rest.split(end)[1]
    with open(path, "w") as f:
        f.write(head + begin + "\n" + "\n".join(wrapped(lines)) + "\n" + end + tail)


def written_between(path, part, script):
    """What stands between the two markers of part in the file at path."""
    begin, end = markers(part, script)
    return check_markers(path, part, script).split(begin)[1].split(end)[0].strip("\n").split("\n")


def waiting_doc(mt, m2, run):
    """The tables of docs/notebook/waiting.md: every row of the waiting families, all cores and two cores."""
    lines = [provenance(run), ""]
    for title, m in ((f"All {os.cpu_count()} cores", mt), ("Two cores (`taskset -c 0,1`)", m2)):
        lines += [f"## {title}", ""] + pipelines.tables(m) + [""]
    return lines[:-1]


def any_doc(mt, m2, run):
    """The any family's part of docs/notebook/waiting.md: its tables, all cores and two cores."""
    return [provenance(run), ""] + pipelines.any_tables([(f"all {os.cpu_count()} cores", mt), ("two cores", m2)])


def tuning_goals(mf, mt, m2, run):
    """The lock's goals in docs/notebook/tuning.md, each a ratio of mtqueue's figure to another's in the same
    process."""
    top = max(q for q in PAIRS if f"steady/mtqueue/P:{q}" in mt)
    deque, lst, adaptive = "`std::queue` + `std::mutex`", "`std::list` + `std::mutex`", "adaptive mutex"

    def tail(m, p, q):
        return m.get(f"latency/{p}/P:{q}", {}).get("enQ_p999_ns")

    goals = [  # what, mtqueue's figure, against, its figure, digits, goal (bound, whether the ratio must stay below)
        ("run B, thread-free process (ns/op)", ns_per_op(mf, "runB_drain", "mtqueue"), deque,
         ns_per_op(mf, "runB_drain", "std_queue_mutex"), 1, (1.0, True)),
        ("run C, thread-free process (ns/op)", ns_per_op(mf, "runC_refill", "mtqueue"), deque,
         ns_per_op(mf, "runC_refill", "std_queue_mutex"), 1, (1.0, True)),
        ("`enQ`+`deQ` pairs, process with threads (ns/op)", ns_per_op(mt, "pairs", "mtqueue"), deque,
         ns_per_op(mt, "pairs", "std_queue_mutex"), 1, (1.05, True)),
        # Withdrawn (docs/notebook/tuning.md): with one producer and one polling consumer
        # the rate and the tail follow the pair of cores, not the lock.
        ("1 producer + 1 consumer, steady (M items/s)", rate(mt, "steady/mtqueue/P:1"), deque,
         rate(mt, "steady/std_queue_mutex/P:1"), 2, None),
        (f"{top} + {top}, steady (M items/s)", rate(mt, f"steady/mtqueue/P:{top}"), lst,
         rate(mt, f"steady/std_list_mutex/P:{top}"), 2, (2.0, False)),
        (f"{top} + {top}, batches of 32 (M items/s)", rate(mt, f"batch32/mtqueue/P:{top}"), adaptive,
         rate(mt, f"lock/batch32/adaptive_mutex/P:{top}"), 2, (1.0, False)),
        ("1 + 1 on two cores (M items/s)", rate(m2, "steady/mtqueue/P:1"), deque, rate(m2, "steady/std_queue_mutex/P:1"),
         2, None),
        ("4 + 4 on two cores, eight threads (M items/s)", rate(m2, "steady/mtqueue/P:4"), lst,
         rate(m2, "steady/std_list_mutex/P:4"), 2, None),
        (f"`enQ` p99.9, P = {top} (ns)", tail(mt, "mtqueue", top), adaptive, tail(mt, "lock_adaptive_mutex", top), 0,
         (1.0, True)),
        ("`enQ` p99.9, P = 1 (ns)", tail(mt, "mtqueue", 1), adaptive, tail(mt, "lock_adaptive_mutex", 1), 0, None),
        ("`enQ` p99.9 on two cores, P = 1 (ns)", tail(m2, "mtqueue", 1), adaptive, tail(m2, "lock_adaptive_mutex", 1), 0,
         None),
        ("`enQ` p99.9 on two cores, P = 4 (ns)", tail(m2, "mtqueue", 4), adaptive, tail(m2, "lock_adaptive_mutex", 4), 0,
         (1.0, True)),
    ]
    rows = []
    for what, ours, label, theirs, digits, goal in goals:
        r = ratio(ours, theirs)
        if goal is None:
            verdict = "—"
        else:
            bound, below = goal
            verdict = f"{'≤' if below else '≥'} {bound}: " + (
                "—" if r is None else "met" if (r <= bound if below else r >= bound) else "missed")
        rows.append([what, fmt(ours, digits), f"{label} {fmt(theirs, digits)}", fmt(r, 2), verdict])
    wait = {p: (rate(mt, f"waiting/one_to_one/{p}"), mt.get(f"waiting/ping_pong/{p}", {}).get("round_trip_ns"))
            for p, _ in WAITING}
    lines = [provenance(run), ""]
    lines += table(["what", "mtqueue, whose lock is oslock", "against", "ratio", "goal"], rows)
    lines += ["", same_code_note(mf, mt, m2), "",
              "`waitqueue` has a lock of its own, `waitlock` (`oslock`'s futex word, on which one thread at a time "
              "spins) unless its `Lock` parameter names another. In the same run, "
              "one producer with one waiting consumer moved "
              f"{fmt(wait['waitqueue'][0], 2)} million items per second with `waitlock` and "
              f"{fmt(wait['waitqueue_adaptive_mutex'][0], 2)} with the adaptive mutex, against "
              f"{fmt(wait['std_queue_mutex_condvar'][0], 2)} for the condition-variable queue; a ping-pong round trip "
              f"took {fmt(ratio(wait['waitqueue'][1], 1000), 2)} µs with `waitlock`, "
              f"{fmt(ratio(wait['waitqueue_adaptive_mutex'][1], 1000), 2)} µs with the adaptive mutex, against "
              f"{fmt(ratio(wait['std_queue_mutex_condvar'][1], 1000), 2)} µs ([benchmarks.md](benchmarks.md), "
              "[waiting.md](waiting.md))."]
    return lines


def readme_headline(mf, mt, m2, run):
    return [provenance(run, "Headline figures"), ""] + headline_table(mf, mt, m2)


def gnuplot(png, run, data_blocks, panels, size="1400,620"):
    """data_blocks: lists of text lines, one data block each; panels: (title, ylabel, block, columns, extra).
    The plot's title names the run it shows."""
    data = png + ".dat"
    with open(data, "w") as f:
        f.write("\n\n\n".join("\n".join(block) for block in data_blocks) + "\n")
    script = [f'set terminal pngcairo size {size} font ",10" noenhanced', f'set output "{png}"',
              f'set multiplot layout 1,{len(panels)} title "bench/report.py, {run["started"]}, '
              f'commit {run["commit"][:12]}" font ",9"', "set style data histograms",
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


def write_plots(mf, m, peers, batch_peers, waiting_peers, docs, run):
    labels = [label for _, label in peers]
    single = column_block(labels, [(plot, [ns_per_op(mf, run, p) for p, _ in peers]) for run, _, plot in RUNS])
    threaded = column_block(labels, [(f"{'cold' if fam == 'contended' else 'steady'} P={q}",
                                      [rate(m, f"{fam}/{p}/P:{q}") for p, _ in peers])
                                     for fam in ("contended", "steady") for q in PAIRS
                                     if f"{fam}/mtqueue/P:{q}" in m])
    gnuplot(os.path.join(docs, "benchmarks.png"), run, [single, threaded],
            [("One thread, thread-free process: ns per operation (lower is better)", "ns", 0, len(peers), None),
             ("P producers + P consumers: million items/s (higher is better)", "M items/s", 1, len(peers), None)])

    top = max(q for q in PAIRS if f"steady/mtqueue/P:{q}" in m)
    batch_rows = [(f"single, P={top}", [rate(m, f"steady/{p}/P:{top}") for p, _ in batch_peers])]
    batch_rows += [(f"batch {b}, P={top}", [rate(m, f"batch{b}/{p}/P:{top}") for p, _ in batch_peers])
                   for b in BATCHES]
    gnuplot(os.path.join(docs, "bench-batches.png"), run,
            [column_block([label for _, label in batch_peers], batch_rows)],
            [(f"{top} producers + {top} consumers by batch size: million items/s (log scale)", "M items/s", 0,
              len(batch_peers), "set logscale y; set yrange [*:*]")], size="900,620")

    wl = [label for _, label in waiting_peers]
    gnuplot(os.path.join(docs, "bench-waiting.png"), run,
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
    gnuplot(os.path.join(docs, "bench-latency.png"), run, blocks, panels)


def check_every_marker():
    """Exits with a message unless every part that this script and bench/series.py write stands between its
    markers."""
    readme, waiting, tuning = (os.path.join(ROOT, "README.md"), os.path.join(NOTEBOOK, "waiting.md"),
                               os.path.join(NOTEBOOK, "tuning.md"))
    for path, part in ((readme, "headline"), (readme, "waitqueue"), (waiting, "tables"), (waiting, "any"),
                       (tuning, "goals")):
        check_markers(path, part)
    for part, _ in SERIES:
        check_markers(waiting, part, "bench/series.py")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "mtqueue_bench"))
    parser.add_argument("--repetitions", type=int, default=DEFAULT_REPETITIONS)
    parser.add_argument("--json", help="write the docs again from the saved run in this directory, instead of running")
    parser.add_argument("--any-only", action="store_true",
                        help="run only the any family (a worker taking from a control and a data queue), in a process "
                             "with threads on all cores and one on two cores, and write only its part of "
                             "docs/notebook/waiting.md; its run is kept under build/report/any/")
    parser.add_argument("--check-markers", action="store_true",
                        help="run nothing: exit 1 unless every file this script and bench/series.py write into holds "
                             "its markers (the suite's check that a hand edit has not lost one)")
    args = parser.parse_args()
    if args.check_markers:
        check_every_marker()
        return
    out = args.json or os.path.join(ROOT, "build", "report", *(["any"] if args.any_only else []))
    os.makedirs(out, exist_ok=True)
    docs = NOTEBOOK
    readme, waiting, tuning = (os.path.join(ROOT, "README.md"), os.path.join(docs, "waiting.md"),
                               os.path.join(docs, "tuning.md"))
    if args.any_only:
        only = "--benchmark_filter=^any/"
        processes = [("threads.json", "threads started", [args.bench, only]),
                     ("two-cores.json", "threads started", ["taskset", "-c", "0,1", args.bench, only])]
        parts = [(waiting, "any")]
    else:
        two_cores = ["--oversubscribe",
                     "--benchmark_filter=^(steady|lock/steady|latency|waiting|pool|pipeline|pipeline_batch64|pipeline_take64|stream|any)/"]
        processes = [  # file, process kind, command
            ("thread-free.json", "thread-free", [args.bench, "--thread-free"]),
            ("threads.json", "threads started", [args.bench]),
            ("two-cores.json", "threads started", ["taskset", "-c", "0,1", args.bench] + two_cores),
        ]
        parts = [(readme, "headline"), (readme, "waitqueue"), (waiting, "tables"), (waiting, "any"), (tuning, "goals")]
    # Before the run, not after it: a missing marker should not cost a run.
    for path, part in parts:
        check_markers(path, part)
    for part, _ in SERIES:
        check_markers(waiting, part, "bench/series.py")
    if args.json:
        with open(os.path.join(out, "run.json")) as f:
            run = json.load(f)
    else:
        run = describe_run(args.repetitions, ANY_PROCESSES if args.any_only else ALL_PROCESSES)
        began = time.monotonic()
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
    if not args.json:
        run["minutes"] = (time.monotonic() - began) / 60
        with open(os.path.join(out, "run.json"), "w") as f:
            json.dump(run, f, indent=1)
    if args.any_only:
        mt, m2 = (medians(r) for r in reports)
        write_between(waiting, "any", any_doc(mt, m2, run))
        print("wrote the any family's part of docs/notebook/waiting.md", file=sys.stderr)
        return
    mf, mt, m2 = (medians(r) for r in reports)
    peers, batch_peers, waiting_peers = write_markdown(mf, mt, m2, os.path.join(docs, "benchmarks.md"), run)
    write_plots(mf, mt, peers, batch_peers, waiting_peers, docs, run)
    for path, part, lines in ((readme, "headline", readme_headline(mf, mt, m2, run)),
                              (readme, "waitqueue", waitqueue_summary(mt, m2)),
                              (waiting, "tables", waiting_doc(mt, m2, run)),
                              (waiting, "any", any_doc(mt, m2, run)),
                              (tuning, "goals", tuning_goals(mf, mt, m2, run))):
        write_between(path, part, lines)
    print("wrote docs/notebook/benchmarks.md and its plots, and the generated parts of README.md, "
          "docs/notebook/waiting.md and docs/notebook/tuning.md", file=sys.stderr)


if __name__ == "__main__":
    main()
