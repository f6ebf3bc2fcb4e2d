#!/usr/bin/env python3
"""The two pieces of bench/e2e.sh written in Python.

  e2e_table.py record ROW ROUND WHO JSON-FILE SAMPLE0 SAMPLE1 POLL-COMMANDS EXIT-STATUS [key=number...]
      prints one measurement as a JSON line (e2e.sh appends it to results.jsonl)
  e2e_table.py table RESULTS.JSONL JSON-OUT
      prints the comparison table from results.jsonl (and writes it to JSON-OUT unless that is empty);
      the exit status is 1 when a run failed
"""
import json
import sys


def record():
    import json, sys
    row, rnd, who, f, s0, s1, polls, rc = sys.argv[1:9]
    extra = {k: float(v) for k, v in (a.split("=", 1) for a in sys.argv[9:]) if v}
    try:
        r = json.loads(open(f).read().strip().splitlines()[-1])
    except Exception:
        r = {}
    r.update(row=row, round=int(rnd), who=who, exit=int(rc), **extra)
    if s0 and s1:
        (t0, c0, u0), (t1, c1, u1) = [list(map(float, s.split())) for s in (s0, s1)]
        r.update(interval_s=t1 - t0, redis_commands=c1 - c0 - 1 - int(polls), redis_cpu_share=(u1 - u0) / (t1 - t0))
    print(json.dumps(r))


def table():
    import json, sys
    runs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
    def mean(row, key, who=None):
        v = [r[key] for r in runs if r["row"] == row and (who is None or r["who"] == who) and r.get(key) is not None]
        return sum(v) / len(v) if v else None
    def per_task(row, n_key):
        v = [r["redis_commands"] / r[n_key] for r in runs if r["row"] == row and r.get("redis_commands") is not None and r.get(n_key)]
        return sum(v) / len(v) if v else None
    def per_task_cpu(row):
        v = [r["redis_cpu_share"] * r["interval_s"] / r["tasks"] * 1e6 for r in runs
             if r["row"] == row and r.get("redis_cpu_share") is not None and r.get("tasks")]
        return sum(v) / len(v) if v else None
    table = []
    # A figure is met when it is within its limit (if any) and its ratio to BullMQ within its bound (if any);
    # higher_better says which side of either is good.
    def add(figure, ours, ref, target, higher_better, limit=None, ratio_bound=None):
        ratio = ours / ref if ours is not None and ref else None
        checks = []
        if ours is not None and limit is not None:
            checks.append(ours >= limit if higher_better else ours <= limit)
        if ratio_bound is not None:
            checks.append(ratio is not None and (ratio >= ratio_bound if higher_better else ratio <= ratio_bound))
        met = None if ours is None or not checks else all(checks)
        table.append(dict(figure=figure, ours=ours, bullmq=ref, ratio=ratio, target=target, met=met))
    for r in runs:
        if r["who"] == "bullmq" and r.get("N"):
            r["tasks"] = r["N"]
        if r["row"] in ("drain", "ceiling", "cluster-1", "cluster-3"):
            r["tasks"] = r.get("created")
    if any(r["row"] == "bullmq-throughput" for r in runs):
        add("throughput, tasks completed/s (256 agents)", mean("drain", "acked_per_sec"), mean("bullmq-throughput", "processed_per_s"), "≥1.3×", True, ratio_bound=1.3)
        add("  Redis commands per completed task", per_task("drain", "tasks"), per_task("bullmq-throughput", "tasks"), "", False)
        add("  Redis CPU share while working off", mean("drain", "redis_cpu_share"), mean("bullmq-throughput", "redis_cpu_share"), "", False)
        add("  Redis CPU µs per completed task", per_task_cpu("drain"), per_task_cpu("bullmq-throughput"), "≤0.6×", False, ratio_bound=0.6)
    if any(r["row"] == "bullmq-creation" for r in runs):
        add("creation, POST /v1/jobs/s vs add()/s (64 in flight)", mean("drain", "created_per_sec"), mean("bullmq-creation", "added_per_s"), "≥1.1×", True, ratio_bound=1.1)
        add("  POST p50 ms", mean("drain", "post_p50_ms"), None, "", False)
        add("  POST p99 ms", mean("drain", "post_p99_ms"), None, "", False)
    lat_ref = [r["latency_ms"] for r in runs if r["who"] == "bullmq" and "latency_ms" in r]
    ref50 = sum(l["p50"] for l in lat_ref) / len(lat_ref) if lat_ref else None
    ref99 = sum(l["p99"] for l in lat_ref) / len(lat_ref) if lat_ref else None
    for wake in ("true", "false"):
        row = f"latency-wake-{wake}"
        if any(r["row"] == row for r in runs):
            add(f"latency p50 ms, DISPATCH_WAKE={wake}", mean(row, "deliver_p50_ms"), ref50, "", False)
            add(f"latency p99 ms, DISPATCH_WAKE={wake}", mean(row, "deliver_p99_ms"), ref99, "≤3 ms and ≤1.0×", False, limit=3, ratio_bound=1.0)
    if any(r["row"] == "scale" for r in runs):
        n = mean("scale", "agents")
        add("scale, server RSS KiB per idle agent", mean("scale", "rss_per_agent_kib"), None, "≤20 KiB", False, limit=20)
        add("  agents connected", mean("scale", "connected"), None, f"{n:.0f}", True, limit=n)
        add("  failed handshakes", mean("scale", "connect_failed"), None, "0", False, limit=0)
        add("  connects/s", mean("scale", "connects_per_sec"), None, "", True)
        cps = [r["redis_commands"] / r["interval_s"] for r in runs if r["row"] == "scale" and r.get("interval_s")]
        add("  idle Redis commands/s", sum(cps) / len(cps) if cps else None, None, "", False)
        add("  idle Redis commands/s per agent", sum(cps) / len(cps) / n if cps and n else None, None, "≤0.05", False, limit=0.05)
        add("  idle Redis CPU share", mean("scale", "redis_cpu_share"), None, "", False)
        # One server with IO_THREADS = cores - 1, counting the cores the bench may use (its affinity, as
        # taskset set it), not the machine's; the load tool and this script hold no Redis connection.
        io = max(1, len(__import__("os").sched_getaffinity(0)) - 1)
        add("  Redis clients (the server's connections)", mean("scale", "redis_clients"), None, f"≤{2 * io + 4}", False, limit=2 * io + 4)
        add("  server file descriptors", mean("scale", "server_fds"), None, "", False)
        add("  server log lines of failures", mean("scale", "server_error_lines"), None, "0", False, limit=0)
    if any(r["row"] == "cluster-3" for r in runs):
        # The reference column holds the same run on one primary.
        add("cluster, tasks completed/s: 3 primaries (vs 1)", mean("cluster-3", "acked_per_sec"), mean("cluster-1", "acked_per_sec"), "≥2.5×", True, ratio_bound=2.5)
        add("  Redis commands per completed task, summed over the primaries", per_task("cluster-3", "tasks"), per_task("cluster-1", "tasks"), "", False)
        add("  Redis CPU µs per completed task, summed", per_task_cpu("cluster-3"), per_task_cpu("cluster-1"), "", False)
    if any(r["row"] == "bullmq-ceiling" for r in runs) or any(r["row"] == "ceiling" for r in runs):
        add("ceiling, tasks completed/s (Redis alone on one core)", mean("ceiling", "acked_per_sec"), mean("bullmq-ceiling", "processed_per_s"), "≥25,000 and ≥1.5×", True, limit=25000, ratio_bound=1.5)
        add("  Redis CPU share (of its core)", mean("ceiling", "redis_cpu_share"), mean("bullmq-ceiling", "redis_cpu_share"), "", False)
        add("  Redis CPU µs per completed task", per_task_cpu("ceiling"), per_task_cpu("bullmq-ceiling"), "", False)
    fmt = lambda v: "-" if v is None else (f"{v:.0f}" if abs(v) >= 100 else f"{v:.2f}")
    print()
    print(f"{'figure':<52} {'ours':>9} {'BullMQ':>9} {'ratio':>7}  {'target':<18} met?")
    for t in table:
        met = "" if t["met"] is None else ("yes" if t["met"] else "NO")
        ratio = "-" if t["ratio"] is None else f"{t['ratio']:.2f}×"
        print(f"{t['figure']:<52} {fmt(t['ours']):>9} {fmt(t['bullmq']):>9} {ratio:>7}  {t['target']:<18} {met}")
    bad = [r for r in runs if r["exit"] != 0]
    for r in bad:
        print(f"run {r['row']} round {r['round']} ({r['who']}) exited with status {r['exit']}")
    if sys.argv[2]:
        json.dump({"table": table, "runs": runs}, open(sys.argv[2], "w"), indent=1)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    # Each piece reads its arguments as it did inside the script: from sys.argv[1] on.
    sys.argv = [sys.argv[0]] + sys.argv[2:]
    if command == "record":
        record()
    elif command == "table":
        table()
    else:
        sys.exit(__doc__)
