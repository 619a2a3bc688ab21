#!/usr/bin/env python3
"""Turns bench/run.sh's results.jsonl into bench/RESULTS.md (medians of the runs),
with SVG charts of the same figures in charts/ beside it."""
import json
import os
import statistics
import sys
from collections import defaultdict

try:
    import charts
except ImportError as e:  # the tables do not need it
    print(f"report.py: no charts ({e}; Debian's python3-matplotlib draws them, "
          "run with /usr/bin/python3)", file=sys.stderr)
    charts = None

src, out = sys.argv[1], sys.argv[2]
meta = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--meta" else ""
metad = dict(kv.split("=", 1) for kv in meta.split() if "=" in kv)
rows = defaultdict(list)
for line in open(src):
    line = line.strip()
    if line:
        r = json.loads(line)
        rows[(r["workload"], r["server"])].append(r)

ORDER = ["floor", "quic", "tcp", "nginx", "nginx-new", "haproxy", "haproxy-new", "caddy", "caddyh3"]
NAMES = {"floor": "floor (direct HTTP/1.1)", "quic": "relay QUIC", "tcp": "relay TLS-TCP",
         "nginx": "nginx TLS", "nginx-new": "nginx TLS, new connection each",
         "haproxy": "haproxy TLS", "haproxy-new": "haproxy TLS, new connection each",
         "caddy": "caddy TLS", "caddyh3": "caddy HTTP/3"}


def med(w, s, key, default=None):
    vals = [r["fig"].get(key) for r in rows.get((w, s), []) if r["fig"].get(key) is not None]
    return statistics.median(vals) if vals else default


def medr(w, s, key):
    vals = [r.get(key) for r in rows.get((w, s), []) if r.get(key) is not None]
    return statistics.median(vals) if vals else None


def errs(w, s):
    return sum(r["fig"].get("errors", 0) for r in rows.get((w, s), []))


def loads(w, s):
    return "/".join(r["load"] for r in rows.get((w, s), []))


def f(x, nd=1):
    return "-" if x is None else f"{x:.{nd}f}"


def ratio(a, b):
    return "-" if a is None or b in (None, 0) else f"{a / b:.2f}"


servers = lambda w: [s for s in ORDER if (w, s) in rows]


def anchors(w):
    """The line saying what the new-connection rows are, when the run has them."""
    if not any(s.endswith("-new") for s in servers(w)):
        return []
    return ["\"New connection each\": the same server, but every request on a TCP connection of its "
            "own with a TLS handshake resumed from a session cache shared by the client's workers "
            "(relay-load `-new-conn`), the pattern of the relay's TLS-TCP transport; the other "
            "peer rows keep their connections alive." + resumed(w) + "\n"]


def resumed(w):
    """Handshakes that resumed a session, as the client's TLS library counted them."""
    parts = []
    for s in servers(w):
        n = sum(r["fig"].get("tls_handshakes", 0) for r in rows[(w, s)])
        if s.endswith("-new") and n:
            k = sum(r["fig"].get("tls_resumed", 0) for r in rows[(w, s)])
            parts.append(f"{NAMES[s].split()[0]} {k:,} of {n:,}")
    return f" Handshakes resumed (all runs): {'; '.join(parts)}." if parts else ""


def load_impaired(path):
    """The rows of the run through bench/linkemu, and its settings."""
    irows, imeta = defaultdict(list), ""
    for line in open(path):
        if line.strip():
            r = json.loads(line)
            if "meta" in r:
                imeta = r["meta"]
            else:
                irows[(r["workload"], r["server"])].append(r)
    return irows, imeta


def impaired_tables(path):
    """Tables of the run through bench/linkemu, from its own rows."""
    irows, imeta = load_impaired(path)
    md = dict(kv.split("=", 1) for kv in imeta.split() if "=" in kv)
    rtt = 2 * float(md.get("delay_ms", "50"))
    order = ["floor", "quic", "quicloss", "tcp", "nginx", "haproxy", "caddy"]
    names = dict(NAMES, quicloss=f"relay QUIC, {float(md.get('loss', '0.02')) * 100:g}% UDP loss")
    srv = lambda w: [s for s in order if (w, s) in irows]
    def m(w, s, key):
        vals = [r["fig"].get(key) for r in irows[(w, s)] if r["fig"].get(key) is not None]
        return statistics.median(vals) if vals else None
    def link(w, s, d, key):
        return sum(r.get("link", {}).get(d, {}).get(key, 0) for r in irows[(w, s)])
    def e(w, s):
        return sum(r["fig"].get("errors", 0) for r in irows[(w, s)])
    def q(v, p):  # the same percentile as relay-load's
        v = sorted(v)
        return v[min(len(v) - 1, int(len(v) * p))] if v else None
    def rt(x):
        return "-" if x is None else f"{x / rtt:.2f}"
    out = [f"## On a bad link: {md.get('delay_ms', '?')} ms each way, {md.get('rate', '?')} bytes/s each way, "
           f"{md.get('queue', '?')}-byte queue\n",
           "Made by `IMPAIRED=1 bash bench/run.sh`: every contender behind `bench/linkemu` (the load tool "
           "talks to the emulator, the emulator to the server; the upstream stays beside the server). "
           "UDP loss applies to the row that says so only; TCP rows carry no loss (a user-space relay of "
           "a byte stream cannot drop segments; a full queue stops reading instead, and the TCP handshake "
           f"costs one round trip before the first byte). RTT = {rtt:g} ms. Settings: {imeta}\n"]
    w = "bulk"
    if srv(w):
        out.append(f"### Bulk: one {int(md.get('bulk', 0)) >> 20} MiB download\n")
        out.append("| server | MB/s | seconds | UDP datagrams down (all runs) | lost down | tail-dropped down | errors | load avg |")
        out.append("|---|---|---|---|---|---|---|---|")
        for s in srv(w):
            out.append(f"| {names[s]} | {f(m(w, s, 'mb_per_s'), 3)} | {f(m(w, s, 'seconds'), 2)} | "
                       f"{link(w, s, 'down', 'udp_pkts') or '-'} | {link(w, s, 'down', 'udp_lost') or '-'} | "
                       f"{link(w, s, 'down', 'udp_dropped') or '-'} | {e(w, s)} | "
                       f"{'/'.join(r['load'] for r in irows[(w, s)])} |")
        out.append("")
    w = "small"
    if srv(w):
        out.append(f"### 1 KiB POST, one at a time ({md.get('small_n', '?')} requests after a warm-up)\n")
        out.append("The relay's TLS-TCP transport opens a connection per request (TCP handshake and a "
                   "resumed TLS handshake each time); QUIC and the HTTP/1.1 peers reuse one connection.\n")
        out.append("| server | p50 ms | p99 ms | p50 in RTTs | p99 in RTTs | errors |")
        out.append("|---|---|---|---|---|---|")
        for s in srv(w):
            a, b = m(w, s, "p50_ms"), m(w, s, "p99_ms")
            out.append(f"| {names[s]} | {f(a)} | {f(b)} | {rt(a)} | {rt(b)} | {e(w, s)} |")
        out.append("")
    w = "sse"
    if srv(w):
        out.append(f"### {md.get('sse_streams', '?')} event streams, an event every 50 ms\n")
        out.append("Delay = receive time minus the upstream's stamp: one way, so the floor of it is one "
                   "delay, half a round trip.\n")
        out.append("| server | ok streams | delay p50 ms | delay p99 ms | p99 in RTTs | errors | load avg |")
        out.append("|---|---|---|---|---|---|---|")
        for s in srv(w):
            b = m(w, s, "p99_ms")
            out.append(f"| {names[s]} | {f(m(w, s, 'ok'), 0)} | {f(m(w, s, 'p50_ms'))} | {f(b)} | {rt(b)} | {e(w, s)} | "
                       f"{'/'.join(r['load'] for r in irows[(w, s)])} |")
        out.append("")
    w = "chat"
    if srv(w):
        out.append(f"### Chat: {md.get('turns', '?')} turns on a {md.get('chat_base', '?')}-byte conversation\n")
        out.append("The relay gets every turn after the first as a dcz delta of the turn before; the floor "
                   "and the peers get every body whole. Later turns = every turn but the first (which goes "
                   "whole everywhere). / best peer = the best peer's later-turn p50 over this row's.\n")
        out.append("| server | turns ok | wire KiB up | first turn ms | later turns p50 ms | later p99 ms | "
                   "later p99 in RTTs | / best peer |")
        out.append("|---|---|---|---|---|---|---|---|")
        later = {}
        for s in srv(w):
            t = []
            for r in irows[(w, s)]:
                t += r["fig"].get("turn_ms", [])[1:]
            later[s] = t
        peers = [q(later[s], 0.5) for s in ("nginx", "haproxy", "caddy") if later.get(s)]
        best = min(peers) if peers else None
        for s in srv(w):
            firsts = [r["fig"]["turn_ms"][0] for r in irows[(w, s)] if r["fig"].get("turn_ms")]
            p50, p99 = q(later[s], 0.5), q(later[s], 0.99)
            out.append(f"| {names[s]} | {f(m(w, s, 'ok'), 0)} | {f((m(w, s, 'up_wire') or 0) / 1024)} | "
                       f"{f(statistics.median(firsts) if firsts else None)} | {f(p50)} | {f(p99)} | {rt(p99)} | "
                       f"{ratio(best, p50)} |")
        out.append("")
    return out
chartdir = os.path.join(os.path.dirname(os.path.abspath(out)), "charts")
if charts:
    os.makedirs(chartdir, exist_ok=True)
lmade = charts.loopback(rows, servers, NAMES, chartdir) if charts else {}


def chart(key, alt):
    return [f"![{alt}](charts/{lmade[key]})\n"] if key in lmade else []


L = []
L.append("# Side-by-side results\n")
L.append("Made by `bench/run.sh` (medians of the runs; every figure from one run of the script, "
         "all processes on one 2-core VM shared with other work, so the load average column "
         "matters). Settings: " + meta + "\n")
L.append("Repeat: `bash bench/run.sh` from the repository root (it builds `build-bench`, installs "
         "nginx-light, haproxy, caddy and ngtcp2-client from Debian when missing, and rewrites this "
         "file; `BUILD=build-h6 RUNS=3 SSE_STREAMS=2000 bash bench/run.sh` to reuse a build). "
         "RSS is the sum of VmHWM over the server's processes (peak over the whole run); CPU is "
         "user+system seconds of the server's processes for the run.\n")

w = "bulk"
L.append("## Bulk: one 256 MiB download\n")
L += chart("bulk", "bulk throughput per target")
L.append("| server | MB/s | / floor | / nginx | peak RSS MiB | CPU s | errors | load avg |")
L.append("|---|---|---|---|---|---|---|---|")
fl, ng = med(w, "floor", "mb_per_s"), med(w, "nginx", "mb_per_s")
for s in servers(w):
    v = med(w, s, "mb_per_s")
    L.append(f"| {NAMES[s]} | {f(v,0)} | {ratio(v, fl)} | {ratio(v, ng)} | {f((medr(w, s, 'rss_kib') or 0) / 1024)} | "
             f"{f(medr(w, s, 'cpu_s'), 2)} | {errs(w, s)} | {loads(w, s)} |")
L.append("")

w = "small"
L.append("## 1 KiB POST, one at a time on a reused connection (2,000 requests)\n")
L.append("Added = server's latency minus the floor's at the same percentile. The relay's TLS-TCP "
         "transport carries one conversation per connection, so every request there pays a TCP "
         "connection and a TLS handshake (resumed from the session ticket of an earlier one: no "
         "certificate signature or check); QUIC reuses one connection (a stream per request).\n")
L += anchors(w)
L.append("| server | p50 ms | p99 ms | added p50 | added p99 | added p50 / nginx's | added p99 / nginx's | CPU s | errors |")
L.append("|---|---|---|---|---|---|---|---|---|")
f50, f99 = med(w, "floor", "p50_ms"), med(w, "floor", "p99_ms")
n50 = med(w, "nginx", "p50_ms")
n99 = med(w, "nginx", "p99_ms")
for s in servers(w):
    a, b = med(w, s, "p50_ms"), med(w, s, "p99_ms")
    d50 = None if a is None or f50 is None else a - f50
    d99 = None if b is None or f99 is None else b - f99
    nd50 = None if n50 is None or f50 is None else n50 - f50
    nd99 = None if n99 is None or f99 is None else n99 - f99
    L.append(f"| {NAMES[s]} | {f(a,3)} | {f(b,3)} | {f(d50,3)} | {f(d99,3)} | {ratio(d50, nd50)} | {ratio(d99, nd99)} | "
             f"{f(medr(w, s, 'cpu_s'), 2)} | {errs(w, s)} |")
L.append("")
t50, h50 = med(w, "tcp", "p50_ms"), med(w, "haproxy-new", "p50_ms")
if t50 is not None and h50 is not None and f50 is not None:
    L.append(f"Relay TLS-TCP added p50 / haproxy's with a new resumed TLS connection per request: "
             f"{ratio(t50 - f50, h50 - f50)}.\n")

w = "small32"
if servers(w):
    L.append("## 1 KiB POST, 32 concurrent clients (10,000 requests)\n")
    L += chart("rate", "request rate and server CPU per request per target")
    L.append("Rate = requests answered per second. Over the relay's TLS-TCP transport every request "
             "is a connection of its own with a resumed TLS handshake.\n")
    L += anchors(w)
    L.append("| server | req/s | / haproxy | p50 ms | p99 ms | CPU s | errors |")
    L.append("|---|---|---|---|---|---|---|")
    rate = lambda s: None if not med(w, s, "seconds") else med(w, s, "ok") / med(w, s, "seconds")
    hp = rate("haproxy")
    for s in servers(w):
        L.append(f"| {NAMES[s]} | {f(rate(s), 0)} | {ratio(rate(s), hp)} | {f(med(w, s, 'p50_ms'), 3)} | "
                 f"{f(med(w, s, 'p99_ms'), 3)} | {f(medr(w, s, 'cpu_s'), 2)} | {errs(w, s)} |")
    L.append("")
    tr, hn = rate("tcp"), rate("haproxy-new")
    if tr is not None and hn:
        L.append(f"TLS over TCP against haproxy with a new resumed TLS connection per request: "
                 f"{ratio(tr, hn)} of its rate ({'holds' if tr >= hn else 'does not hold'}: the goal "
                 "is at least 1).\n")

w = "sse"
ns = int(metad.get("sse_streams", "0") or 0)
L.append(f"## {ns} concurrent event streams, an event every 50 ms\n")
L += chart("sse", "event delay distribution per target")
L.append("Delay = receive time minus the upstream's stamp. RSS per stream = (peak RSS - idle RSS before "
         "the run) / streams.\n")
L.append("| server | ok streams | errors | delay p50 ms | delay p99 ms | added p99 | peak RSS MiB | RSS KiB/stream | CPU s |")
L.append("|---|---|---|---|---|---|---|---|---|")
fp99 = med(w, "floor", "p99_ms")
for s in servers(w):
    p99 = med(w, s, "p99_ms")
    per = None
    if ns:
        vals = [(r["rss_kib"] - r.get("rss0_kib", 0)) / ns for r in rows[(w, s)]]
        per = statistics.median(vals)
    L.append(f"| {NAMES[s]} | {f(med(w, s, 'ok'),0)} | {errs(w, s)} | {f(med(w, s, 'p50_ms'),2)} | {f(p99,2)} | "
             f"{f(None if p99 is None or fp99 is None else p99 - fp99, 2)} | {f((medr(w, s, 'rss_kib') or 0) / 1024)} | {f(per)} | "
             f"{f(medr(w, s, 'cpu_s'), 2)} |")
L.append("")

w = "hold"
nh = int(metad.get("hold_streams", "0") or 0)
if servers(w):
    L.append(f"## {nh} event streams held at once (an event every 2 s)\n")
    L.append("RSS per stream = (peak RSS while they are open - idle RSS before the run) / streams; "
             "threads = the server's threads, idle and at most during the run.\n")
    L.append("| server | ok streams | errors | peak RSS MiB | RSS KiB/stream | threads idle | threads peak | CPU s |")
    L.append("|---|---|---|---|---|---|---|---|")
    for s in servers(w):
        r = rows[(w, s)][0]
        pk, r0 = r.get("rss_peak_during_kib", 0), r.get("rss0_kib", 0)
        L.append(f"| {NAMES[s]} | {f(med(w, s, 'ok'), 0)} | {errs(w, s)} | {f(pk / 1024)} | "
                 f"{f((pk - r0) / nh if nh else None)} | {r.get('threads_idle', '-')} | {r.get('threads_peak', '-')} | "
                 f"{f(r.get('cpu_s'), 2)} |")
    L.append("")

w = "chat"
L.append("## 50-turn chat sent as dcz deltas\n")
L.append(f"Each body is {metad.get('chat_base', '?')} bytes of earlier conversation plus about 2 KiB "
         "more per turn; the relay gets every turn after the first as a delta against the one "
         "before. The floor posts the raw body. ms_decode: the relay's rebuild time of the dcz turns, "
         "from its request log (whole milliseconds; the first turn goes whole and is not counted).\n")
L.append("| server | turns ok | raw MiB up | wire KiB up | wire / raw | latency p50 ms | p99 ms | ms_decode p50 | ms_decode p99 |")
L.append("|---|---|---|---|---|---|---|---|---|")
for s in servers(w):
    dec = []
    for r in rows[(w, s)]:
        dec += r.get("ms_decode", [])
    dec.sort()
    d50 = dec[len(dec) // 2] if dec else None
    d99 = dec[min(len(dec) - 1, int(len(dec) * 0.99))] if dec else None
    raw, wire = med(w, s, "up_raw"), med(w, s, "up_wire")
    L.append(f"| {NAMES[s]} | {f(med(w, s, 'ok'),0)} | {f((raw or 0) / 2**20)} | {f((wire or 0) / 1024)} | "
             f"{ratio(wire, raw) if raw else '-'} | {f(med(w, s, 'p50_ms'),2)} | {f(med(w, s, 'p99_ms'),2)} | "
             f"{f(d50, 0)} | {f(d99, 0)} |")
L.append("")

w = "agent"
if servers(w):
    L.append("## The same chat through relay-agent\n")
    L.append("The 50-turn conversation above posted as plain HTTP/1.1 to relay-agent, which picks each "
             "body's encoding from its own cache of earlier bodies and carries it to the relay, "
             "against the same conversation sent by relay-load straight over the tunnel. Raw and wire "
             "bytes up are the agent's counters; added = through the agent minus direct, per request "
             "at the same percentile (of 50 requests, so p99 is the slowest turn, often the first, "
             "which goes whole). CPU and RSS are the agent's; medians of the runs.\n")
    L.append("| tunnel | turns ok | raw MiB up | wire KiB up | wire / raw | dcz turns | direct p50 ms | "
             "direct p99 ms | agent p50 ms | agent p99 ms | added p50 | added p99 | agent CPU s | "
             "agent peak RSS MiB |")
    L.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    def medd(s, key):  # the direct run's figure
        vals = [r.get("direct", {}).get(key) for r in rows[(w, s)]]
        vals = [v for v in vals if v is not None]
        return statistics.median(vals) if vals else None

    sub = lambda x, y: None if x is None or y is None else x - y
    for s in servers(w):
        raw, wire = medr(w, s, "agent_up_raw"), medr(w, s, "agent_up_wire")
        a50, a99, d50, d99 = med(w, s, "p50_ms"), med(w, s, "p99_ms"), medd(s, "p50_ms"), medd(s, "p99_ms")
        L.append(f"| {NAMES[s]} | {f(med(w, s, 'ok'), 0)} | {f((raw or 0) / 2**20)} | {f((wire or 0) / 1024)} | "
                 f"{ratio(wire, raw) if raw else '-'} | {f(medr(w, s, 'agent_dcz'), 0)} | {f(d50, 2)} | {f(d99, 2)} | "
                 f"{f(a50, 2)} | {f(a99, 2)} | {f(sub(a50, d50), 2)} | {f(sub(a99, d99), 2)} | "
                 f"{f(medr(w, s, 'cpu_s'), 2)} | {f((medr(w, s, 'rss_kib') or 0) / 1024)} |")
    L.append("")

w = "slow"
L.append(f"## Slow reader: a 1 GiB response read at 1 MB/s for {metad.get('slow_seconds', '?')} s\n")
L.append("| server | MB read | idle RSS MiB | peak RSS during MiB | growth MiB | CPU s |")
L.append("|---|---|---|---|---|---|")
for s in servers(w):
    r = rows[(w, s)][0]
    r0 = r.get("rss0_kib", 0) / 1024
    pk = r.get("rss_peak_during_kib", 0) / 1024
    L.append(f"| {NAMES[s]} | {f(r['fig'].get('mb_per_s', 0) * r['fig'].get('seconds', 0))} | {f(r0)} | {f(pk)} | "
             f"{f(pk - r0)} | {f(r.get('cpu_s'), 2)} |")
L.append("")
# The impaired run (IMPAIRED=1 bash bench/run.sh) keeps its rows beside this
# script; its tables follow the loopback ones whichever run wrote the file.
imp_src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results-impaired.jsonl")
if os.path.exists(imp_src):
    L += impaired_tables(imp_src)
    irows, imeta = load_impaired(imp_src)
    imd = dict(kv.split("=", 1) for kv in imeta.split() if "=" in kv)
    inames = dict(NAMES, quicloss=f"relay QUIC, {float(imd.get('loss', '0.02')) * 100:g}% UDP loss")
    made = charts.impaired(irows, imd, inames, chartdir) if charts else {}
    # Each chart goes under the heading of its table.
    for key, title in (("bulk", "### Bulk:"), ("small", "### 1 KiB POST"), ("chat", "### Chat:")):
        if key in made:
            at = next(i for i in range(len(L) - 1, -1, -1) if L[i].startswith(title))
            L.insert(at + 1, f"![{title[4:].rstrip(':')} on the bad link](charts/{made[key]})\n")
# The reading of the figures (goals, limits, transport work) is written by
# hand beside this script and kept across runs.
notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "RESULTS-notes.md")
if os.path.exists(notes):
    L.append(open(notes).read())
open(out, "w").write("\n".join(L) + "\n")
