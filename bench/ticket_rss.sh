#!/usr/bin/env bash
# The agent's resident set with the ticket fonts loaded, while idle: Redis, the server and one agent
# printing on a stand-in printer on a loopback port (bench/ticket_printer.py), so the layout runs as
# for a real printer. One job with items
# in Latin, Cyrillic, Greek, Arabic, Hebrew, Thai, Chinese and Japanese, modifiers, notes and a QR
# code makes the agent open and use every font; then the agent idles for IDLE_SECONDS (5) and its
# VmRSS and RssAnon are read from /proc. Target: VmRSS at most 40 MiB.
#
# Usage: bench/ticket_rss.sh        BUILD=build (the folder the programs were built in)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
idle=${IDLE_SECONDS:-5}
work=$(mktemp -d /tmp/orvanta-ticket-rss.XXXXXX)
label="ticket_rss: "
. bench/processes.sh

redis_port=$(free_port)
redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$work" --save "" --appendonly no --logfile "$work/redis.log" &
pids+=($!)
for _ in $(seq 1 50); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.1; done
port=$(free_port)
WS_TOKEN=bench-token PORT=$port REDIS_URL="redis://127.0.0.1:$redis_port/0" "$build/cmd/server/orvanta-server" \
  2>"$work/server.log" &
pids+=($!)
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.1; done

python3 bench/ticket_printer.py "$work/paper.bin" >"$work/printer.port" &
pids+=($!)
for _ in $(seq 1 50); do [ -s "$work/printer.port" ] && break; sleep 0.1; done
"$build/clients/agent/orvanta-agent" -server "ws://127.0.0.1:$port/ws" -token bench-token -printer kitchen \
  -output "tcp://127.0.0.1:$(cat "$work/printer.port")" -ledger "$work/agent.ledger" -paper 80 \
  -logo tests/golden/ticket_logo.png 2>"$work/agent.log" &
agent=$!
pids+=("$agent")
for _ in $(seq 1 100); do grep -q "session ready" "$work/agent.log" && break; sleep 0.1; done

curl -sf -X POST "http://127.0.0.1:$port/v1/jobs" -H "X-WS-TOKEN: bench-token" -d '{
  "restaurant_id":"1","branch_id":"101","order_ref":"T1","default_printer_id":"kitchen",
  "qr_code":"https://orvanta.example/o/1",
  "items":[
    {"name":"Crème brûlée","quantity":1,"category":"Desserts","modifiers":["sans sucre"],"notes":"noix"},
    {"name":"Борщ","quantity":1,"category":"Суп"},{"name":"Μουσακάς","quantity":1,"category":"Κύρια"},
    {"name":"شاورما دجاج","quantity":1,"category":"مشويات"},{"name":"שניצל","quantity":1,"category":"עיקריות"},
    {"name":"ผัดไทย","quantity":1,"category":"อาหารไทย"},{"name":"宫保鸡丁","quantity":1,"category":"热菜"},
    {"name":"味噌ラーメン","quantity":1,"category":"麺類","notes":"大盛り"}]}' >/dev/null
for _ in $(seq 1 100); do grep -q "ack sent" "$work/agent.log" && break; sleep 0.1; done
grep -q "printed task=" "$work/agent.log" || { echo "${label}the agent printed nothing"; cat "$work/agent.log"; exit 1; }
sleep "$idle"
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$agent/status")
anon=$(awk '/^RssAnon/ {print $2}' "/proc/$agent/status")
echo "${label}agent idle after printing a ticket in 8 scripts: VmRSS $((rss / 1024)).$(((rss % 1024) * 10 / 1024)) MiB (${rss} kB), RssAnon ${anon} kB; ticket $(stat -c %s "$work/paper.bin") bytes"
[ "$rss" -le $((40 * 1024)) ] || { echo "${label}over the 40 MiB target"; exit 1; }
