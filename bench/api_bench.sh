#!/usr/bin/env bash
# Loads the HTTP API with wrk on loopback and prints requests per second and latency percentiles,
# next to references measured in the same run: nginx (one worker per core, `return 200` with a small
# JSON body) for GET /health, and the store's own CreateJob rate (bench/store_bench) for POST /v1/jobs.
#
# Usage: bench/api_bench.sh [seconds] [connections]     (default 10 s, 64 connections)
# Needs a Release build in build-bench/ (made here if missing), wrk, nginx and redis-server.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
conns=${2:-64}
threads=2
rounds=${ROUNDS:-3}

if [ ! -x build-bench/cmd/server/orvanta-server ] || [ ! -x build-bench/bench/store_bench ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DORVANTA_BENCH=ON >/dev/null
fi
cmake --build build-bench -j "$(nproc)" --target orvanta-server store_bench >/dev/null

work=$(mktemp -d /tmp/orvanta-api-bench.XXXXXX)
label="api_bench: "
. bench/processes.sh

redis_port=$(free_port)
redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$work" --save "" --appendonly no --logfile "$work/redis.log" &
pids+=($!)
api_port=$(free_port)
health_port=$(free_port)
nginx_port=$(free_port)
for _ in $(seq 1 50); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.1; done

# For the endpoints that go to Redis, Redis gets a core of its own: that server runs one thread fewer
# than the machine has cores. GET /health is served as nginx is, by a server with one thread per core.
io_threads=$(( $(nproc) > 1 ? $(nproc) - 1 : 1 ))
IO_THREADS=$io_threads WS_TOKEN=bench-token PORT=$api_port REDIS_URL="redis://127.0.0.1:$redis_port/0" \
  build-bench/cmd/server/orvanta-server 2>"$work/server.log" &
pids+=($!)
WS_TOKEN=bench-token PORT=$health_port REDIS_URL="redis://127.0.0.1:$redis_port/0" \
  build-bench/cmd/server/orvanta-server 2>"$work/server-health.log" &
pids+=($!)

cat >"$work/nginx.conf" <<NGINX
worker_processes $(nproc);
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx-body;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type application/json; return 200 '{"status":"ok"}\n'; }
  }
}
NGINX
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
for port in "$api_port" "$health_port"; do
  for _ in $(seq 1 50); do curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.1; done
done

job_body='{"restaurant_id":"1","branch_id":"1","order_ref":"bench","items":[{"name":"Burger","quantity":1,"category":"grill"},{"name":"Cola","quantity":2,"category":"bar"}],"routing_by_category":{"bar":"bar-1"},"default_printer_id":"kitchen-1"}'
cat >"$work/post_job.lua" <<LUA
wrk.method = "POST"
wrk.body = '$job_body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-WS-TOKEN"] = "bench-token"
LUA

run() { # name url [script]
  local name=$1 url=$2 script=${3:-}
  local out
  if [ -n "$script" ]; then
    out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$script" "$url")
  else
    out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$url")
  fi
  local rps p50 p90 p99 non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p90=$(awk '$1=="90%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  printf '%-34s %10s req/s  p50 %-9s p90 %-9s p99 %-9s %s\n' "$name" "$rps" "$p50" "$p90" "$p99" "${non2xx:+non-2xx: $non2xx}"
  echo "$rps" >"$work/$name.rps"
}

cpu_ticks() { local t=0 f; for f in /proc/"$1"/task/*/stat; do t=$((t + $(awk '{print $14 + $15}' "$f"))); done; echo "$t"; }
hz=$(getconf CLK_TCK)
server_pid=${pids[1]}
redis_pid=${pids[0]}

# Each pair whose ratio is a target is measured $rounds times (ROUNDS, default 3), alternately, and the
# ratios are taken from the means: on a small machine one run of either can be off by a sixth.
echo "api_bench: wrk -t$threads -c$conns -d${secs}s on loopback, $(nproc) cores; orvanta-server IO_THREADS=$io_threads for /v1, one thread per core for /health"
for round in $(seq 1 "$rounds"); do
  run "nginx-return-200-$round" "http://127.0.0.1:$nginx_port/health"
  run "GET-health-$round" "http://127.0.0.1:$health_port/health"
  # Every POST run starts from an empty Redis, as the store bench's CreateJob does.
  redis-cli -p "$redis_port" flushall >/dev/null
  s0=$(cpu_ticks "$server_pid"); r0=$(cpu_ticks "$redis_pid")
  run "POST-v1-jobs-$round" "http://127.0.0.1:$api_port/v1/jobs" "$work/post_job.lua"
  s1=$(cpu_ticks "$server_pid"); r1=$(cpu_ticks "$redis_pid")
  echo "  during POST: orvanta-server $(( (s1 - s0) * 100 / hz / secs ))% of a core, redis-server $(( (r1 - r0) * 100 / hz / secs ))%"
  store_rate=$(build-bench/bench/store_bench "$secs" 2>/dev/null | awk '/^CreateJob, 64 callers/ { for (i = 1; i < NF; i++) if ($(i + 1) == "jobs/s") print $i }')
  echo "store CreateJob (store_bench, 64 callers, same job): $store_rate jobs/s"
  echo "$store_rate" >"$work/store-$round.rps"
done
redis-cli -p "$redis_port" flushall >/dev/null
job_id=$(curl -s -X POST -H 'X-WS-TOKEN: bench-token' -d "$job_body" "http://127.0.0.1:$api_port/v1/jobs" | sed -E 's/.*"job_id":"([^"]+)".*/\1/' | head -c 36)
run GET-v1-jobs-id "http://127.0.0.1:$api_port/v1/jobs/$job_id"

mean() { cat "$@" | awk '{ s += $1; n++ } END { print s / n }'; }
awk -v h="$(mean "$work"/GET-health-*.rps)" -v n="$(mean "$work"/nginx-return-200-*.rps)" \
    -v j="$(mean "$work"/POST-v1-jobs-*.rps)" -v s="$(mean "$work"/store-*.rps)" -v r="$rounds" 'BEGIN {
  printf "GET /health / nginx:             %.2f (target >= 0.70; means of %d runs each)\n", h / n, r;
  printf "POST /v1/jobs / store CreateJob: %.2f (target >= 0.70; means of %d runs each)\n", j / s, r;
}'
