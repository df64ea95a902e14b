#!/usr/bin/env python3
"""The coroutine shapes of bench/coroutine_bench.cpp over a series of
fresh-process rounds: in each round every (shape, peer) row runs once, as a
process of its own, in a random order; the table gives each row's median wall
and processor time over the rounds, and each ratio of waitqueue's coroutines
to a peer as the median of the rounds' ratios, with its range.

    bench/coroutine_series.py --rounds 20 build/release/bench/mtqueue_coroutine_bench
    bench/coroutine_series.py --rounds 20 --cores 0,1 build/release/bench/mtqueue_coroutine_bench
"""

import argparse
import random
import statistics
import subprocess

SHAPES = ["pingpong", "pipeline"]
PEERS = ["waitqueue", "channel", "threads", "timed"]


def run(program, shape, peer, cores):
    command = (["taskset", "-c", cores] if cores else []) + [program, shape, peer]
    out = subprocess.run(command, check=True, capture_output=True, text=True, timeout=120).stdout.split()
    return float(out[2]), float(out[3]), out[4]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--cores", help="a taskset core list, such as 0,1")
    parser.add_argument("program")
    args = parser.parse_args()

    rows = [(s, p) for s in SHAPES for p in PEERS]
    wall = {r: [] for r in rows}
    cpu = {r: [] for r in rows}
    for _ in range(args.rounds):
        random.shuffle(rows)
        checks = {}
        for shape, peer in rows:
            w, c, check = run(args.program, shape, peer, args.cores)
            wall[(shape, peer)].append(w)
            cpu[(shape, peer)].append(c)
            checks.setdefault(shape, set()).add(check)
        for shape, seen in checks.items():
            if len(seen) != 1:
                raise SystemExit(f"{shape}: the peers took different sums: {sorted(seen)}")

    where = f"cores {args.cores}" if args.cores else "all cores"
    print(f"{args.rounds} rounds, {where}")
    print()
    print("| shape | peer | wall ms (median) | cpu ms (median) |")
    print("| --- | --- | ---: | ---: |")
    for shape in SHAPES:
        for peer in PEERS:
            r = (shape, peer)
            print(f"| {shape} | {peer} | {statistics.median(wall[r]):.1f} | {statistics.median(cpu[r]):.1f} |")
    print()
    print("| ratio, waitqueue's coroutines over | wall: median (range) | cpu: median (range) |")
    print("| --- | --- | --- |")
    for shape in SHAPES:
        for peer in PEERS[1:]:
            ours, theirs = (shape, "waitqueue"), (shape, peer)
            rw = [a / b for a, b in zip(wall[ours], wall[theirs])]
            rc = [a / b for a, b in zip(cpu[ours], cpu[theirs])]
            print(f"| {shape}: {peer} | {statistics.median(rw):.2f} ({min(rw):.2f}-{max(rw):.2f}) | "
                  f"{statistics.median(rc):.2f} ({min(rc):.2f}-{max(rc):.2f}) |")


if __name__ == "__main__":
    main()
