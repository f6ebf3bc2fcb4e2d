#!/usr/bin/env bash
# Where Redis's time goes while a backlog is worked off: Redis alone on one core, the server and
# orvanta-load on others, BACKLOG jobs created and then worked off by 256 agents. Prints Redis's CPU
# per completed task over the working-off and, from INFO commandstats, each command's calls and
# microseconds per task (the commands a script runs are counted apart from the EVALSHA that runs it,
# whose time includes theirs). With SLOWLOG=1 every call is logged too (threshold 0), saved in the
# folder named at the end, to split EVALSHA by script.
#
# Usage: bench/redis_cost.sh [server binary] [load binary]     (default: the binaries of build/)
#   BACKLOG=20000   REDIS_CORE=0   OTHER_CORES=1-3   SLOWLOG=1
# The cores must be free of other work for the figures to mean much; compare two binaries by running
# them in turns and looking at the ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
server=${1:-build/cmd/server/orvanta-server}
load=${2:-build/bench/orvanta-load}
jobs=${BACKLOG:-20000}
redis_core=${REDIS_CORE:-0}
others=${OTHER_CORES:-1-3}
work=$(mktemp -d /tmp/orvanta-redis-cost.XXXXXX)
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
rport=$(free_port)
taskset -c "$redis_core" redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
  --logfile "$work/redis.log" --maxclients 50000 &
rpid=$!
trap 'kill $rpid ${spid:-} 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do redis-cli -p "$rport" ping >/dev/null 2>&1 && break; sleep 0.1; done
rc() { redis-cli -p "$rport" "$@"; }
port=$(free_port)
env IO_THREADS=2 WS_TOKEN=bench-token PORT="$port" REDIS_URL="redis://127.0.0.1:$rport/0" \
  taskset -c "$others" "$server" 2>"$work/server.log" &
spid=$!
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
: >"$work/phase"
taskset -c "$others" "$load" --port "$port" --token bench-token --server-pid "$spid" --threads 2 \
  --phase-file "$work/phase" --json "$work/load.json" --mode drain --agents 256 --backlog "$jobs" --conns 64 \
  --seconds 300 --printer-prefix p- >"$work/load.txt" 2>&1 &
lpid=$!
hz=$(getconf CLK_TCK)
cpu() { awk -v hz="$hz" '{print ($14 + $15) / hz}' "/proc/$rpid/stat"; }
s0=""
while kill -0 "$lpid" 2>/dev/null; do
  if [ -z "$s0" ] && grep -q '^run' "$work/phase"; then
    s0=$(cpu); t0=$(date +%s.%N)
    rc config resetstat >/dev/null
    if [ -n "${SLOWLOG:-}" ]; then
      rc config set slowlog-max-len 1000000 >/dev/null
      rc config set slowlog-log-slower-than 0 >/dev/null
      rc slowlog reset >/dev/null
    fi
  fi
  grep -q '^end' "$work/phase" && break
  sleep 0.01
done
s1=$(cpu); t1=$(date +%s.%N)
[ -z "${SLOWLOG:-}" ] || rc config set slowlog-log-slower-than 10000 >/dev/null
wait "$lpid" || true
grep -E 'acknowledged|books' "$work/load.txt"
python3 -c "
s0, s1, t0, t1, n = map(float, '$s0 $s1 $t0 $t1 $jobs'.split())
print(f'redis CPU {s1 - s0:.2f} s over {t1 - t0:.2f} s: share {(s1 - s0) / (t1 - t0):.2f} of its core, {(s1 - s0) / n * 1e6:.1f} µs per task')"
rc info commandstats | tr -d '\r' | python3 -c "
import re, sys
n = float($jobs)
rows = [(m[1], int(m[2]), int(m[3])) for m in (re.match(r'cmdstat_(\S+):calls=(\d+),usec=(\d+)', l) for l in sys.stdin) if m]
for c, calls, us in sorted(rows, key=lambda r: -r[2])[:20]:
    print(f'  {c:22} {calls / n:6.2f} calls/task {us / n:8.2f} µs/task {us / max(calls, 1):7.2f} µs/call')"
[ -z "${SLOWLOG:-}" ] || rc slowlog get 1000000 >"$work/slowlog.txt"
echo "logs in $work"
