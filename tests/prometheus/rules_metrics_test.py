#!/usr/bin/env python3
"""Every metric the alerting and recording rules name exists in relay-server's
-metrics output (cluster mode, after a request, so that every family has
samples).

Usage: rules_metrics_test.py RULES RELAY_SERVER RELAY_CLIENT"""
import re
import sys
from pathlib import Path

from harness import Failure, Processes, free_port, get, main, metric_names


def rule_metrics(rules):
    # relay_ names outside comments that are neither recorded (those hold
    # ':') nor part of a longer word.
    text = "\n".join(l for l in Path(rules).read_text().splitlines() if not l.lstrip().startswith("#"))
    return set(re.findall(r"(?<![\w:])relay_[a-z0-9_]+(?![\w:])", text))


def run(work, rules, server, client):
    named = rule_metrics(rules)
    if len(named) < 6:
        raise Failure(f"only {sorted(named)} found in {rules}: the pattern is broken")
    with Processes(work) as ps:
        up = ps.upstream()
        # An unreachable Redis still shows the cluster's families.
        port, mport = ps.relay(server, up, ["-cluster", f"redis://127.0.0.1:{free_port()}"])
        rc, err = ps.request(client, port, "tcp", "/hello.txt")
        if rc != 0:
            raise Failure(f"relay-client exited {rc}: {err}")
        text = get(f"http://127.0.0.1:{mport}/metrics")
        if not text:
            raise Failure("no /metrics")
    missing = sorted(named - metric_names(text))
    if missing:
        raise Failure(f"the rules name metrics the relay does not serve: {missing}")
    print(f"ok: {len(named)} metrics named by the rules: {' '.join(sorted(named))}")


if __name__ == "__main__":
    rules, server, client = sys.argv[1:4]
    sys.exit(main(lambda work: run(work, rules, server, client)))
