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
#   ceiling     what one Redis completes when nothing else is the limit: Redis alone on the first core
#               this run may use, the server and the load tool (or BullMQ's workers) on the others;
#               CEILING_BACKLOG jobs worked off by 256 agents, next to bullmq-ceiling.js with
#               CEILING_WORKERS worker processes: tasks/s, Redis's CPU share and its CPU time per task.
#               Needs at least 4 cores; with fewer the row says so and is skipped.
#   cluster     (not in the default rows) the same backlog (CLUSTER_BACKLOG, 200,000 jobs over
#               CLUSTER_BRANCHES, 64, branches) worked off by 256 agents through one server with
#               REDIS_CLUSTER=true, on a Redis Cluster of 1 and then of 3 primaries (no replicas), each
#               primary pinned to a core of its own (the first three this run may use), the server and
#               the load tool on the remaining cores in both runs: tasks/s, and Redis commands per task
#               summed over the primaries. Needs at least 5 cores. CLUSTER_IO_THREADS sets the server's
#               IO_THREADS there (default: one less than the cores left to the server and the load tool).
#
# Usage: bench/e2e.sh [--json FILE] [seconds]      (default 10 s for the latency and scale phases)
#   ROWS="throughput creation latency scale ceiling"   rows to measure (default all)
#   ROUNDS=2      each row measured ROUNDS times, ours and BullMQ taking turns at going first; the
#                 table shows the means
#   BACKLOG=20000 jobs in the throughput and creation backlog;  IDLE_AGENTS=15000;  LAT_RATE=500
#   CEILING_BACKLOG=60000;  CEILING_WORKERS=6 (BullMQ's worker processes in the ceiling row)
# The cores are those this run may use (taskset -c LIST bench/e2e.sh ... picks them).
#   BUILD=build-bench   Release build directory (configured and built here; SKIP_BUILD=1 takes the
#                 orvanta-server and orvanta-load already built there as they are)
#   ANCHOR=../shared/anchors/bullmq-anchor.js   the BullMQ reference (from the repo root)
#   CEILING_ANCHOR=../shared/anchors/bullmq-ceiling.js   the BullMQ reference of the ceiling row
#   KEEP=1        keep the logs and the tools' output (the folder is named at the end)
# BullMQ comes from the npm registry (bullmq@5, ioredis) into /tmp/orvanta-bullmq once and is reused.
# Exit status 1 when a run lost a job or failed a handshake, 2 when something needed is missing.
set -euo pipefail
json_out=""
if [ "${1:-}" = "--json" ]; then json_out=$(realpath -m "$2"); shift 2; fi  # relative to the caller
cd "$(dirname "$0")/.."
secs=${1:-10}
rows=${ROWS:-throughput creation latency scale ceiling}
rounds=${ROUNDS:-2}
backlog=${BACKLOG:-20000}
idle_agents=${IDLE_AGENTS:-15000}
lat_agents=${LAT_AGENTS:-1000}
lat_rate=${LAT_RATE:-500}
build=${BUILD:-build-bench}
anchor=${ANCHOR:-../shared/anchors/bullmq-anchor.js}
ceiling_anchor=${CEILING_ANCHOR:-../shared/anchors/bullmq-ceiling.js}
ceiling_backlog=${CEILING_BACKLOG:-60000}
ceiling_workers=${CEILING_WORKERS:-6}
bullmq=/tmp/orvanta-bullmq
want() { [[ " $rows " == *" $1 "* ]]; }
# The cores this run may use (its affinity, as taskset set it), as a list and a count.
cpus=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')
ncpu=$(nproc)
if want ceiling && [ "$ncpu" -lt 4 ]; then
  echo "e2e: the ceiling row needs at least 4 cores (Redis alone on one, the server and the load tool on the others); this run may use $ncpu: skipped"
  rows=${rows//ceiling/}
fi
if want cluster && [ "$ncpu" -lt 5 ]; then
  echo "e2e: the cluster row needs at least 5 cores (three primaries on one each, the server and the load tool on the others); this run may use $ncpu: skipped"
  rows=${rows//cluster/}
fi
# Long enough that the start (first claims, connections to each node) does not weigh on three primaries.
cluster_backlog=${CLUSTER_BACKLOG:-200000}
cluster_branches=${CLUSTER_BRANCHES:-64}
if want ceiling && [ ! -f "$ceiling_anchor" ]; then
  echo "e2e: the ceiling reference is missing: $ceiling_anchor (from $(pwd))" >&2
  exit 2
fi
# A prefix for the programs of a row that runs pinned (the ceiling): taskset -c CORES, else nothing.
pin=()
io_threads=$((ncpu > 1 ? ncpu - 1 : 1))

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
if [ -z "${SKIP_BUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTA_BENCH=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" --target orvanta-server orvanta-load >/dev/null
fi

work=$(mktemp -d /tmp/orvanta-e2e.XXXXXX)
: >"$work/results.jsonl"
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
  python3 bench/e2e_table.py record "$@" >>"$work/results.jsonl"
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
  env "$@" IO_THREADS="$io_threads" WS_TOKEN=bench-token PORT="$port" \
    REDIS_URL="redis://127.0.0.1:$redis_port/0" ${pin[@]+"${pin[@]}"} "$build/cmd/server/orvanta-server" 2>>"$server_log" &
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
  ${pin[@]+"${pin[@]}"} "$build/bench/orvanta-load" --port "$port" --token bench-token --server-pid "$server_pid" --threads 2 \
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
# moment all N are completed, and counts the commands the polling itself sent. The ceiling reference
# (its queue "ceiling") takes the number of worker processes after C.
bullmq_run() { # row round C N [script queue workers]
  local row=$1 rnd=$2 c=$3 n=$4 script=${5:-$anchor} queue=${6:-anchor} out="$work/$1-$2.json" s0="" s1="" polls=0 apid rc=0 v
  local extra=()
  [ -z "${7:-}" ] || extra=("$7")
  rcli flushall >/dev/null
  NODE_PATH="$bullmq/node_modules" ${pin[@]+"${pin[@]}"} node "$script" "$redis_port" "$n" "$c" ${extra[@]+"${extra[@]}"} \
    >"$out" 2>"$out.err" &
  apid=$!
  pids+=("$apid")
  while kill -0 "$apid" 2>/dev/null; do
    if [ -z "$s0" ]; then
      v=$(rcli get "bull:$queue:id" 2>/dev/null || true)
      if [ "${v:-0}" -ge "$n" ] 2>/dev/null; then s0=$(sample); fi
    elif [ -z "$s1" ]; then
      v=$(rcli zcard "bull:$queue:completed" 2>/dev/null || echo 0)
      polls=$((polls + 1))
      if [ "${v:-0}" -ge "$n" ]; then s1=$(sample); fi
    fi
    sleep 0.02
  done
  wait "$apid" || rc=$?
  forget "$apid"
  [ "$rc" -eq 0 ] || { echo "e2e: the BullMQ reference failed:" >&2; cat "$out.err" >&2; }
  echo "    BullMQ, concurrency $c, $n jobs${7:+, $7 worker processes}: $(cat "$out")"
  record "$row" "$rnd" bullmq "$out" "$s0" "$s1" "$polls" "$rc"
}

# ---- the cluster row: a Redis Cluster of N primaries, each pinned to a core of its own ----
cluster_ports=()
cluster_pids=()
start_cluster() { # primaries round
  local n=$1 r=$2 i port core dir
  cluster_ports=()
  cluster_pids=()
  for i in $(seq 0 $((n - 1))); do
    port=$(free_port)
    core=$(echo "$cpus" | cut -d, -f$((i + 1)))
    dir="$work/cluster-$n-$r-$i"  # a fresh node each time: no cluster state from an earlier run
    mkdir -p "$dir"
    # The bus port named too: the default (port + 10000) does not exist for a port above 55535.
    taskset -c "$core" redis-server --bind 127.0.0.1 --port "$port" --dir "$dir" --save "" \
      --appendonly no --maxclients 50000 --cluster-enabled yes --cluster-config-file nodes.conf \
      --cluster-port "$(free_port)" \
      --logfile "$dir/redis.log" &
    cluster_pids+=("$!")
    pids+=("$!")
    cluster_ports+=("$port")
  done
  for port in "${cluster_ports[@]}"; do
    for _ in $(seq 1 50); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.1; done
  done
  if [ "$n" -eq 1 ]; then
    redis-cli -p "${cluster_ports[0]}" cluster addslotsrange 0 16383 >/dev/null
  else
    local nodes=()
    for port in "${cluster_ports[@]}"; do nodes+=("127.0.0.1:$port"); done
    redis-cli --cluster create "${nodes[@]}" --cluster-yes >"$work/cluster-create-$n-$r.log" 2>&1 ||
      { echo "e2e: redis-cli --cluster create failed:" >&2; tail -3 "$work/cluster-create-$n-$r.log" >&2; exit 1; }
  fi
  for _ in $(seq 1 100); do
    local ok=1
    for port in "${cluster_ports[@]}"; do
      redis-cli -p "$port" cluster info | grep -q 'cluster_state:ok' || ok=0
    done
    [ "$ok" = 1 ] && return
    sleep 0.1
  done
  echo "e2e: the cluster of $n did not come up" >&2
  exit 1
}
stop_cluster() {
  local p
  for p in "${cluster_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${cluster_pids[@]}"; do wait "$p" 2>/dev/null || true; forget "$p"; done
}
# One sample of the cluster, as `sample` of the one Redis: commands and CPU time summed over the primaries.
sample_cluster() {
  local c=0 t=0 i v
  for i in "${!cluster_ports[@]}"; do
    v=$(redis-cli -p "${cluster_ports[$i]}" info stats | awk -F: '/^total_commands_processed/ {print $2+0}')
    c=$((c + v))
    t=$(awk -v hz="$clk_tck" -v t="$t" '{print t + ($14 + $15) / hz}' "/proc/${cluster_pids[$i]}/stat")
  done
  echo "$(date +%s.%N) $c $t"
}
cluster_run() { # round primaries
  local rnd=$1 n=$2 name="cluster-$2-$1" s0="" s1="" rc=0 lpid rest
  rest=$(echo "$cpus" | cut -d, -f4-)
  start_cluster "$n" "$rnd"
  server_log="$work/server-$name.log"
  port=$(free_port)
  env IO_THREADS=${CLUSTER_IO_THREADS:-$(( $(echo "$rest" | tr ',' '\n' | wc -l) > 2 ? $(echo "$rest" | tr ',' '\n' | wc -l) - 1 : 1 ))} \
    WS_TOKEN=bench-token PORT="$port" REDIS_CLUSTER=true REDIS_URL="redis://127.0.0.1:${cluster_ports[0]}/0" \
    taskset -c "$rest" "$build/cmd/server/orvanta-server" 2>>"$server_log" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.1; done
  : >"$work/$name.phase"
  taskset -c "$rest" "$build/bench/orvanta-load" --port "$port" --token bench-token --server-pid "$server_pid" \
    --threads 2 --phase-file "$work/$name.phase" --json "$work/$name.json" --mode drain --agents 256 \
    --backlog "$cluster_backlog" --conns 64 --seconds 300 --branches "$cluster_branches" --printer-prefix "k$n-$rnd-" \
    >"$work/$name.txt" 2>&1 &
  lpid=$!
  pids+=("$lpid")
  while kill -0 "$lpid" 2>/dev/null; do
    if [ -z "$s0" ] && grep -q '^run' "$work/$name.phase"; then s0=$(sample_cluster); fi
    if [ -z "$s1" ] && grep -q '^end' "$work/$name.phase"; then s1=$(sample_cluster); fi
    sleep 0.01
  done
  wait "$lpid" || rc=$?
  forget "$lpid"
  stop_server
  stop_cluster
  record "cluster-$n" "$rnd" ours "$work/$name.json" "$s0" "$s1" 0 "$rc"
  sed 's/^/    /' "$work/$name.txt"
}

echo "e2e: $ncpu cores ($cpus), $(node --version) BullMQ $(node -p "require('$bullmq/node_modules/bullmq/package.json').version"), redis $(redis-server --version | sed -E 's/.*v=([^ ]+).*/\1/'); rows: $rows; $rounds rounds"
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
  if want ceiling; then
    # Redis alone on the first core, everything else on the rest, for this row only.
    taskset -pc "${cpus%%,*}" "$redis_pid" >/dev/null
    pin=(taskset -c "${cpus#*,}")
    io_threads=$((ncpu > 3 ? ncpu - 2 : 1))
    for who in $first $([ "$first" = ours ] && echo bullmq || echo ours); do
      if [ "$who" = ours ]; then
        echo "== round $rnd: ours, ceiling: Redis alone on core ${cpus%%,*}, $ceiling_backlog jobs worked off by 256 agents"
        ours ceiling "$rnd" "ceiling-$rnd" -- --mode drain --agents 256 --backlog "$ceiling_backlog" --conns 64 \
          --seconds 300 --printer-prefix "c$rnd-"
      else
        bullmq_run bullmq-ceiling "$rnd" 256 "$ceiling_backlog" "$ceiling_anchor" ceiling "$ceiling_workers"
      fi
    done
    pin=()
    io_threads=$((ncpu > 1 ? ncpu - 1 : 1))
    taskset -pc "$cpus" "$redis_pid" >/dev/null
  fi
  if want cluster; then
    for n in 1 3; do
      echo "== round $rnd: ours, cluster of $n primaries (cores $(echo "$cpus" | cut -d, -f1-"$n")), $cluster_backlog jobs over $cluster_branches branches worked off by 256 agents (server and load on cores $(echo "$cpus" | cut -d, -f4-))"
      cluster_run "$rnd" "$n"
    done
  fi
done

python3 bench/e2e_table.py table "$work/results.jsonl" "$json_out"
