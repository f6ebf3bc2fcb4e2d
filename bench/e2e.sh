#!/usr/bin/env bash
# End-to-end figures of the real server, each next to BullMQ (a general-purpose Redis job queue, on
# Node) doing the same work on the same Redis server in the same run, flushed in between:
#
#   throughput  256 agents that acknowledge at once work off a backlog of BACKLOG jobs: tasks completed
#               per second, next to BullMQ's processed jobs/s (one Worker, concurrency 256, a processor
#               that returns at once); Redis commands per completed task and Redis's CPU share
#               (utime + stime of redis-server over the interval / wall time) for both. A backlog
#               rather than a producer running alongside, because BullMQ's processing phase also works
#               off jobs added before it: on either side no producer competes for the cores.
#   creation    POST /v1/jobs per second, 64 connections with one request in flight each, no agent
#               connected; next to BullMQ's single add() per second with 64 in flight.
#   latency     1,000 connected agents and LAT_RATE (500) jobs/s open loop for the given seconds: POST
#               sent -> "job.deliver" at the agent, p50 and p99, once with DISPATCH_WAKE=true and once
#               with DISPATCH_WAKE=false; next to BullMQ's add() -> processor start (one job every 2 ms).
#   scale       IDLE_AGENTS (15,000) idle agents on one server: server RSS per agent, failed handshakes,
#               connects per second, Redis commands per second and CPU share while they idle, and
#               what they hold: Redis's clients, the server's descriptors and its log lines of failures.
#
# Usage: bench/e2e.sh [--json FILE] [seconds]      (default 10 s for the latency and scale phases)
#   ROWS="throughput creation latency scale"   rows to measure (default all)
#   ROUNDS=2      each row measured ROUNDS times, ours and BullMQ taking turns at going first; the
#                 table shows the means
#   BACKLOG=20000 jobs in the throughput and creation backlog;  IDLE_AGENTS=15000;  LAT_RATE=500
#   BUILD=build-bench   Release build directory (configured and built here)
#   ANCHOR=../shared/anchors/bullmq-anchor.js   the BullMQ reference (from the repo root)
#   KEEP=1        keep the logs and the tools' output (the folder is named at the end)
# BullMQ comes from the npm registry (bullmq@5, ioredis) into /tmp/orvanta-bullmq once and is reused.
# Exit status 1 when a run lost a job or failed a handshake, 2 when something needed is missing.
set -euo pipefail
json_out=""
if [ "${1:-}" = "--json" ]; then json_out=$(realpath -m "$2"); shift 2; fi  # relative to the caller
cd "$(dirname "$0")/.."
secs=${1:-10}
rows=${ROWS:-throughput creation latency scale}
rounds=${ROUNDS:-2}
backlog=${BACKLOG:-20000}
idle_agents=${IDLE_AGENTS:-15000}
lat_agents=${LAT_AGENTS:-1000}
lat_rate=${LAT_RATE:-500}
build=${BUILD:-build-bench}
anchor=${ANCHOR:-../shared/anchors/bullmq-anchor.js}
bullmq=/tmp/orvanta-bullmq
want() { [[ " $rows " == *" $1 "* ]]; }

[ -f "$anchor" ] || { echo "e2e: the BullMQ reference is missing: $anchor (from $(pwd))" >&2; exit 2; }
for tool in node npm redis-server redis-cli curl python3; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is needed" >&2; exit 2; }
done
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((idle_agents + 1000)) ] && want scale; then
  echo "e2e: open-file limit $(ulimit -n) is below the $idle_agents idle agents the scale row needs" >&2
fi

if [ ! -f "$bullmq/node_modules/bullmq/package.json" ]; then
  echo "e2e: installing bullmq@5 and ioredis into $bullmq"
  npm install --silent --no-audit --no-fund --prefix "$bullmq" bullmq@5 ioredis >/dev/null
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTA_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvanta-server orvanta-load >/dev/null

work=$(mktemp -d /tmp/orvanta-e2e.XXXXXX)
label="e2e: "
. bench/processes.sh
rcli() { redis-cli -p "$redis_port" "$@"; }
clk_tck=$(getconf CLK_TCK)
# One sample of the Redis server: wall time (s), commands processed (a script's own calls included),
# CPU time (s) of redis-server.
sample() {
  local c t
  c=$(rcli info stats | awk -F: '/^total_commands_processed/ {print $2+0}')
  t=$(awk -v hz="$clk_tck" '{print ($14 + $15) / hz}' "/proc/$redis_pid/stat")
  echo "$(date +%s.%N) $c $t"
}
# Appends one measurement to results.jsonl: row, round, who, the tool's JSON, and the two samples.
record() { # row round who json-file "sample0" "sample1" poll-commands exit-status [key=number...]
  python3 - "$@" >>"$work/results.jsonl" <<'PY'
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
PY
}

redis_port=$(free_port)
redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$work" --save "" --appendonly no --maxclients 50000 \
  --logfile "$work/redis.log" &
redis_pid=$!
pids+=("$redis_pid")
for _ in $(seq 1 50); do rcli ping >/dev/null 2>&1 && break; sleep 0.1; done

server_pid=""
server_log="$work/server.log"
start_server() { # env assignments...
  port=$(free_port)
  env "$@" IO_THREADS=$(($(nproc) > 1 ? $(nproc) - 1 : 1)) WS_TOKEN=bench-token PORT="$port" \
    REDIS_URL="redis://127.0.0.1:$redis_port/0" "$build/cmd/server/orvanta-server" 2>>"$server_log" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && return; sleep 0.1; done
  echo "e2e: the server did not come up" >&2
  tail -5 "$server_log" >&2
  exit 1
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  for _ in $(seq 1 150); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  forget "$server_pid"
}

# Runs the load tool against a fresh server, sampling Redis when its measured period starts and ends.
ours() { # row round name server-env -- load-args...
  local row=$1 rnd=$2 name=$3 s0="" s1="" rc=0 lpid fds="" clients="" errors
  shift 3
  local senv=()
  while [ "$1" != "--" ]; do senv+=("$1"); shift; done
  shift
  rcli flushall >/dev/null
  server_log="$work/server-$name.log"
  start_server "${senv[@]}"
  : >"$work/$name.phase"
  "$build/bench/orvanta-load" --port "$port" --token bench-token --server-pid "$server_pid" --threads 2 \
    --phase-file "$work/$name.phase" --json "$work/$name.json" "$@" >"$work/$name.txt" 2>&1 &
  lpid=$!
  pids+=("$lpid")
  while kill -0 "$lpid" 2>/dev/null; do
    if [ -z "$s0" ] && grep -q '^run' "$work/$name.phase"; then
      s0=$(sample)
      # What the connected agents hold: the server's descriptors and Redis's clients (most of them
      # the server's connections, blocking reads included).
      fds=$(ls "/proc/$server_pid/fd" 2>/dev/null | wc -l)
      clients=$(rcli info clients | awk -F: '/^connected_clients/ {print $2+0}')
    fi
    if [ -z "$s1" ] && grep -q '^end' "$work/$name.phase"; then s1=$(sample); fi
    sleep 0.01
  done
  wait "$lpid" || rc=$?
  forget "$lpid"
  stop_server
  # Failed claims and the like: the server logs nothing else while it runs.
  errors=$(grep -c -i 'fail\|error' "$server_log" || true)
  record "$row" "$rnd" ours "$work/$name.json" "$s0" "$s1" 0 "$rc" "server_fds=$fds" "redis_clients=$clients" \
    "server_error_lines=$errors"
  sed 's/^/    /' "$work/$name.txt"
  if [ "$errors" -gt 0 ]; then
    echo "    server log: $errors lines of failures, the first:"
    grep -i 'fail\|error' "$server_log" | head -3 | sed 's/^/      /'
  fi
}

# Runs the BullMQ reference; samples Redis from the moment all N jobs are added (its id counter) to the
# moment all N are completed, and counts the commands the polling itself sent.
bullmq_run() { # row round C N
  local row=$1 rnd=$2 c=$3 n=$4 out="$work/$1-$2.json" s0="" s1="" polls=0 apid rc=0 v
  rcli flushall >/dev/null
  NODE_PATH="$bullmq/node_modules" node "$anchor" "$redis_port" "$n" "$c" >"$out" 2>"$out.err" &
  apid=$!
  pids+=("$apid")
  while kill -0 "$apid" 2>/dev/null; do
    if [ -z "$s0" ]; then
      v=$(rcli get bull:anchor:id 2>/dev/null || true)
      if [ "${v:-0}" -ge "$n" ] 2>/dev/null; then s0=$(sample); fi
    elif [ -z "$s1" ]; then
      v=$(rcli zcard bull:anchor:completed 2>/dev/null || echo 0)
      polls=$((polls + 1))
      if [ "${v:-0}" -ge "$n" ]; then s1=$(sample); fi
    fi
    sleep 0.02
  done
  wait "$apid" || rc=$?
  forget "$apid"
  [ "$rc" -eq 0 ] || { echo "e2e: the BullMQ reference failed:" >&2; cat "$out.err" >&2; }
  echo "    BullMQ, concurrency $c, $n jobs: $(cat "$out")"
  record "$row" "$rnd" bullmq "$out" "$s0" "$s1" "$polls" "$rc"
}

echo "e2e: $(nproc) cores, $(node --version) BullMQ $(node -p "require('$bullmq/node_modules/bullmq/package.json').version"), redis $(redis-server --version | sed -E 's/.*v=([^ ]+).*/\1/'); rows: $rows; $rounds rounds"
for rnd in $(seq 1 "$rounds"); do
  # Odd rounds measure ours first, even rounds BullMQ first.
  first=ours
  [ $((rnd % 2)) -eq 1 ] || first=bullmq
  if want throughput || want creation; then
    for who in $first $([ "$first" = ours ] && echo bullmq || echo ours); do
      if [ "$who" = ours ]; then
        echo "== round $rnd: ours, $backlog jobs created with 64 in flight, then worked off by 256 agents"
        ours drain "$rnd" "drain-$rnd" -- --mode drain --agents 256 --backlog "$backlog" --conns 64 --seconds 300 \
          --printer-prefix "d$rnd-"
      else
        if want throughput; then bullmq_run bullmq-throughput "$rnd" 256 "$backlog"; fi
        if want creation; then bullmq_run bullmq-creation "$rnd" 64 "$backlog"; fi
      fi
    done
  fi
  if want latency; then
    for who in $first $([ "$first" = ours ] && echo bullmq || echo ours); do
      if [ "$who" = ours ]; then
        for wake in true false; do
          echo "== round $rnd: ours, $lat_agents agents, $lat_rate jobs/s for $secs s, DISPATCH_WAKE=$wake"
          ours "latency-wake-$wake" "$rnd" "latency-$wake-$rnd" DISPATCH_WAKE=$wake -- --mode rate --agents "$lat_agents" \
            --rate "$lat_rate" --conns 64 --seconds "$secs" --printer-prefix "l$rnd-$wake-"
        done
      elif ! want creation; then
        # The creation row's BullMQ run measured the latency too; otherwise a short run of its own.
        bullmq_run bullmq-latency "$rnd" 64 2000
      fi
    done
  fi
  if want scale; then
    echo "== round $rnd: ours, $idle_agents idle agents for $secs s"
    ours scale "$rnd" "scale-$rnd" -- --mode idle --agents "$idle_agents" --seconds "$secs" --printer-prefix "i$rnd-"
  fi
done

python3 - "$work/results.jsonl" "$json_out" <<'PY'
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
    if r["row"] == "drain":
        r["tasks"] = r.get("created")
if any(r["row"] == "bullmq-throughput" for r in runs):
    add("throughput, tasks completed/s (256 agents)", mean("drain", "acked_per_sec"), mean("bullmq-throughput", "processed_per_s"), "≥1.2×", True, ratio_bound=1.2)
    add("  Redis commands per completed task", per_task("drain", "tasks"), per_task("bullmq-throughput", "tasks"), "", False)
    add("  Redis CPU share while working off", mean("drain", "redis_cpu_share"), mean("bullmq-throughput", "redis_cpu_share"), "", False)
    add("  Redis CPU µs per completed task", per_task_cpu("drain"), per_task_cpu("bullmq-throughput"), "≤1.0×", False, ratio_bound=1.0)
if any(r["row"] == "bullmq-creation" for r in runs):
    add("creation, POST /v1/jobs/s vs add()/s (64 in flight)", mean("drain", "created_per_sec"), mean("bullmq-creation", "added_per_s"), "≥1.0×", True, ratio_bound=1.0)
    add("  POST p50 ms", mean("drain", "post_p50_ms"), None, "", False)
    add("  POST p99 ms", mean("drain", "post_p99_ms"), None, "", False)
lat_ref = [r["latency_ms"] for r in runs if r["who"] == "bullmq" and "latency_ms" in r]
ref50 = sum(l["p50"] for l in lat_ref) / len(lat_ref) if lat_ref else None
ref99 = sum(l["p99"] for l in lat_ref) / len(lat_ref) if lat_ref else None
for wake in ("true", "false"):
    row = f"latency-wake-{wake}"
    if any(r["row"] == row for r in runs):
        add(f"latency p50 ms, DISPATCH_WAKE={wake}", mean(row, "deliver_p50_ms"), ref50, "", False)
        add(f"latency p99 ms, DISPATCH_WAKE={wake}", mean(row, "deliver_p99_ms"), ref99, "≤5 ms and ≤1.0×", False, limit=5, ratio_bound=1.0)
if any(r["row"] == "scale" for r in runs):
    n = mean("scale", "agents")
    add("scale, server RSS KiB per idle agent", mean("scale", "rss_per_agent_kib"), None, "≤24 KiB", False, limit=24)
    add("  agents connected", mean("scale", "connected"), None, f"{n:.0f}", True, limit=n)
    add("  failed handshakes", mean("scale", "connect_failed"), None, "0", False, limit=0)
    add("  connects/s", mean("scale", "connects_per_sec"), None, "", True)
    cps = [r["redis_commands"] / r["interval_s"] for r in runs if r["row"] == "scale" and r.get("interval_s")]
    add("  idle Redis commands/s", sum(cps) / len(cps) if cps else None, None, "", False)
    add("  idle Redis commands/s per agent", sum(cps) / len(cps) / n if cps and n else None, None, "≤0.05", False, limit=0.05)
    add("  idle Redis CPU share", mean("scale", "redis_cpu_share"), None, "", False)
    # One server with IO_THREADS = cores - 1; the load tool and this script hold no Redis connection.
    io = max(1, __import__("os").cpu_count() - 1)
    add("  Redis clients (the server's connections)", mean("scale", "redis_clients"), None, f"≤{2 * io + 4}", False, limit=2 * io + 4)
    add("  server file descriptors", mean("scale", "server_fds"), None, "", False)
    add("  server log lines of failures", mean("scale", "server_error_lines"), None, "0", False, limit=0)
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
PY
