#!/usr/bin/env python3
# A receipt printer on a loopback TCP port for bench/ticket_rss.sh: it keeps what it is sent in the
# file given and answers every status request (DLE EOT n) with "ready". Prints its port first.
import socket, sys, threading

out = open(sys.argv[1], "ab")
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(4)
print(srv.getsockname()[1], flush=True)

def serve(conn):
    with conn:
        prev = b""
        while True:
            data = conn.recv(65536)
            if not data:
                return
            out.write(data)
            out.flush()
            seen = prev + data
            # DLE EOT n asks for status byte n; 0x12 is "online, nothing wrong" for every n.
            conn.sendall(b"\x12" * (seen.count(b"\x10\x04") - prev.count(b"\x10\x04")))
            prev = data[-2:]

while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
