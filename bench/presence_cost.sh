#!/usr/bin/env bash
# What idle agents cost Redis, presence included: Redis, the server (WS_PING_SECONDS, default 5 here)
# and AGENTS (200) idle agents of the load tool in one branch; once they are connected and settled,
# INFO commandstats is read, then again SECONDS (60) later. Prints the commands Redis ran in between,
# per command and in all, and per agent per second and per agent per ping period (a Lua script's
# own calls are counted under their own names, beside the EVALSHA that ran them).
#
# Usage: bench/presence_cost.sh        BUILD=build (configured there; the targets are built here)
#        BRANCH_HISTORY=1 PRINTER_ALERT_SECONDS=5 bench/presence_cost.sh   (the alert rounds' share)
set -euo pipefail
cd "$(dirname "$0")/.."
agents=${AGENTS:-200}
secs=${SECONDS_MEASURED:-60}
ping=${WS_PING_SECONDS:-5}
build=${BUILD:-build}
cmake --build "$build" -j 2 --target orvanta-server orvanta-load >/dev/null

work=$(mktemp -d /tmp/orvanta-presence-cost.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

rport=$(free_port)
redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
until redis-cli -p "$rport" ping >/dev/null 2>&1; do sleep 0.1; done
port=$(free_port)
WS_TOKEN=t PORT=$port REDIS_URL=redis://127.0.0.1:$rport/0 WS_PING_SECONDS=$ping PRINTER_ALERT_SECONDS=${PRINTER_ALERT_SECONDS:-60} \
  "$build/cmd/server/orvanta-server" 2>"$work/server.log" &
pids+=($!)
until curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1; do sleep 0.1; done
"$build/bench/orvanta-load" --port "$port" --token t --agents "$agents" --mode idle --seconds $((secs + 3 * ping + 30)) \
  --phase-file "$work/phase" >"$work/load.log" 2>&1 &
pids+=($!)
until grep -q run "$work/phase" 2>/dev/null; do sleep 0.2; done
# BRANCH_HISTORY=1: the branch has had jobs for every agent's printer (as job creation indexes them),
# so that each alert round checks it.
if [ "${BRANCH_HISTORY:-0}" = 1 ]; then
  redis-cli -p "$rport" sadd pj:dispatch:branches "$(printf '1\t101')" >/dev/null
  for i in $(seq 0 $((agents - 1))); do echo "SADD pj:printerstreams:1:101 load-$i"; done | redis-cli -p "$rport" >/dev/null
fi
sleep $((2 * ping))  # the connects' own commands are over

stats() { redis-cli -p "$rport" info commandstats | tr -d '\r' | sed -n 's/^cmdstat_\([a-z|]*\):calls=\([0-9]*\),.*/\1 \2/p' | sort; }
stats >"$work/before"
sleep "$secs"
stats >"$work/after"
connected=$(curl -fs "http://127.0.0.1:$port/metrics" | python3 -c 'import json,sys; print(json.load(sys.stdin)["connected_agents"])')
# INFO itself is not the system's.
join -a2 -e0 -o 0,1.2,2.2 "$work/before" "$work/after" | awk -v a="$connected" -v s="$secs" -v p="$ping" '
  $1 != "info" { d = $3 - $2; if (d > 0) { printf "%-12s %8d  %.4f /agent/s\n", $1, d, d / a / s; t += d } }
  END { printf "%-12s %8d  %.4f /agent/s  %.2f /agent/ping period (%d agents, %d s, ping %d s)\n", "all", t, t / a / s, t / a / s * p, a, s, p }'
