# Sourced by the bench scripts: the processes a script starts, and their clean-up at exit. Before
# sourcing, set `work` (the script's temporary folder) and `label` (the prefix of its messages); a
# script may define `before_cleanup` to stop processes of its own first.
pids=()
cleanup() {
  local p
  if declare -F before_cleanup >/dev/null; then before_cleanup; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${KEEP:-}" ]; then echo "${label}logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# A process that has been waited for leaves the list, so that its ID, free for reuse, is never killed.
forget() { # pid
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
