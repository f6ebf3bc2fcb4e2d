#!/usr/bin/env bash
# Installs the built packages on this machine, starts the server's unit and one agent instance, checks
# /health and that the agent connected, then purges both packages and checks the machine is as before:
# no user orvanta, no /etc/orvanta, no unit files or links, no package left that was not there.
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
    # The agent's environment file is the administrator's, which a purge keeps: this one is the test's.
    rm -f /etc/orvanta/agent-installtest.env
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
agent_unit="/lib/systemd/system/orvanta-agent@.service"
{ [ -f "$server_unit" ] && [ -f "$agent_unit" ]; } || fail "unit files missing"

port=$(free_port)
printf 'PORT=%s\nREDIS_URL=redis://127.0.0.1:%s/0\n' "$port" "$redis_port" >>"$env_file"
cat >/etc/orvanta/agent-installtest.env <<AGENT
ORVANTA_SERVER=ws://127.0.0.1:$port/ws
ORVANTA_TOKEN=$token
ORVANTA_API_KEY=
ORVANTA_RESTAURANT=1
ORVANTA_BRANCH=101
ORVANTA_PRINTER=installtest
ORVANTA_AGENT_ARGS=
AGENT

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
    # A unit with DynamicUser runs as a throwaway user; nobody stands in for it here. setpriv execs
    # the program in place, so the PID the test holds is the program's own.
    user=${user:-nobody}
    exec setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- "${args[@]}"
  ) >"$log" 2>&1 &
  pids+=($!)
}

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
  server_user=$(ps -o user= -C orvanta-server | head -n 1)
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

# Stop what the test started, then purge and check that nothing is left.
if [ $with_systemd -eq 1 ]; then
  systemctl stop orvanta-agent@installtest.service orvanta-server.service
else
  for pid in "${pids[@]:1}"; do kill "$pid"; done
  for pid in "${pids[@]:1}"; do wait "$pid" || true; done
  pids=("${pids[0]}")
fi
rm -f /etc/orvanta/agent-installtest.env
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q orvanta-server orvanta-agent >"$work/purge.log" 2>&1 \
  || { cat "$work/purge.log"; fail "apt-get purge"; }
installed=0

left=()
getent passwd orvanta >/dev/null && left+=("user orvanta")
getent group orvanta >/dev/null && left+=("group orvanta")
for path in /etc/orvanta /usr/bin/orvanta-server /usr/bin/orvanta-agent /usr/share/orvanta \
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
say "purged; no user, no /etc/orvanta, no units, packages as before"
echo "install test: 1 passed, 0 failed"
