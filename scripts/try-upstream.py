#!/usr/bin/env python3
"""A throw-away upstream for trying the relay: GET serves a fresh temporary
folder holding hello.txt (never the working folder, which may hold keys);
POST answers with a short JSON summary of the request body; GET /v1/events
is an event stream of a few numbered events, one every 200 ms.

    python3 scripts/try-upstream.py [PORT] [--bind ADDR]    (default 127.0.0.1:3431)
"""
import argparse
import http.server
import json
import signal
import sys
import tempfile
import time
from functools import partial

EVENTS = 5


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.split("?")[0] != "/v1/events":
            return super().do_GET()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        for i in range(1, EVENTS + 1):
            if i > 1:
                time.sleep(0.2)
            data = json.dumps({"n": i, "text": f"event {i} of {EVENTS}"})
            self.wfile.write(f"id: {i}\nevent: tick\ndata: {data}\n\n".encode())
            self.wfile.flush()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        reply = json.dumps({
            "method": self.command,
            "path": self.path,
            "length": len(body),
            "content_type": self.headers.get("Content-Type"),
        }).encode() + b"\n"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("port", nargs="?", type=int, default=3431)
    ap.add_argument("--bind", default="127.0.0.1")
    args = ap.parse_args()
    # SIGTERM (kill %1) ends through SystemExit, so the folder is removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with tempfile.TemporaryDirectory(prefix="try-upstream-") as root:
        with open(f"{root}/hello.txt", "w") as f:
            f.write("hello from the upstream, through the relay\n")
        handler = partial(Handler, directory=root)
        with http.server.ThreadingHTTPServer((args.bind, args.port), handler) as srv:
            print(f"try-upstream: serving {root} on http://{args.bind}:{args.port}",
                  file=sys.stderr, flush=True)
            try:
                srv.serve_forever()
            except KeyboardInterrupt:
                pass


if __name__ == "__main__":
    main()
