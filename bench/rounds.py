#!/usr/bin/env python3
"""Compares two rows of mtqueue_bench across fresh processes, for measures such
as a latency tail whose median over one process's repetitions depends on the
state the machine is in at that moment more than on the code.

Each round starts every given binary once, in a random order, runs the two rows
in it with a few repetitions interleaved, and takes the ratio of the rows'
medians within that process. A round's ratio compares two rows measured in the
same minute; the median of many rounds compares them across the machine's
states. Two builds of the benchmark (a change and the code before it) can be
named side by side: each gets its own series.

    bench/rounds.py --rounds 30 --counter enQ_p999_ns \\
        --row latency/mtqueue/P:1/ --against latency/lock_adaptive_mutex/P:1/ \\
        before=../before/build/release/bench/mtqueue_bench \\
        after=build/release/bench/mtqueue_bench
"""

import argparse
import json
import os
import random
import re
import statistics
import subprocess
import tempfile


def runs(binary, rows, repetitions, prefix=(), options=()):
    """Runs the rows in one fresh process, started under the command prefix
    (such as taskset) if one is given and with the benchmark's further options:
    row -> its repetitions, each the benchmark's record of one run (real_time,
    time_unit and the counters)."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "run.json")
        # The benchmark's regular expressions take no escaped "-", which
        # re.escape writes; it is no metacharacter outside brackets anyway.
        pattern = "|".join("^" + re.escape(r).replace("\\-", "-") for r in rows)
        done = subprocess.run([*prefix, binary, "--benchmark_filter=" + pattern,
                               f"--benchmark_repetitions={repetitions}", "--benchmark_enable_random_interleaving=true",
                               "--benchmark_out=" + out, "--benchmark_out_format=json", *options],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise SystemExit(f"{binary} failed ({done.returncode}):\n{done.stderr}")
        with open(out) as f:
            found = json.load(f)["benchmarks"]
    reps = {row: [] for row in rows}
    for run in found:
        if run.get("error_occurred"):
            raise SystemExit(f"{binary}: {run['name']}: {run.get('error_message')}")
        if run.get("run_type") != "iteration":
            continue
        for row in rows:
            if run["name"].startswith(row):
                reps[row].append(run)
    return reps


def medians(binary, rows, counter, repetitions):
    """Runs the rows in one fresh process: row -> median of the counter."""
    values = {row: [float(r[counter]) for r in found if counter in r]
              for row, found in runs(binary, rows, repetitions).items()}
    for row, found in values.items():
        if not found:
            raise SystemExit(f"{binary}: no repetition of {row} reported {counter}")
    return {row: statistics.median(found) for row, found in values.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--repetitions", type=int, default=5, help="of each row in each process")
    parser.add_argument("--row", required=True, help="the row measured, a benchmark name prefix")
    parser.add_argument("--against", required=True, help="the row it is divided by")
    parser.add_argument("--counter", required=True, help="the reported field compared, e.g. enQ_p999_ns")
    parser.add_argument("binaries", nargs="+", metavar="NAME=PATH")
    args = parser.parse_args()
    binaries = dict(b.split("=", 1) for b in args.binaries)
    rows = [args.row, args.against]
    series = {name: [] for name in binaries}
    for _ in range(args.rounds):
        order = list(binaries.items())
        random.shuffle(order)
        for name, binary in order:
            m = medians(binary, rows, args.counter, args.repetitions)
            series[name].append((m[args.row], m[args.against]))
    for name, rounds in series.items():
        ratios = [ours / theirs for ours, theirs in rounds]
        print(f"{name}: median ratio {statistics.median(ratios):.2f}, "
              f"at or below in {sum(r <= 1 for r in ratios)} of {len(ratios)} rounds; "
              f"{args.row} per round: {' '.join(f'{ours:.0f}' for ours, _ in rounds)}")


if __name__ == "__main__":
    main()
