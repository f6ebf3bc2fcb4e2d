#!/usr/bin/env python3
"""Checks openapi.json against the server that is built from this tree.

1. The document is a valid OpenAPI 3.1 description: the validator (validate-api of npm's
   @seriousme/openapi-schema-validator, installed by scripts/setup) checks it against the OpenAPI
   Initiative's JSON Schema of the version it declares.
2. Its paths and the router's patterns are the same set of routes. The router's patterns come from
   two places, because routes are registered in two places: the API's Register, read from the built
   code (the list_routes program prints what Register puts on a multiplexer), and the composition root
   cmd/server/main.cpp, whose own `mux.Handle("...")` lines are read from its text. An exact pattern
   must be a path of the document; a subtree pattern ("/v1/jobs/") must have at least one path under
   it; and every path of the document must be routed by one of the patterns.
3. The real server serves the same document on GET /openapi.json, and each documented operation,
   requested without a credential (and with no Redis behind the server), answers with a status the
   document lists for it, with a body the document gives where it gives fixed texts. Every path whose
   description promises 405 for other methods answers DELETE with 405.
"""
import argparse
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def validate(doc, doc_path, validator):
    if not doc.get("openapi", "").startswith("3.1."):
        fail(f"openapi.json declares OpenAPI {doc.get('openapi')!r}, want 3.1.x")
    if not validator or not os.path.exists(validator):
        fail("no OpenAPI validator (validate-api): run scripts/setup")
    out = subprocess.run([validator, doc_path], capture_output=True, text=True)
    try:
        result = json.loads(out.stdout)
    except ValueError:
        fail(f"{validator} gave no verdict: {out.stdout.strip()} {out.stderr.strip()}")
    if out.returncode != 0 or not result.get("valid"):
        fail(f"openapi.json is not a valid OpenAPI document: {json.dumps(result.get('errors'), indent=1)[:4000]}")


def router_patterns(routes_bin, main_cpp):
    out = subprocess.run([routes_bin], check=True, capture_output=True, text=True).stdout
    patterns = {line for line in out.splitlines() if line}
    text = open(main_cpp).read()
    calls = re.findall(r"\bmux\.Handle\(([^,]*),", text)
    for arg in calls:
        literal = re.fullmatch(r'\s*"([^"]+)"\s*', arg)
        if not literal:
            fail(f"cmd/server/main.cpp registers a route whose pattern is not a string literal ({arg.strip()}); "
                 "this check reads those patterns from the text")
        patterns.add(literal.group(1))
    return patterns


def routed_by(path, patterns):
    """The pattern the router would pick for a document path (its {parameters} stand for one segment)."""
    if path in patterns:
        return path
    subtrees = sorted((p for p in patterns if p.endswith("/") and path.startswith(p)), key=len, reverse=True)
    return subtrees[0] if subtrees else None


def compare_routes(doc, patterns):
    paths = set(doc["paths"])
    problems = []
    for pattern in sorted(patterns):
        if pattern.endswith("/"):
            if not any(p.startswith(pattern) for p in paths):
                problems.append(f"the router serves the subtree {pattern} but no path under it is described")
        elif pattern not in paths:
            problems.append(f"the router serves {pattern} but the document does not describe it")
    for path in sorted(paths):
        if routed_by(path, patterns) is None:
            problems.append(f"the document describes {path} but no route serves it")
    if problems:
        fail("routes and document differ:\n  " + "\n  ".join(problems))
    print(f"routes: {len(patterns)} patterns ({', '.join(sorted(patterns))}) match {len(paths)} described paths")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body)
        r = conn.getresponse()
        return r.status, r.getheader("Content-Type", ""), r.read()
    finally:
        conn.close()


def start_server(server_bin, redis_port):
    port = free_port()
    env = dict(os.environ, WS_TOKEN="openapi-check-token", PORT=str(port),
               REDIS_URL=f"redis://127.0.0.1:{redis_port}/0", IO_THREADS="1")
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen([server_bin], env=env, stdout=log, stderr=log)
    deadline = time.time() + 20
    while time.time() < deadline:
        if proc.poll() is not None:
            log.seek(0)
            fail(f"server exited with {proc.returncode}: {log.read().decode(errors='replace')}")
        try:
            if request(port, "GET", "/health")[0] == 200:
                return proc, port
        except OSError:
            time.sleep(0.1)
    proc.kill()
    fail("server did not answer /health within 20 s")


def example_path(path):
    return re.sub(r"\{[^}]+\}", "x", path)


def check_served(doc, raw, server_bin):
    # A port nothing listens on: routes that reach Redis answer with the store's failure.
    proc, port = start_server(server_bin, free_port())
    problems = []
    probed = 0
    try:
        status, ctype, body = request(port, "GET", "/openapi.json")
        if status != 200 or not ctype.startswith("application/json"):
            problems.append(f"GET /openapi.json: {status} {ctype}")
        elif json.loads(body) != json.loads(raw):
            problems.append("GET /openapi.json serves a document other than openapi.json (rebuild the server?)")

        for path, item in doc["paths"].items():
            for method, op in item.items():
                if method not in ("get", "post", "put", "delete", "patch", "head", "options"):
                    continue
                target = example_path(path)
                probed += 1
                status, ctype, body = request(port, method.upper(), target, b"" if method == "post" else None)
                documented = op["responses"].get(str(status))
                if documented is None:
                    problems.append(f"{method.upper()} {target}: {status} is not among {sorted(op['responses'])}")
                    continue
                if "$ref" in documented:
                    documented = doc["components"]["responses"][documented["$ref"].rsplit("/", 1)[1]]
                media = documented.get("content", {})
                if media and not any(ctype.startswith(m.split(";")[0]) for m in media):
                    problems.append(f"{method.upper()} {target}: {status} with {ctype}, documented {sorted(media)}")
                texts = [e["value"] for m in media.values() for e in m.get("examples", {}).values()]
                if ctype.startswith("text/plain") and texts and body.decode() not in texts:
                    problems.append(f"{method.upper()} {target}: {status} {body!r} is not among {texts}")
            if "405" in item.get("description", ""):
                target = example_path(path)
                status, _, body = request(port, "DELETE", target)
                if (status, body) != (405, b"method not allowed\n"):
                    problems.append(f"DELETE {target}: {status} {body!r}, documented 405 method not allowed")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
    if problems:
        fail("the server does not answer as documented:\n  " + "\n  ".join(problems))
    print(f"served: GET /openapi.json matches the file; {probed} operations probed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--doc", required=True)
    ap.add_argument("--routes-bin", required=True)
    ap.add_argument("--main-cpp", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--validator", required=True)
    args = ap.parse_args()
    raw = open(args.doc, "rb").read()
    doc = json.loads(raw)
    validate(doc, args.doc, args.validator)
    print(f"valid: {args.doc} is OpenAPI {doc['openapi']}")
    compare_routes(doc, router_patterns(args.routes_bin, args.main_cpp))
    check_served(doc, raw, args.server)
    print("openapi: every check passed")


if __name__ == "__main__":
    main()
