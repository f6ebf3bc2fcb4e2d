#!/usr/bin/env bash
# How long one script call of the periodic passes holds Redis at a large branch: PRINTERS (16000)
# printers in one branch, every one with a dispatch stream and a task waiting and no agent, all of them
# registered. The server (alerts every second, webhooks on so that every episode is written to the
# outbox) raises an alert for each, then runs further rounds with all of them in alert; the printer
# status route and /metrics are read once each. Every call Redis runs is logged (SLOWLOG, threshold 0),
# and the calls of the alert check and of the status read are reported: how many, the longest, the
# 99th percentile, the median, and all of them summed, in Redis's own time. The reference, measured in the
# same run: Redis's own time per SET under redis-benchmark.
#
# Usage: bench/pass_slices.sh [server binary]     (default build/cmd/server/orvanta-server)
#   PRINTERS=16000   ROUNDS=3 (alert rounds after the one that raised every alert)
set -euo pipefail
cd "$(dirname "$0")/.."
server=${1:-build/cmd/server/orvanta-server}
printers=${PRINTERS:-16000}
rounds=${ROUNDS:-3}
work=$(mktemp -d /tmp/orvanta-pass-slices.XXXXXX)
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
rport=$(free_port)
redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" --logfile "$work/redis.log" &
rpid=$!
trap 'kill $rpid ${spid:-} 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 50); do redis-cli -p "$rport" ping >/dev/null 2>&1 && break; sleep 0.1; done
rc() { redis-cli -p "$rport" "$@"; }

# The branch as job creation leaves it: the branch indexed, each printer with its stream and in the set
# of printers with streams, and registered.
rc eval "
for i = 1, tonumber(ARGV[1]) do
  local p = 'p-' .. i
  redis.call('XADD', 'pj:stream:1:101:' .. p, '*', 'task_id', 't-' .. i, 'job_id', 'j-' .. i)
  redis.call('SADD', 'pj:printerstreams:1:101', p)
  redis.call('SADD', 'pj:printers:1:101', p)
end
redis.call('SADD', 'pj:dispatch:branches', '1\t101')
return 1" 0 "$printers" >/dev/null
sleep 1.2  # every task older than the alert time

rc config set slowlog-max-len 1000000 >/dev/null
rc config set slowlog-log-slower-than 0 >/dev/null
rc slowlog reset >/dev/null
port=$(free_port)
env WS_TOKEN=bench-token PORT="$port" REDIS_URL="redis://127.0.0.1:$rport/0" PRINTER_ALERT_SECONDS=1 \
  WEBHOOK_URLS="http://127.0.0.1:$(free_port)/hook" "$server" 2>"$work/server.log" &
spid=$!
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
for _ in $(seq 1 600); do
  [ "$(grep -c 'printer alert ' "$work/server.log" || true)" -ge "$printers" ] && break
  sleep 0.1
done
sleep "$rounds"
curl -sf -H 'X-WS-TOKEN: bench-token' "http://127.0.0.1:$port/v1/printers/status?restaurant_id=1&branch_id=101" |
  python3 -c 'import json, sys; print("printer status lists", len(json.load(sys.stdin)["printers"]), "printers")'
curl -sf "http://127.0.0.1:$port/metrics/prometheus" 2>/dev/null | grep -c '^orvanta_printer_pending_tasks{' |
  sed 's/^/prometheus lists /; s/$/ printers with tasks pending/' || true
rc config set slowlog-log-slower-than 10000 >/dev/null
rc --json slowlog get -1 >"$work/slowlog.json"
echo "alert lines: $(grep -c 'printer alert ' "$work/server.log") for $printers printers"

rc config resetstat >/dev/null
redis-benchmark -p "$rport" -q -n 200000 -t set >/dev/null
ref=$(rc info commandstats | tr -d '\r' | sed -n 's/^cmdstat_set:.*usec_per_call=\([0-9.]*\).*/\1/p')

python3 - "$work/slowlog.json" "$ref" <<'EOF'
import json, statistics, sys
log, ref = json.load(open(sys.argv[1])), float(sys.argv[2])
calls = {"alert check": [], "status read": []}
for entry in log:
    usec, args = entry[2], entry[3]
    if not args or args[0].lower() not in ("evalsha", "eval") or len(args) < 4:
        continue
    first = args[3]
    if first.startswith("pj:presence:"):
        calls["alert check"].append(usec)
    elif first.startswith("pj:printers:"):
        calls["status read"].append(usec)
for name, us in calls.items():
    if not us:
        print(f"{name:12}: no calls")
        continue
    us.sort()
    p99 = us[min(len(us) - 1, int(len(us) * 0.99))]
    print(f"{name:12}: {len(us):6d} calls  longest {us[-1] / 1000:8.2f} ms  p99 {p99 / 1000:7.2f} ms"
          f"  median {statistics.median(us) / 1000:7.2f} ms  all {sum(us) / 1000:8.1f} ms"
          f"  longest = {us[-1] / ref:7.0f} SETs")
print(f"reference   : one SET under redis-benchmark {ref:.2f} us of Redis's time")
EOF
