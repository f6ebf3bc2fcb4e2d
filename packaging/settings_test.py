#!/usr/bin/env python3
"""The settings the server reads, the README's table of them and the packaged environment files agree.

- Every variable internal/config reads is a row of the README's table, and every row is read; where
  both give a plain default (a number, a word), it is the same.
- The server's environment file, generated from the table, holds every variable, commented out at
  its default, except WS_TOKEN, present and empty.
- Both environment files (the server's and the agent's template) read alike for systemd and for a
  POSIX shell: dash sources them with -eu, and each variable gets the value its line gives.

Usage: settings_test.py SOURCE_DIR SERVER_ENV
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import settings  # noqa: E402

failures = []


def check(ok, message):
    if not ok:
        failures.append(message)


def config_reads(source_dir):
    """Variable -> plain default (None when the fallback is not a literal) of internal/config."""
    reads = {}
    config_dir = os.path.join(source_dir, "internal", "config")
    for name in sorted(os.listdir(config_dir)):
        if not name.endswith(".cpp"):
            continue
        text = open(os.path.join(config_dir, name), encoding="utf-8").read()
        for m in re.finditer(r'GetEnv\w*\(\s*"([A-Z][A-Z0-9_]*)"\s*(?:,\s*([^)]*))?\)', text):
            fallback = (m.group(2) or "").strip()
            lit = re.fullmatch(r'"([^"]*)"|(-?\d+)|(true|false)', fallback)
            reads[m.group(1)] = (lit.group(1) or lit.group(2) or lit.group(3) or "") if lit else None
        for m in re.finditer(r'trimmedEnv\(\s*"([A-Z][A-Z0-9_]*)"\s*\)', text):
            reads.setdefault(m.group(1), None)
    return reads


# What a line NAME=value means to systemd and to a shell alike (the subset check_env_file allows).
LINE = re.compile(r'^([A-Za-z_][A-Za-z0-9_]*)=([^"\'$`\\\s]*|"[^"$`\\]*")$')


def env_lines(path):
    """Variable -> value of the uncommented lines; fails lines outside the common subset."""
    values = {}
    for n, line in enumerate(open(path, encoding="utf-8").read().splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        m = LINE.match(line)
        check(m is not None, f"{path}:{n} is not read alike by systemd and a shell: {line!r}")
        if m:
            v = m.group(2)
            values[m.group(1)] = v[1:-1] if v.startswith('"') else v
    return values


def sourced(path):
    """What dash makes of the file: the variables it sets."""
    script = 'set -a; . "$1"; env -0'
    out = subprocess.run(["env", "-i", "/bin/sh", "-eu", "-c", script, "sh", path], capture_output=True)
    check(out.returncode == 0, f"/bin/sh cannot source {path}: {out.stderr.decode().strip()}")
    pairs = [p.split("=", 1) for p in out.stdout.decode().split("\0") if "=" in p]
    return {k: v for k, v in pairs if k not in ("PWD", "SHLVL", "_", "OLDPWD")}


def main():
    source_dir, server_env = sys.argv[1], sys.argv[2]
    rows = settings.settings(os.path.join(source_dir, "README.md"))
    table = {name: default for name, default, _ in rows}
    reads = config_reads(source_dir)

    check(len(table) == len(rows), "the README's table names a variable twice")
    for name in sorted(set(reads) - set(table)):
        check(False, f"the server reads {name}, which the README's table does not list")
    for name in sorted(set(table) - set(reads)):
        check(False, f"the README's table lists {name}, which the server does not read")
    for name, fallback in reads.items():
        documented = settings.literal_default(table.get(name, ""))
        if fallback is not None and fallback != "" and documented is not None:
            check(documented == fallback, f"{name}: the README gives the default {documented!r}, the server {fallback!r}")

    commented = {}
    for line in open(server_env, encoding="utf-8").read().splitlines():
        m = re.match(r"^#([A-Z][A-Z0-9_]*)=(.*)$", line)
        if m:
            commented[m.group(1)] = m.group(2)
    present = env_lines(server_env)
    check(present == {"WS_TOKEN": ""}, f"{server_env} sets {present}, want only an empty WS_TOKEN")
    for name, default in table.items():
        if name == "WS_TOKEN":
            continue
        check(name in commented, f"{server_env} lacks {name}")
        lit = settings.literal_default(default)
        if name in commented and lit is not None:
            check(commented[name] == lit, f"{server_env}: {name} shown as {commented[name]!r}, default {lit!r}")
    check(sourced(server_env) == {"WS_TOKEN": ""}, f"{server_env} read by a shell sets more than WS_TOKEN")

    agent_env = os.path.join(source_dir, "packaging", "agent", "agent.env")
    lines = env_lines(agent_env)
    check(sourced(agent_env) == lines, f"{agent_env}: a shell reads {sourced(agent_env)}, the lines say {lines}")
    for name in ("ORVANTA_SERVER", "ORVANTA_TOKEN", "ORVANTA_API_KEY", "ORVANTA_RESTAURANT", "ORVANTA_BRANCH",
                 "ORVANTA_PRINTER", "ORVANTA_OUTPUT", "ORVANTA_AGENT_ARGS"):
        check(name in lines, f"{agent_env} lacks {name}")
    # A value with blanks, as the file's comments show it, reads the same way.
    quoted = os.path.join(os.path.dirname(server_env), "agent-quoted.env")
    with open(quoted, "w") as f:
        f.write('ORVANTA_AGENT_ARGS="-codepage PC858 -beep"\n')
    check(sourced(quoted) == env_lines(quoted) == {"ORVANTA_AGENT_ARGS": "-codepage PC858 -beep"},
          "a double-quoted value with blanks reads differently for a shell")

    for f in failures:
        print("FAIL: " + f)
    print(f"settings: {len(failures)} failure(s)")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
