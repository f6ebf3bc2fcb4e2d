#!/usr/bin/env bash
# Agents on "/ws" through the real server, next to the job store's own claim-and-complete rate
# measured in the same run (bench/store_bench):
#   - idle agents (1,000 and 5,000 by default): server RSS per connected agent, connects per second,
#     and the idle cost on Redis (commands per second per agent);
#   - dispatch with 64 and 256 agents that acknowledge at once and 64 POSTs in flight: tasks
#     acknowledged per second, as a share of the store's claim + complete cycles per second, and
#     Redis commands per delivered task;
#   - idle kept-alive HTTP connections: server RSS per connection, next to nginx's.
#
# Usage: bench/dispatch_bench.sh [seconds] [idle agent counts...]   (default 10 s; 1000 5000)
# Needs a Release build in build-bench/ (made here if missing), redis-server and nginx.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
shift || true
idle_counts=("$@")
[ ${#idle_counts[@]} -gt 0 ] || idle_counts=(1000 5000)
ulimit -n "$(ulimit -Hn)"

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DORVANTA_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target orvanta-server store_bench orvanta-load >/dev/null

work=$(mktemp -d /tmp/orvanta-dispatch-bench.XXXXXX)
label="dispatch_bench: "
. bench/processes.sh
commands() { redis-cli -p "$redis_port" info stats | awk -F: '/^total_commands_processed/ {print $2+0}'; }

redis_port=$(free_port)
redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$work" --save "" --appendonly no --maxclients 50000 \
  --logfile "$work/redis.log" &
pids+=($!)
for _ in $(seq 1 50); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.1; done

start_server() { # port
  IO_THREADS=$(( $(nproc) > 1 ? $(nproc) - 1 : 1 )) WS_TOKEN=bench-token PORT=$1 \
    REDIS_URL="redis://127.0.0.1:$redis_port/0" build-bench/cmd/server/orvanta-server 2>>"$work/server.log" &
  server_pid=$!
  pids+=($server_pid)
  for _ in $(seq 1 50); do curl -sf "http://127.0.0.1:$1/health" >/dev/null 2>&1 && break; sleep 0.1; done
}

echo "dispatch_bench: $(nproc) cores, ${secs} s per phase"
for n in "${idle_counts[@]}"; do
  [ "$n" -gt 0 ] || continue
  port=$(free_port)
  start_server "$port"
  echo "== $n idle agents"
  c0=$(commands)
  build-bench/bench/orvanta-load --port "$port" --token bench-token --agents "$n" --mode idle --seconds "$secs" \
    --server-pid "$server_pid" --printer-prefix "idle-$n-" --json "$work/idle-$n.json" | sed 's/^/  /'
  c1=$(commands)
  awk -v c="$((c1 - c0))" -v n="$n" -v s="$secs" 'BEGIN { printf "  Redis commands per second per idle agent (connect + hold): %.2f\n", c / (s + 1) / n }'
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; forget "$server_pid"
done

# The store's rate and the dispatcher's are measured in turns, ROUNDS times (default 3), and the
# ratios taken from the means: on two shared cores a single run of either can be off by a third.
backlog=${BACKLOG:-20000}
rounds=${ROUNDS:-3}
for round in $(seq 1 "$rounds"); do
  store_rate=$(build-bench/bench/store_bench 3 2>/dev/null | awk '/^claim \+ complete/ { for (i = 1; i < NF; i++) if ($(i + 1) == "cycles/s") print $i }')
  echo "== round $round: store claim + complete (store_bench, 64 workers on 64 printers): ${store_rate} cycles/s"
  echo "$store_rate" >>"$work/store.rates"
  for n in 64 256; do
    port=$(free_port)
    start_server "$port"
    redis-cli -p "$redis_port" flushall >/dev/null
    # A backlog made first, then worked off by agents that acknowledge at once: the dispatcher's own
    # cycle rate, without a producer competing for the cores.
    echo "== round $round: dispatch, $n agents acknowledging at once, working off $backlog queued jobs"
    build-bench/bench/orvanta-load --port "$port" --token bench-token --agents "$n" --mode drain --backlog "$backlog" \
      --conns 64 --seconds 120 --server-pid "$server_pid" --printer-prefix "d$n-" --json "$work/dispatch-$n.json" \
      > "$work/dispatch-$n.txt" &
    load_pid=$!
    # Redis commands counted from the moment the backlog is in.
    until grep -q . "$work/dispatch-$n.txt" 2>/dev/null || [ "$(redis-cli -p "$redis_port" dbsize)" -ge $((backlog * 3)) ]; do sleep 0.05; done
    c0=$(commands)
    wait "$load_pid" || true
    c1=$(commands)
    grep -E "tasks acknowledged|books|connects" "$work/dispatch-$n.txt" | sed 's/^/  /'
    python3 - "$work/dispatch-$n.json" "$((c1 - c0))" "$work/dispatch-$n.rates" <<'PY'
import json, sys
r = json.load(open(sys.argv[1])); cmds = int(sys.argv[2])
print(f"  Redis commands per delivered task (claims, outcome, idle claims while draining): {cmds / max(r['created'], 1):.1f}")
open(sys.argv[3], "a").write(f"{r['acked_per_sec']}\n")
PY
    kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; forget "$server_pid"
  done
done
python3 - "$work" <<'PY'
import sys
w = sys.argv[1]
mean = lambda f: (lambda v: sum(v) / len(v))([float(x) for x in open(f"{w}/{f}") if x.strip()])
store = mean("store.rates")
print(f"== means over the rounds: store claim + complete {store:.0f} cycles/s")
for n in (64, 256):
    d = mean(f"dispatch-{n}.rates")
    print(f"  {n} agents: {d:.0f} tasks acknowledged/s = {d / store * 100:.0f} % of the store's rate")
PY

# Idle kept-alive HTTP connections: RSS growth per connection, server next to nginx.
port=$(free_port)
start_server "$port"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<NGINX
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 8192; }
http { access_log off; client_body_temp_path $work/nginx-body; keepalive_timeout 300;
  server { listen 127.0.0.1:$nginx_port; location / { return 200 'ok'; } } }
NGINX
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
sleep 0.5
nginx_worker=$(pgrep -P "$(cat "$work/nginx.pid")" | head -1)
python3 - "$port" "$server_pid" "$nginx_port" "$nginx_worker" <<'PY'
import socket, sys, time
def rss(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1])
def hold(port, pid, n=2000):
    before = rss(pid); socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"); s.recv(4096); socks.append(s)
    time.sleep(0.5); after = rss(pid)
    for s in socks: s.close()
    return (after - before) / n
print(f"== idle kept-alive HTTP connections (2,000 after one request each)")
print(f"  orvanta-server: {hold(int(sys.argv[1]), int(sys.argv[2])):.2f} KiB per connection")
print(f"  nginx worker:   {hold(int(sys.argv[3]), int(sys.argv[4])):.2f} KiB per connection")
PY
