#!/usr/bin/env bash
# Smoke run of real agents: Redis, the server and AGENTS (100) orvanta-agent processes, one printer
# each, failing FAIL_RATE (10) % of their tasks with failed_retry. For the given seconds (default 60)
# the load tool creates RATE (50) jobs per second round robin over those printers (it connects no
# agent of its own); then every job is read back with GET /v1/jobs/{id} until all are final (completed,
# or failed once a task is dead-lettered) or DRAIN_SECONDS (120) have passed. Prints the counts, the
# server's counters and the agents' resident sets (min/median/max of VmRSS and RssAnon).
#
# Usage: bench/agents_smoke.sh [seconds]     BUILD=build-bench (Release; configured and built here)
# Exit status 1 when a job is not final, an agent died, or an agent did not stop cleanly on SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
agents=${AGENTS:-100}
rate=${RATE:-50}
fail_rate=${FAIL_RATE:-10}
drain_secs=${DRAIN_SECONDS:-120}
build=${BUILD:-build-bench}
ulimit -n "$(ulimit -Hn)"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTA_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvanta-server orvanta-load orvanta-agent >/dev/null

work=$(mktemp -d /tmp/orvanta-agents-smoke.XXXXXX)
label=""
agent_pids=()
# The agents stop before the server and Redis.
before_cleanup() {
  local p
  for p in "${agent_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${agent_pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
. bench/processes.sh
metric() { curl -sf "http://127.0.0.1:$port/metrics" | python3 -c "import json,sys; print(json.load(sys.stdin).get('$1', -1))"; }

redis_port=$(free_port)
redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$work" --save "" --appendonly no --maxclients 10000 \
  --logfile "$work/redis.log" &
pids+=($!)
for _ in $(seq 1 50); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.1; done

port=$(free_port)
WS_TOKEN=bench-token PORT=$port REDIS_URL="redis://127.0.0.1:$redis_port/0" \
  "$build/cmd/server/orvanta-server" 2>"$work/server.log" &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.1; done

echo "agents_smoke: $agents agents failing $fail_rate % of tasks, $rate jobs/s for $secs s"
for i in $(seq 0 $((agents - 1))); do  # printers smoke-0 ... as the load tool numbers them
  "$build/clients/agent/orvanta-agent" -server "ws://127.0.0.1:$port/ws" -token bench-token -printer "smoke-$i" \
    -name "agent-$i" -fail-rate "$fail_rate" 2>"$work/agent-$i.log" &
  agent_pids+=($!)
done
for _ in $(seq 1 300); do [ "$(metric connected_agents)" -ge "$agents" ] && break; sleep 0.1; done
echo "  connected agents: $(metric connected_agents)"

# The load tool stops creating after the given seconds and waits up to the drain time for the
# server's count of final outcomes to catch up; the check below reads every job itself.
load_rc=0
"$build/bench/orvanta-load" --port "$port" --token bench-token --agents 0 --printers "$agents" \
  --printer-prefix smoke- --mode rate --rate "$rate" --conns 8 --seconds "$secs" --drain-seconds "$drain_secs" \
  --job-ids "$work/jobs.txt" >"$work/load.txt" 2>&1 &
load_pid=$!
pids+=("$load_pid")
wait "$load_pid" || load_rc=$?
forget "$load_pid"
grep -E 'jobs created|POST latency|books' "$work/load.txt" | sed 's/^/  /'

# The agents' memory after a minute of work, while still connected.
alive=0
for p in "${agent_pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=$((alive + 1)); done
python3 - "${agent_pids[@]}" <<'PY'
import statistics, sys
rss, anon = [], []
for pid in sys.argv[1:]:
    try:
        f = dict(l.split(":", 1) for l in open(f"/proc/{pid}/status"))
    except OSError:
        continue
    rss.append(int(f["VmRSS"].split()[0]) / 1024)
    anon.append(int(f["RssAnon"].split()[0]) / 1024)
for name, v in (("VmRSS", rss), ("RssAnon", anon)):
    if v:
        print(f"  agents' {name:<8} min {min(v):.1f} MiB, median {statistics.median(v):.1f} MiB, max {max(v):.1f} MiB (of {len(v)})")
PY

# Every job read back until it is final.
check_rc=0
python3 - "$port" "$work/jobs.txt" "$drain_secs" <<'PY' || check_rc=$?
import http.client, json, sys, time
port, ids, limit = int(sys.argv[1]), [l.strip() for l in open(sys.argv[2]) if l.strip()], float(sys.argv[3])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
def get(job):
    global conn
    for _ in range(3):
        try:
            conn.request("GET", f"/v1/jobs/{job}")
            r = conn.getresponse()
            return r.status, r.read()
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    return 0, b""
final, pending = {}, set(ids)
deadline = time.time() + limit
while pending and time.time() < deadline:
    for job in sorted(pending):
        status, body = get(job)
        if status != 200:
            continue
        d = json.loads(body)
        tasks = [t.get("status") for t in d.get("tasks", [])]
        js = d["job"].get("status")
        if js in ("completed", "failed") and all(t in ("completed", "failed") for t in tasks):
            final[job] = (js, sum(int(t.get("attempts", 0)) for t in d.get("tasks", [])))
            pending.discard(job)
    if pending:
        time.sleep(1)
done = sum(1 for s, _ in final.values() if s == "completed")
dead = sum(1 for s, _ in final.values() if s == "failed")
attempts = sum(a for _, a in final.values())
print(f"  jobs: {len(ids)} created, {done} completed, {dead} dead-lettered, {len(pending)} not final"
      + (f"; {attempts / max(len(final), 1):.3f} attempts per final job" if final else ""))
bad = [i for i in ids if i == "?"]
if bad:
    print(f"  {len(bad)} created jobs without an ID in the reply")
for job in sorted(pending)[:5]:
    print(f"  not final: {job}: {get(job)[1].decode(errors='replace')[:300]}")
sys.exit(1 if pending or bad or not ids else 0)
PY
echo "  server counters: $(curl -sf "http://127.0.0.1:$port/metrics")"
acks=$(cat "$work"/agent-*.log | grep -c 'ack sent' || true)
failed_acks=$(cat "$work"/agent-*.log | grep -c 'ack sent.*status=failed_retry' || true)
disconnects=$(cat "$work"/agent-*.log | grep -c 'disconnected' || true)
echo "  agents: $alive of $agents running at the end; $acks acks sent ($failed_acks failed_retry); $disconnects disconnects"

# The agents are stopped with SIGTERM and must exit 0.
for p in "${agent_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
unclean=0
for p in "${agent_pids[@]}"; do
  rc=0
  wait "$p" || rc=$?
  [ "$rc" -eq 0 ] || unclean=$((unclean + 1))
done
agent_pids=()
echo "  agents stopped with SIGTERM: $((agents - unclean)) exited 0, $unclean did not"

[ "$load_rc" -eq 0 ] || echo "  the load tool exited with status $load_rc (see the books line)"
if [ "$check_rc" -ne 0 ] || [ "$alive" -ne "$agents" ] || [ "$unclean" -ne 0 ]; then
  echo "agents_smoke: FAILED"
  exit 1
fi
echo "agents_smoke: every job final"
