#!/usr/bin/env python3
"""A real Prometheus (Debian's prometheus) scrapes relay-server's -metrics
listener, with the packaged rules loaded; requests go through the relay
over both transports, and the figures are read back through Prometheus's
HTTP query API: the request counter by transport and status, a quantile of
the upstream's time to first byte, and a recording rule's series.

Exit 77 (skipped) only when the prometheus binary is missing.
Usage: scrape_test.py RULES RELAY_SERVER RELAY_CLIENT"""
import json
import math
import shutil
import sys
import urllib.parse
from pathlib import Path

from harness import Failure, Processes, free_port, get, main, wait

# status is the relay's result (200: the answer ended whole), whatever the
# upstream's own status; the upstream answers 404 to /missing.txt.
SENT = {("quic", "200"): 3, ("tcp", "200"): 2}
PATHS = ["/hello.txt", "/missing.txt"]


def query(base, expr):
    text = get(f"{base}/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
    if not text:
        return None
    doc = json.loads(text)
    if doc.get("status") != "success":
        raise Failure(f"query {expr}: {doc}")
    return doc["data"]["result"]


def by_transport_status(base):
    got = query(base, "sum by (transport, status) (relay_requests_total)") or []
    return {(r["metric"]["transport"], r["metric"]["status"]): int(float(r["value"][1]))
            for r in got}


def run(work, rules, server, client, prometheus):
    with Processes(work) as ps:
        up = ps.upstream()
        port, mport = ps.relay(server, up)
        shutil.copy(rules, work / "relay-rules.yml")
        (work / "prometheus.yml").write_text(f"""
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: [relay-rules.yml]
scrape_configs:
  - job_name: relay
    static_configs:
      - targets: ["127.0.0.1:{mport}"]
""")
        pport = free_port()
        base = f"http://127.0.0.1:{pport}"
        p, log = ps.start("prometheus", [
            prometheus, "--config.file=prometheus.yml", "--storage.tsdb.path=data",
            f"--web.listen-address=127.0.0.1:{pport}", "--log.level=warn"])
        wait("prometheus ready", lambda: get(f"{base}/-/ready"), seconds=60, proc=p, log=log)
        wait("the relay scraped and up",
             lambda: any(r["value"][1] == "1" for r in query(base, 'up{job="relay"}') or []),
             seconds=60, proc=p, log=log)

        for (transport, status), n in SENT.items():
            for i in range(n):
                path = PATHS[i % 2]
                rc, err = ps.request(client, port, transport, path)
                if f"status: {200 if path == PATHS[0] else 404}" not in err:
                    raise Failure(f"relay-client over {transport} to {path} (exit {rc}): {err}")

        # Counters are scraped every second; wait for the last request to show.
        got = {}

        def counted():
            nonlocal got
            got = by_transport_status(base)
            return got == SENT
        try:
            wait("the request counter in Prometheus", counted, seconds=60, proc=p, log=log)
        except Failure as e:
            raise Failure(f"{e}\nwant {SENT}, Prometheus has {got}")

        ttfb = query(base, "histogram_quantile(0.5, sum by (le) (relay_upstream_ttfb_seconds_bucket))")
        if not ttfb or not (0 < float(ttfb[0]["value"][1]) <= 10):
            raise Failure(f"median upstream time to first byte: {ttfb}")
        count = query(base, "sum(relay_upstream_ttfb_seconds_count)")
        if not count or int(float(count[0]["value"][1])) != sum(SENT.values()):
            raise Failure(f"upstream exchanges timed: {count}, want {sum(SENT.values())}")
        recorded = wait(
            "the recording rule relay:requests:rate5m",
            lambda: query(base, 'relay:requests:rate5m{transport="quic", status="200"}'),
            seconds=60, proc=p, log=log)
        # Its value may be 0: a series first scraped after all its requests
        # shows no increase.
        if recorded[0]["metric"].get("instance") != f"127.0.0.1:{mport}":
            raise Failure(f"relay:requests:rate5m: {recorded}")
        print(f"ok: Prometheus read {got}, median ttfb {float(ttfb[0]['value'][1]):.4f} s")


if __name__ == "__main__":
    prometheus = shutil.which("prometheus")
    if not prometheus:
        print("SKIP: prometheus is not installed (Debian package prometheus; scripts/setup installs it)")
        sys.exit(77)
    rules, server, client = sys.argv[1:4]
    sys.exit(main(lambda work: run(work, rules, server, client, prometheus)))
