#!/usr/bin/env python3
"""Runs the README's Quick start block as written, in a scratch copy of the repository folder whose
build-run/ holds the binaries this build made (so scripts/run finds them up to date and builds nothing).
Two things differ from a reader's run, both to share the machine with other tests: the server listens
on a free port (PORT, and 8085 in the block replaced by it), and scripts/run's Redis gets a free port
(REDIS_PORT). Then the last
reply must find the job by its order reference, the job must complete, and the agent's file must hold
the ticket.

Usage: quickstart_test.py SOURCE_DIR SERVER_BIN AGENT_BIN
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def fail(message):
    print("FAIL: " + message)
    print("quickstart: 0 passed, 1 failed")
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def quick_start_block(readme):
    text = open(readme, encoding="utf-8").read()
    m = re.search(r"^## Quick start\n(.*?)^## ", text, re.S | re.M)
    if not m:
        fail("README.md has no Quick start section")
    section = m.group(1)
    lines = section.strip("\n").count("\n") + 2  # with its heading
    if lines > 30:
        fail(f"the Quick start has {lines} lines, more than 30")
    block = re.search(r"^```sh\n(.*?)^```", section, re.S | re.M)
    if not block:
        fail("the Quick start has no sh block")
    return block.group(1)


def main():
    source, server_bin, agent_bin = sys.argv[1:4]
    block = quick_start_block(os.path.join(source, "README.md"))
    port, redis_port = free_port(), free_port()
    block = block.replace("8085", str(port))

    work = tempfile.mkdtemp(prefix="orvanta-quickstart-")
    proc = None
    try:
        shutil.copytree(os.path.join(source, "scripts"), os.path.join(work, "scripts"))
        for name in ("cmd", "internal", "clients", "CMakeLists.txt", "README.md"):
            os.symlink(os.path.join(source, name), os.path.join(work, name))
        # Made after the links above, so scripts/run sees binaries newer than the sources.
        time.sleep(0.05)
        for rel, target in (("cmd/server/orvanta-server", server_bin), ("clients/agent/orvanta-agent", agent_bin)):
            path = os.path.join(work, "build-run", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.symlink(os.path.abspath(target), path)

        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": work,
               "REDIS_PORT": str(redis_port), "PORT": str(port), "LANG": "C.UTF-8"}
        # Files, not pipes: what the block starts in the background keeps them open after it ends.
        log = open(os.path.join(work, "quickstart.log"), "wb")
        stdout = open(os.path.join(work, "quickstart.out"), "wb")
        proc = subprocess.Popen(["bash", "-e", "-c", block], cwd=work, env=env, stdout=stdout,
                                stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            proc.wait(timeout=int(os.environ.get("QS_TIMEOUT", "120")))
        except subprocess.TimeoutExpired:
            fail("the Quick start did not finish in time:\n" + open(log.name).read()[-3000:])
        out = open(stdout.name, encoding="utf-8", errors="replace").read()
        if proc.returncode != 0:
            fail(f"the Quick start exited {proc.returncode}:\n{out}\n{open(log.name).read()[-3000:]}")
        last = out.strip().splitlines()[-1] if out.strip() else ""
        try:
            found = json.loads(last)["jobs"]
        except (ValueError, KeyError, TypeError):
            fail(f"the last reply is not a job search result: {last!r}\n{open(log.name).read()[-3000:]}")
        if len(found) != 1 or found[0].get("order_ref") != "A-17":
            fail(f"the search by order reference found {found!r}")

        # The job completes (its agent printed it) and the file holds the ticket.
        url = f"http://127.0.0.1:{port}/v1/jobs/{found[0]['job_id']}"
        status = ""
        for _ in range(100):
            status = json.loads(urllib.request.urlopen(url, timeout=5).read())["job"]["status"]
            if status == "completed":
                break
            time.sleep(0.1)
        if status != "completed":
            fail(f"the job is {status!r}, not completed")
        printed = open(os.path.join(work, "tickets.prn"), "rb").read()
        if b"Soup" not in printed:
            fail(f"tickets.prn does not hold the ticket ({len(printed)} bytes)")
        print("quickstart: 1 passed, 0 failed")
    finally:
        if proc is not None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            time.sleep(0.5)
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
