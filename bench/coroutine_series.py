#!/usr/bin/env python3
"""The coroutine shapes of bench/coroutine_bench.cpp over a series of
fresh-process rounds: in each round every (shape, peer) row runs once, as a
process of its own, in a random order; the table gives each row's median wall
and processor time over the rounds, and each ratio of one row to another of
the same shape as the median of the rounds' ratios, with its range. The
peers' meanings are in coroutine_bench.cpp's header comment; the ping-pong's
floors (no queue, only the pool's posts or an inline dispatch) bound what a
queue can reach on that pool.

    bench/coroutine_series.py --rounds 20 build/release/bench/mtqueue_coroutine_bench
    bench/coroutine_series.py --rounds 20 --cores 0,1 build/release/bench/mtqueue_coroutine_bench
"""

import argparse
import random
import statistics
import subprocess

# Each shape's peers, in the order of the table.
PEERS = {
    "pingpong": ["waitqueue", "defer", "dispatch", "channel", "channeltry", "channeldefer", "threads", "timed", "postfloor", "channelfloor",
                 "dispatchfloor"],
    "pipeline": ["waitqueue", "channel", "threads", "timed"],
    "any": ["waitqueue", "dispatch", "channel", "threads"],
}
# The ratios shown, (shape, numerator, denominator).
RATIOS = [
    ("pingpong", "waitqueue", "channel"),
    ("pingpong", "waitqueue", "channeltry"),
    ("pingpong", "defer", "channeldefer"),
    ("pingpong", "defer", "channel"),
    ("pingpong", "dispatch", "channel"),
    ("pingpong", "channeltry", "channel"),
    ("pingpong", "postfloor", "channel"),
    ("pingpong", "waitqueue", "postfloor"),
    ("pingpong", "channel", "channelfloor"),
    ("pingpong", "waitqueue", "threads"),
    ("pingpong", "waitqueue", "timed"),
    ("pipeline", "waitqueue", "channel"),
    ("pipeline", "waitqueue", "threads"),
    ("pipeline", "waitqueue", "timed"),
    ("any", "waitqueue", "channel"),
    ("any", "dispatch", "channel"),
    ("any", "waitqueue", "threads"),
]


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

    rows = [(s, p) for s, peers in PEERS.items() for p in peers]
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
    for shape, peers in PEERS.items():
        for peer in peers:
            r = (shape, peer)
            print(f"| {shape} | {peer} | {statistics.median(wall[r]):.1f} | {statistics.median(cpu[r]):.1f} |")
    print()
    print("| ratio | wall: median (range) | cpu: median (range) |")
    print("| --- | --- | --- |")
    for shape, ours, theirs in RATIOS:
        a, b = (shape, ours), (shape, theirs)
        rw = [x / y for x, y in zip(wall[a], wall[b])]
        rc = [x / y for x, y in zip(cpu[a], cpu[b])]
        print(f"| {shape}: {ours} / {theirs} | {statistics.median(rw):.2f} ({min(rw):.2f}-{max(rw):.2f}) | "
              f"{statistics.median(rc):.2f} ({min(rc):.2f}-{max(rc):.2f}) |")

if __name__ == "__main__":
    main()
