"""The tables of the waiting families (pool, pipeline, pipeline_batch64,
pipeline_take64, stream, waiting, and any, the take from a control and a data queue) for bench/report.py,
which writes them into docs/notebook/waiting.md and the README: every row of one
benchmark process, waitqueue's ratios to its peers and the targets it is held
to. Each ratio divides medians of that one process.

A process's rows are given as report.py reads them: run name -> the medians of
its repetitions ("real_time" in the row's "time_unit", the counters "cpu_ms"
and "peak_len", and the any family's "control_p50_us", "control_p99_us" and
"len_at_send_mean"), with "reps", the repetitions themselves.
"""

CV = "std_queue_mutex_condvar"
TWO_CV = "std_queue_mutex_two_condvars"
OURS = "waitqueue"
FAMILIES = ("pool/", "pipeline/", "pipeline_batch64/", "pipeline_take64/", "stream/", "waiting/")
SCALE_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}

# (what, numerator, denominator, measure, bound): a ratio of medians, and the
# bound it must keep ("<= x" for times, ">= x" for throughputs).
TARGETS = [
    ("pipeline unbounded, time", "pipeline/1-3-1/unbounded/" + OURS, "pipeline/1-3-1/unbounded/" + CV, "time", "<= 0.85"),
    ("pipeline unbounded, CPU", "pipeline/1-3-1/unbounded/" + OURS, "pipeline/1-3-1/unbounded/" + CV, "cpu", "<= 1.0"),
    ("pipeline bounded 1024, time", "pipeline/1-3-1/bounded1024/" + OURS, "pipeline/1-3-1/bounded1024/" + TWO_CV, "time",
     "<= 0.85"),
    ("pipeline bounded 1024, CPU", "pipeline/1-3-1/bounded1024/" + OURS, "pipeline/1-3-1/bounded1024/" + TWO_CV, "cpu",
     "<= 1.0"),
    ("waitDeQ(out,64) vs single, unbounded", "pipeline_batch64/1-3-1/unbounded/" + OURS,
     "pipeline/1-3-1/unbounded/" + OURS, "time", "<= 0.7"),
    ("waitDeQ(out,64) vs single, bounded", "pipeline_batch64/1-3-1/bounded1024/" + OURS,
     "pipeline/1-3-1/bounded1024/" + OURS, "time", "<= 0.7"),
    # Single puts taken up to 64 at a time, against the hand-written queue's single-value pipeline.
    ("take64 shape unbounded vs cv single, time", "pipeline_take64/1-3-1/unbounded/" + OURS,
     "pipeline/1-3-1/unbounded/" + CV, "time", "<= 0.25"),
    ("take64 shape bounded vs cv single, time", "pipeline_take64/1-3-1/bounded1024/" + OURS,
     "pipeline/1-3-1/bounded1024/" + TWO_CV, "time", "<= 0.25"),
    ("job pool unbounded, time", "pool/1-4/unbounded/" + OURS, "pool/1-4/unbounded/" + CV, "time", "<= 0.6"),
    ("job pool bounded 1024, time", "pool/1-4/bounded1024/" + OURS, "pool/1-4/bounded1024/" + TWO_CV, "time", "<= 0.6"),
    ("1p1c streaming (int), throughput", "waiting/one_to_one/" + OURS, "waiting/one_to_one/" + CV, "throughput", ">= 1.0"),
    ("ping-pong, round trip", "waiting/ping_pong/" + OURS, "waiting/ping_pong/" + CV, "time", "<= 0.5"),
    ("stream 1-1 records unbounded, throughput", "stream/1-1/unbounded/" + OURS, "stream/1-1/unbounded/" + CV,
     "throughput", ">= 0.8"),
    ("stream 1-1 records bounded, throughput", "stream/1-1/bounded1024/" + OURS, "stream/1-1/bounded1024/" + TWO_CV,
     "throughput", ">= 0.8"),
    ("epoll loop 1→1 vs waitDeQ, time", "notify/1-1/epoll_loop", "notify/1-1/waitDeQ", "time", "<= 2.0"),
    ("epoll loop 4→1 vs waitDeQ, time", "notify/4-1/epoll_loop", "notify/4-1/waitDeQ", "time", "<= 2.0"),
]

# The README's summary: (what, [(numerator, denominator, measure)] shown as a / b).
SUMMARY = [
    ("pipeline 1→3→1, unbounded: the condition-variable queue (time / CPU time)",
     [("pipeline/1-3-1/unbounded/" + OURS, "pipeline/1-3-1/unbounded/" + CV, m) for m in ("time", "cpu")]),
    ("pipeline 1→3→1, bounded 1024: the two-condition-variable queue (time / CPU time)",
     [("pipeline/1-3-1/bounded1024/" + OURS, "pipeline/1-3-1/bounded1024/" + TWO_CV, m) for m in ("time", "cpu")]),
    ("the same pipeline with `waitDeQ(out, 64)`: its single-value form (unbounded / bounded)",
     [(f"pipeline_batch64/1-3-1/{s}/" + OURS, f"pipeline/1-3-1/{s}/" + OURS, "time")
      for s in ("unbounded", "bounded1024")]),
    ("job pool 1→4: the condition-variable queues (unbounded / bounded)",
     [("pool/1-4/unbounded/" + OURS, "pool/1-4/unbounded/" + CV, "time"),
      ("pool/1-4/bounded1024/" + OURS, "pool/1-4/bounded1024/" + TWO_CV, "time")]),
    ("one producer, one waiting consumer: the condition-variable queue (throughput, above 1 is faster)",
     [("waiting/one_to_one/" + OURS, "waiting/one_to_one/" + CV, "throughput")]),
    ("ping-pong round trip: the condition-variable queue",
     [("waiting/ping_pong/" + OURS, "waiting/ping_pong/" + CV, "time")]),
    ("ping-pong round trip: `moodycamel::BlockingConcurrentQueue`",
     [("waiting/ping_pong/" + OURS, "waiting/ping_pong/moodycamel_blocking", "time")]),
    ("job pool 1→4, unbounded: `moodycamel::BlockingConcurrentQueue`",
     [("pool/1-4/unbounded/" + OURS, "pool/1-4/unbounded/moodycamel_blocking", "time")]),
    ("pipeline unbounded: `moodycamel::BlockingConcurrentQueue`",
     [("pipeline/1-3-1/unbounded/" + OURS, "pipeline/1-3-1/unbounded/moodycamel_blocking", "time")]),
    ("pipeline bounded 1024: `tbb::concurrent_bounded_queue`",
     [("pipeline/1-3-1/bounded1024/" + OURS, "pipeline/1-3-1/bounded1024/tbb_concurrent_bounded_queue", "time")]),
]


def fmt(v, digits=1):
    return "-" if v is None else f"{v:.{digits}f}"


def summary(m):
    """Waiting-family name -> median, min and max time (ms), median CPU (ms), peak length, repetitions."""
    table = {}
    for name, row in m.items():
        if not name.startswith(FAMILIES):
            continue
        scale = SCALE_MS[row["time_unit"]]
        times = [r["real_time"] * scale for r in row["reps"]]
        peaks = [r["peak_len"] for r in row["reps"] if "peak_len" in r]
        table[name] = {"time": row["real_time"] * scale, "min": min(times), "max": max(times), "cpu": row.get("cpu_ms"),
                       "peak": max(peaks) if peaks else None, "n": len(times)}
    return table


def ratio(table, ours, theirs, measure):
    """ours against theirs: a time ratio, or for a throughput theirs' time over ours'; None if either is missing."""
    if ours not in table or theirs not in table:
        return None
    key = "cpu" if measure == "cpu" else "time"
    a, b = table[ours][key], table[theirs][key]
    if not a or not b:
        return None
    return b / a if measure == "throughput" else a / b


def tables(m):
    """The three tables of one process: every row, the targets, waitqueue against each peer."""
    table = summary(m)
    lines = ["| benchmark | n | median ms | min-max ms | CPU ms (median) | CPU/wall | peak length |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for name in sorted(table):
        s = table[name]
        load = s["cpu"] / s["time"] if s["cpu"] is not None else None
        lines.append(f"| {name} | {s['n']} | {fmt(s['time'])} | {fmt(s['min'])}-{fmt(s['max'])} | "
                     f"{fmt(s['cpu'])} | {fmt(load, 2)} | {fmt(s['peak'], 0)} |")

    lines += ["", "| target | ratio | bound | waitqueue | peer |", "|---|---:|---|---:|---:|"]
    for what, ours, theirs, measure, bound in TARGETS:
        r = ratio(table, ours, theirs, measure)
        if r is None:
            continue
        key = "cpu" if measure == "cpu" else "time"
        lines.append(f"| {what} | {r:.2f} | {bound} | {fmt(table[ours][key])} | {fmt(table[theirs][key])} |")

    lines += ["", "| family | peer | waitqueue's time / peer's | waitqueue's CPU / peer's | peer's time / cv queue's |",
              "|---|---|---:|---:|---:|"]
    for name in sorted(table):
        family, peer = name.rsplit("/", 1)
        if peer == OURS or family + "/" + OURS not in table:
            continue
        cv = CV if "unbounded" in family or family.startswith("waiting/") else TWO_CV
        lines.append(f"| {family} | {peer} | {fmt(ratio(table, family + '/' + OURS, name, 'time'), 2)} | "
                     f"{fmt(ratio(table, family + '/' + OURS, name, 'cpu'), 2)} | "
                     f"{fmt(ratio(table, name, family + '/' + cv, 'time'), 2)} |")
    return lines


def summary_table(processes):
    """The README's table: waitqueue against its peers, one column per (label, rows of a process)."""
    shown = [(label, summary(m)) for label, m in processes]
    lines = ["| `waitqueue` against | " + " | ".join(label for label, _ in shown) + " |",
             "|---|" + "---:|" * len(shown)]
    for what, parts in SUMMARY:
        cells = [" / ".join(fmt(ratio(table, *part), 2) for part in parts) for _, table in shown]
        lines.append(f"| {what} | " + " | ".join(cells) + " |")
    return lines


# The any family: a worker serving a control queue and a data queue, three ways
# (bench/any_bench.cpp); each divided by the hand-written one.
ANY_WORKERS = [
    ("waitDeQAny", "`waitDeQAny`"),
    ("hand_written", "hand-written"),
    ("funnel_variant", "funnel"),
]
ANY_BASE = "hand_written"


def any_tables(processes):
    """The any family's tables for each (label, rows of a process): wall and CPU time of each worker and their
    ratios to the hand-written one, the target, and a control message's latency while the data queue is full."""
    def row(m, family, worker):
        return m.get(f"any/{family}/{worker}")

    def ms(r):
        return None if r is None else r["real_time"] * SCALE_MS[r["time_unit"]]

    def cpu(r):
        return None if r is None else r.get("cpu_ms")

    def over(a, b):
        return None if a is None or b is None or b == 0 else a / b

    head = "| worker | " + " | ".join(f"{label}: {what}" for label, _ in processes
                                      for what in ("median ms", "min-max ms", "÷ hand-written", "CPU ms",
                                                   "CPU ÷ hand-written")) + " |"
    lines = [head, "|---|" + "---:|" * (5 * len(processes))]
    for worker, text in ANY_WORKERS:
        cells = []
        for _, m in processes:
            r, base = row(m, "control_data", worker), row(m, "control_data", ANY_BASE)
            times = [] if r is None else [x["real_time"] * SCALE_MS[x["time_unit"]] for x in r["reps"]]
            cells += [fmt(ms(r)), f"{fmt(min(times))}-{fmt(max(times))}" if times else "-", fmt(over(ms(r), ms(base)), 2),
                      fmt(cpu(r)), fmt(over(cpu(r), cpu(base)), 2)]
        lines.append(f"| {text} | " + " | ".join(cells) + " |")

    verdicts = []
    for label, m in processes:
        r = over(ms(row(m, "control_data", "waitDeQAny")), ms(row(m, "control_data", ANY_BASE)))
        verdicts.append(f"{label} {fmt(r, 2)}" + ("" if r is None else " (met)" if r <= 1.0 else " (missed)"))
    lines += ["", "Target, `waitDeQAny` ≤ 1.0× the hand-written worker's time: " + "; ".join(verdicts) + "."]

    lines += ["", "| worker | " + " | ".join(f"{label}: {what}" for label, _ in processes
                                            for what in ("control p50 µs", "control p99 µs",
                                                         "data length at send, mean (least)")) + " |",
              "|---|" + "---:|" * (3 * len(processes))]
    for worker, text in ANY_WORKERS:
        cells = []
        for _, m in processes:
            r = row(m, "control_latency", worker)
            if r is None:
                cells += ["-"] * 3
                continue
            least = min(x["len_at_send_min"] for x in r["reps"])
            cells += [fmt(r["control_p50_us"]), fmt(r["control_p99_us"]),
                      f"{fmt(r['len_at_send_mean'], 0)} ({fmt(least, 0)})"]
        lines.append(f"| {text} | " + " | ".join(cells) + " |")
    return lines
