#!/usr/bin/env bash
# Installs the built packages on this machine and checks what an installer meets first: the server's
# environment file (every setting of the README, a generated token, mode 0640 root:orvanta), an agent
# instance made with orvanta-agent-setup (0600 root:orvanta), both environment files readable alike by
# systemd and a POSIX shell, the agent unit's device access, its refusal to start without a printer
# output, then the server and the agent started, a job printed to a file and completed. Finally it
# purges both packages and checks the machine is as before: no user or group orvanta, no /etc/orvanta,
# no agent state, no unit files or links, no package left that was not there.
# Where systemd runs (PID 1), the units are started with systemctl; elsewhere the units' ExecStart
# lines run with their EnvironmentFile and User, as systemd would run them.
# Usage: packaging/install_test.sh [DIR]   (DIR holds the .deb files; default: build them with scripts/package)
# Needs root. Refuses to run where orvanta-server, orvanta-agent or a user orvanta is already present,
# since removing them afterwards would not leave the machine as it was.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "install test: FAIL: $*" >&2; exit 1; }
say() { echo "install test: $*"; }

[ "$(id -u)" -eq 0 ] || fail "needs root (apt-get install)"
for p in orvanta-server orvanta-agent; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed"; then
    fail "$p is already installed here; the test would remove it"
  fi
done
getent passwd orvanta >/dev/null && fail "a user orvanta exists already; the test would remove it"
[ -e /etc/orvanta ] && fail "/etc/orvanta exists already; the test would remove it"
getent group orvanta >/dev/null && fail "a group orvanta exists already; the test would remove it"
[ -e /var/lib/orvanta ] && fail "/var/lib/orvanta exists already; the test would remove it"

if [ $# -ge 1 ]; then
  deb_dir=$(cd "$1" && pwd)
else
  deb_dir=$(cd "$(dirname "$(scripts/package | tail -n 1)")" && pwd)
fi
debs=("$deb_dir"/orvanta-server_*.deb)
server_deb=${debs[-1]}
debs=("$deb_dir"/orvanta-agent_*.deb)
agent_deb=${debs[-1]}
{ [ -f "$server_deb" ] && [ -f "$agent_deb" ]; } || fail "no orvanta-server and orvanta-agent packages in $deb_dir"

work=$(mktemp -d /tmp/orvanta-install-test.XXXXXX)
pids=()
installed=0
with_systemd=0
[ -d /run/systemd/system ] && [ "$(ps -p 1 -o comm=)" = systemd ] && with_systemd=1

packages_now() { dpkg-query -W -f='${Package} ${db:Status-Status}\n' | awk '$2 == "installed" {print $1}' | sort; }
packages_now >"$work/packages.before"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

cleanup() {
  local status=$?
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  if [ $installed -eq 1 ]; then
    [ $with_systemd -eq 1 ] && systemctl stop 'orvanta-agent@*.service' orvanta-server.service 2>/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q orvanta-server orvanta-agent >"$work/purge.log" 2>&1 \
      || { cat "$work/purge.log"; status=1; }
    # Packages apt pulled in for ours (none where setup ran) go as well.
    comm -13 "$work/packages.before" <(packages_now) >"$work/packages.added"
    if [ -s "$work/packages.added" ]; then
      mapfile -t added <"$work/packages.added"
      DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${added[@]}" >>"$work/purge.log" 2>&1
    fi
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

# A Redis of the test's own on a free port; the server is pointed at it through its environment file.
redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
  --logfile "$work/redis.log" --daemonize no &
pids+=($!)
for _ in $(seq 50); do redis-cli -p "$redis_port" ping 2>/dev/null | grep -q PONG && break; sleep 0.1; done
redis-cli -p "$redis_port" ping | grep -q PONG || fail "redis-server did not start"

say "installing $(basename "$server_deb") $(basename "$agent_deb")"
installed=1
# Recommends (redis-server) are left out: the test brings its own Redis and must not leave one behind.
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$server_deb" "$agent_deb" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install"; }

getent passwd orvanta >/dev/null || fail "no system user orvanta after install"
env_file=/etc/orvanta/server.env
[ "$(stat -c '%a %U %G' "$env_file")" = "640 root orvanta" ] || fail "$env_file: $(stat -c '%a %U %G' "$env_file")"
token=$(sed -n 's/^WS_TOKEN=//p' "$env_file")
[ ${#token} -eq 64 ] || fail "no generated WS_TOKEN in $env_file"
server_unit=/lib/systemd/system/orvanta-server.service
{ [ -f "$server_unit" ] && [ -f "/lib/systemd/system/orvanta-agent@.service" ]; } || fail "unit files missing"

# An environment file must read the same for systemd's EnvironmentFile and for a POSIX shell: only
# comments, blank lines and NAME=value, the value bare or in double quotes, with nothing in it either
# reader treats specially ($, backquote, backslash, quotes; blanks only inside double quotes). Then
# dash reads it without error, and each variable has the value the line gives.
check_env_file() {
  local file=$1 line n=0
  while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    [[ -z $line || $line == \#* ]] && continue
    [[ $line =~ ^[A-Za-z_][A-Za-z0-9_]*=([^\"\'\$\`\\[:space:]]*|\"[^\"\$\`\\]*\")$ ]] \
      || fail "$file:$n is not read alike by systemd and a shell: $line"
  done <"$file"
  env -i /bin/sh -eu -c 'set -a; . "$1"' sh "$file" || fail "a POSIX shell cannot read $file"
}

check_env_file "$env_file"
# Every setting of the README's table is in the server's file, which is generated from it.
readme=/usr/share/doc/orvanta-server/README.md
missing=$(comm -23 <(sed -n 's/^| `\([A-Z][A-Z0-9_]*\)` |.*/\1/p' "$readme" | sort -u) \
  <(sed -n 's/^#\{0,1\}\([A-Z][A-Z0-9_]*\)=.*/\1/p' "$env_file" | sort -u) | tr '\n' ' ')
[ -z "$missing" ] || fail "$env_file lacks settings of the README: $missing"

# The documented way to make an agent's environment file, and its checks.
agent_env=/etc/orvanta/agent-installtest.env
orvanta-agent-setup installtest >/dev/null || fail "orvanta-agent-setup installtest"
[ "$(stat -c '%a %U %G' "$agent_env")" = "600 root orvanta" ] || fail "$agent_env: $(stat -c '%a %U %G' "$agent_env")"
echo "# the administrator's line" >>"$agent_env"
orvanta-agent-setup installtest >/dev/null || fail "orvanta-agent-setup on an existing file"
tail -n 1 "$agent_env" | grep -q "administrator's line" || fail "orvanta-agent-setup overwrote $agent_env"
[ "$(stat -c '%a %U' /var/lib/orvanta/agent-installtest)" = "700 orvanta" ] || fail "no state folder for the agent"
orvanta-agent-setup ../x >/dev/null 2>&1 && fail "orvanta-agent-setup accepted the name ../x"
check_env_file "$agent_env"

agent_unit="/lib/systemd/system/orvanta-agent@.service"
grep -q '^PrivateDevices=' "$agent_unit" && fail "$agent_unit hides the printer devices (PrivateDevices)"
grep -q '^DeviceAllow=char-usb rw$' "$agent_unit" || fail "$agent_unit does not allow USB printers"

port=$(free_port)
printf 'PORT=%s\nREDIS_URL=redis://127.0.0.1:%s/0\n' "$port" "$redis_port" >>"$env_file"
# The agent's file filled in as an administrator would: the token, the printer, options with blanks.
set_var() { sed -i "s|^$1=.*|$1=$2|" "$agent_env"; }
set_var ORVANTA_SERVER "ws://127.0.0.1:$port/ws"
set_var ORVANTA_TOKEN "$token"
set_var ORVANTA_PRINTER installtest
set_var ORVANTA_AGENT_ARGS '"-fail-rate 0 -idle-timeout 120"'
check_env_file "$agent_env"

# The value of one key of a unit file's [Service] section.
unit_value() { sed -n "s/^$2=//p" "$1" | tail -n 1; }

# Runs a unit's ExecStart as systemd would: its EnvironmentFile's variables, its User, %i replaced by
# the instance, ${VAR} as one argument and $VAR split at blanks.
run_unit() {
  local unit=$1 instance=$2 log=$3
  local exec user envfile
  exec=$(unit_value "$unit" ExecStart)
  user=$(unit_value "$unit" User)
  envfile=$(unit_value "$unit" EnvironmentFile)
  exec=${exec//%i/$instance}
  envfile=${envfile//%i/$instance}
  (
    set -a
    # shellcheck disable=SC1090
    . "$envfile"
    set +a
    args=()
    for word in $exec; do
      if [[ $word =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
        args+=("${!BASH_REMATCH[1]:-}")
      elif [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
        read -r -a split <<<"${!BASH_REMATCH[1]:-}"
        args+=("${split[@]}")
      else
        args+=("$word")
      fi
    done
    # A unit with DynamicUser runs as a throwaway user with the unit's supplementary groups; without
    # systemd the README runs it as orvanta with the group lp. setpriv execs the program in place, so
    # the PID the test holds is the program's own.
    if [ -n "$user" ]; then
      exec setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- "${args[@]}"
    fi
    exec setpriv --reuid=orvanta --regid=orvanta --groups=lp -- "${args[@]}"
  ) >"$log" 2>&1 &
  pids+=($!)
}

# Without an output the agent must not start: one clear line, and a status systemd does not restart.
refusal="no printer output configured: set -output in /etc/orvanta/agent-installtest.env"
if [ $with_systemd -eq 1 ]; then
  systemctl start orvanta-agent@installtest.service 2>/dev/null && fail "the agent started without an output"
  sleep 1
  journalctl -u orvanta-agent@installtest.service --no-pager | grep -qF "$refusal" \
    || fail "the journal lacks '$refusal'"
  systemctl reset-failed orvanta-agent@installtest.service 2>/dev/null || true
else
  run_unit "$agent_unit" installtest "$work/refused.log"
  status=0
  wait "${pids[-1]}" || status=$?
  unset 'pids[-1]'
  [ $status -eq 78 ] || { cat "$work/refused.log"; fail "the agent without an output exited $status, want 78"; }
  [ "$(cat "$work/refused.log")" = "$refusal" ] || fail "the agent without an output said: $(cat "$work/refused.log")"
fi
say "the agent refuses to start without an output"

# The printer is a file the agent's user may write to.
if [ $with_systemd -eq 1 ]; then
  printed=/var/lib/orvanta/agent-installtest/printed
else
  chmod 0711 "$work"
  mkdir -m 0755 "$work/out"
  printed=$work/out/printed
fi
install -m 0666 /dev/null "$printed"
set_var ORVANTA_OUTPUT "file://$printed"
check_env_file "$agent_env"

if [ $with_systemd -eq 1 ]; then
  say "starting orvanta-server.service and orvanta-agent@installtest.service with systemd"
  systemctl restart orvanta-server.service
  systemctl start orvanta-agent@installtest.service
else
  say "systemd is not running: starting the units' ExecStart lines"
  run_unit "$server_unit" "" "$work/server.log"
  run_unit "$agent_unit" installtest "$work/agent.log"
fi

health=""
for _ in $(seq 100); do
  health=$(curl -s --max-time 2 "http://127.0.0.1:$port/health" || true)
  [ "$health" = '{"status":"ok"}' ] && break
  sleep 0.1
done
if [ "$health" != '{"status":"ok"}' ]; then
  [ -f "$work/server.log" ] && cat "$work/server.log"
  [ $with_systemd -eq 1 ] && journalctl -u orvanta-server.service --no-pager | tail -n 20
  fail "GET /health answered '$health'"
fi
say "GET /health: $health"
ready=$(curl -s --max-time 5 "http://127.0.0.1:$port/ready")
[ "$ready" = '{"status":"ready"}' ] || fail "GET /ready answered '$ready' (the server does not reach the test's Redis)"
if [ $with_systemd -eq 0 ]; then
  # The test's own server (other servers may run on this machine): its PID is the second one held.
  server_user=$(ps -o user= -p "${pids[1]}")
  [ "$server_user" = orvanta ] || fail "the server runs as '$server_user', not orvanta"
fi
agents=""
for _ in $(seq 100); do
  agents=$(curl -s --max-time 2 "http://127.0.0.1:$port/metrics" | sed -n 's/.*"connected_agents":\([0-9]*\).*/\1/p')
  [ "$agents" = 1 ] && break
  sleep 0.1
done
[ "$agents" = 1 ] || { cat "$work/agent.log" 2>/dev/null; fail "the agent instance did not connect (connected_agents=$agents)"; }
say "agent orvanta-agent@installtest connected"

# A job for its printer is printed to the file, then completed.
created=$(curl -s --max-time 5 -H "X-WS-TOKEN: $token" -H 'Content-Type: application/json' \
  -d '{"restaurant_id":"1","branch_id":"101","order_ref":"install-1","items":[{"name":"Soup","quantity":2}],"default_printer_id":"installtest"}' \
  "http://127.0.0.1:$port/v1/jobs")
job_id=$(printf '%s' "$created" | sed -n 's/^{"job":{"job_id":"\([^"]*\)".*/\1/p')
[ -n "$job_id" ] || fail "POST /v1/jobs answered '$created'"
job_status=""
for _ in $(seq 100); do
  job_status=$(curl -s --max-time 2 "http://127.0.0.1:$port/v1/jobs/$job_id" | sed -n 's/^{"job":{[^}]*"status":"\([a-z]*\)".*/\1/p')
  [ "$job_status" = completed ] && break
  sleep 0.1
done
[ "$job_status" = completed ] || { cat "$work/agent.log" 2>/dev/null; fail "job $job_id is '$job_status', not completed"; }
grep -q Soup "$printed" || fail "the completed job was not printed to $printed"
[ -s /var/lib/orvanta/agent-installtest/ledger ] || fail "the agent keeps no ledger in its state folder"
say "a job was printed to the agent's file and completed, and is in the agent's ledger"

# Stop what the test started, then purge and check that nothing is left.
if [ $with_systemd -eq 1 ]; then
  systemctl stop orvanta-agent@installtest.service orvanta-server.service
else
  for pid in "${pids[@]:1}"; do kill "$pid"; done
  for pid in "${pids[@]:1}"; do wait "$pid" || true; done
  pids=("${pids[0]}")
fi
# The purge removes the agent's environment file, made by orvanta-agent-setup, as well.
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q orvanta-server orvanta-agent >"$work/purge.log" 2>&1 \
  || { cat "$work/purge.log"; fail "apt-get purge"; }
installed=0

left=()
getent passwd orvanta >/dev/null && left+=("user orvanta")
getent group orvanta >/dev/null && left+=("group orvanta")
for path in /etc/orvanta /var/lib/orvanta /var/lib/private/orvanta /usr/lib/orvanta \
  /usr/bin/orvanta-server /usr/bin/orvanta-agent /usr/bin/orvanta-agent-setup /usr/share/orvanta \
  /usr/share/doc/orvanta-server /usr/share/doc/orvanta-agent "$server_unit" "$agent_unit" \
  /etc/systemd/system/multi-user.target.wants/orvanta-server.service \
  /var/lib/systemd/deb-systemd-helper-enabled/orvanta-server.service \
  /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/orvanta-server.service \
  /var/lib/systemd/deb-systemd-helper-masked/orvanta-server.service; do
  [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
done
comm -3 "$work/packages.before" <(packages_now) >"$work/packages.diff"
[ -s "$work/packages.diff" ] && left+=("packages: $(tr -s '\t\n' '  ' <"$work/packages.diff")")
[ ${#left[@]} -eq 0 ] || fail "left behind after purge: ${left[*]}"
say "purged; no user or group, no /etc/orvanta, no agent state, no units, packages as before"
echo "install test: 1 passed, 0 failed"
