#!/usr/bin/env bash
# Shared delta bases in cluster mode, the two designs on the 50-turn chat
# (relay-load's chat: a 1 MiB conversation growing by ~1.5 KB a turn).
#  (b) as built: two relay-server nodes and one redis-server; the chat's
#      delta turns sent to the node that does not hold the base (every turn
#      forwarded), or alternately, against the same chat on one node, with
#      -cluster and alone. Redis memory from INFO / MEMORY USAGE; wire bytes
#      client<->relay and node<->node counted by a byte-counting TCP relay
#      put in front of each (TLS bytes, handshakes included; TCP transport).
#  (a) not built: bench/basecopy does its Redis work per turn (SET of each
#      base with EX, GET on a miss, BLAKE3 check) against the same Redis.
# Loopback only; every run is bounded in turns and time. Prints one line
# per run and keeps the JSON in $OUT; figures go to docs/cluster.md by hand.
#   bash bench/basecmp.sh            # BUILD=build RUNS=3 OUT=/tmp/basecmp
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
RUNS=${RUNS:-3}
TURNS=${TURNS:-50}
OUT=${OUT:-$(mktemp -d /tmp/relay-basecmp-out-XXXXXX)}
mkdir -p "$OUT"
cmake --build "$BUILD" -j2 --target relay-server bench-upstream crosschat basecopy >/dev/null
source "$ROOT/bench/cluster-env.sh"
rcli() { redis-cli -p "$REDIS_PORT" "$@"; }

# A TCP relay on loopback that counts the bytes each way; one line
# "<to target> <from target>" per closed connection.
count_proxy() {  # listen port, target port, counts file
  python3 - "$@" <<'EOF' &
import asyncio, sys
port, target, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
async def pipe(r, w, n, i):
    try:
        while True:
            b = await r.read(1 << 16)
            if not b:
                break
            n[i] += len(b)
            w.write(b)
            await w.drain()
    except OSError:
        pass
    finally:
        try:
            w.close()
        except OSError:
            pass
async def conn(cr, cw):
    n = [0, 0]
    try:
        tr, tw = await asyncio.open_connection("127.0.0.1", target)
    except OSError:
        cw.close()
        return
    await asyncio.gather(pipe(cr, tw, n, 0), pipe(tr, cw, n, 1))
    with open(path, "a") as f:
        f.write(f"{n[0]} {n[1]}\n")
async def main():
    srv = await asyncio.start_server(conn, "127.0.0.1", port)
    async with srv:
        await srv.serve_forever()
asyncio.run(main())
EOF
  PIDS+=($!)
  wait_port "$1"
}

NODE_PIDS=()
node() {  # id, port, extra options...
  local id=$1 port=$2
  shift 2
  rm -rf "$WORK/spool-$id"
  nice -n 10 "$BUILD/cmd/server/relay-server" -listen 127.0.0.1:"$port" \
    -upstream http://127.0.0.1:"$UP_PORT" -cert "$WORK/cert.pem" -key "$WORK/key.pem" \
    -spool-dir "$WORK/spool-$id" -tmp-mb 4096 -idem-mb 4096 -log "$WORK/$id.jsonl" \
    -stats "$WORK/$id-stats.json" "$@" 2>>"$WORK/relay.err" &
  NODE_PIDS+=($!)
  PIDS+=($!)
  wait_port "$port"
}
stop_nodes() {
  for p in "${NODE_PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  NODE_PIDS=()
}
chat() {  # name, crosschat options...
  local name=$1
  shift
  timeout 120 nice -n 10 "$BUILD/bench/crosschat" -ca "$WORK/cert.pem" -turns "$TURNS" \
    -max-time 90 -json "$OUT/$name.json" "$@" >"$WORK/chat.out" 2>&1 || true
  python3 - "$name" "$OUT/$name.json" <<'EOF'
import json, sys
name, path = sys.argv[1:]
try:
    r = json.load(open(path))
except Exception as e:
    print(f"{name:22} no figures ({e})"); sys.exit()
ms = sorted(r["turn_ms"][1:])  # the delta turns; the first goes whole
p = lambda q: ms[min(len(ms) - 1, int(q * len(ms)))]
print(f"{name:22} delta turns={len(ms)} p50={p(0.5):.2f}ms p99={p(0.99):.2f}ms"
      f" errors={r['errors']} resends={r['resends']}"
      f" up_wire/turn={sum(r['wire_bytes'][1:]) / max(len(ms), 1):.0f}")
EOF
}

# Redis' used_memory around a chat run. The chat's bodies are the same in
# every run, so only the first run stores new base records; later runs add
# their claims (one per turn) and refresh the records.
used() { rcli INFO memory | sed -n 's/^used_memory:\([0-9]*\).*/\1/p'; }
mem() {  # chat name options...
  local m0 m1 keys
  m0=$(used)
  "$@"
  m1=$(used)
  keys=$(rcli DBSIZE)
  echo "  $2 used_memory $m0 -> $m1 (+$((m1 - m0)) B), $keys keys" | tee -a "$OUT/redis-b.txt"
}

PA=$(free_port)
PB=$(free_port)
CL=(-cluster redis://127.0.0.1:"$REDIS_PORT")

# One node alone, no Redis.
node alone "$PA"
for i in $(seq "$RUNS"); do
  for t in quic tcp; do chat "alone-$t-$i" -transport "$t" -addr 127.0.0.1:"$PA" -route same; done
done
stop_nodes

# Two nodes: the same chat all on a, then every delta turn on b, then in turn.
node a "$PA" "${CL[@]}" -node-id a
node b "$PB" "${CL[@]}" -node-id b
for i in $(seq "$RUNS"); do
  for t in quic tcp; do
    mem chat "same-$t-$i" -transport "$t" -addr 127.0.0.1:"$PA" -route same
    mem chat "cross-$t-$i" -transport "$t" -addr 127.0.0.1:"$PA" -other 127.0.0.1:"$PB" -route cross
    mem chat "alt-$t-$i" -transport "$t" -addr 127.0.0.1:"$PA" -other 127.0.0.1:"$PB" -route alt
  done
done
python3 - "$REDIS_PORT" <<'EOF' | tee -a "$OUT/redis-b.txt"
import subprocess, sys
cli = ["redis-cli", "-p", sys.argv[1]]
def run(*a):
    return subprocess.run(cli + list(a), capture_output=True, text=True).stdout.split()
for pat in ("relay:base:*", "relay:key:*"):
    keys = run("--scan", "--pattern", pat)
    use = [int(run("MEMORY", "USAGE", k)[0]) for k in keys[:200]]
    val = run("GET", keys[0]) if keys else ["-"]
    print(f"{pat}: {len(keys)} keys, MEMORY USAGE mean {sum(use) / max(len(use), 1):.0f} B"
          f" (sample value {val[0]!r}, key {len(keys[0]) if keys else 0} B)")
EOF
stop_nodes
# Every delta turn sent to b must have been served by a (forwarded), and hit.
for id in a b; do
  echo "requests logged on $id: $(jq -s length "$WORK/$id.jsonl")," \
    "dcz base hits $(jq -s '[.[] | select(.enc == "dcz" and .base_hit)] | length' "$WORK/$id.jsonl")"
done | tee -a "$OUT/redis-b.txt"

# Bytes: TCP transport, the client's delta turns through one counting relay
# to b, and a's -node-addr through another, so b's forwards cross it.
PC=$(free_port)
PN=$(free_port)
node a "$PA" "${CL[@]}" -node-id a -node-addr 127.0.0.1:"$PN"
node b "$PB" "${CL[@]}" -node-id b
count_proxy "$PC" "$PB" "$WORK/client.counts"
count_proxy "$PN" "$PA" "$WORK/nodes.counts"
sleep 1.5  # a's liveness key now names the counting relay
for i in $(seq "$RUNS"); do
  : >"$WORK/client.counts"
  : >"$WORK/nodes.counts"
  chat "bytes-tcp-$i" -transport tcp -addr 127.0.0.1:"$PA" -other 127.0.0.1:"$PC" -route cross
  sleep 0.5
  python3 - "$i" "$WORK/client.counts" "$WORK/nodes.counts" <<'EOF' | tee -a "$OUT/bytes-b.txt"
import sys
i, cpath, npath = sys.argv[1:]
def tot(p):
    rows = [list(map(int, l.split())) for l in open(p) if l.strip()]
    return len(rows), sum(r[0] for r in rows), sum(r[1] for r in rows)
for name, p in (("client<->b", cpath), ("b<->a", npath)):
    n, up, down = tot(p)
    print(f"bytes run {i} {name}: {n} connections, to {up} B, back {down} B,"
          f" per connection {up / max(n, 1):.0f} / {down / max(n, 1):.0f} B")
EOF
done
stop_nodes

# (a): its Redis work per turn, on the same redis-server, after a FLUSHALL.
for i in $(seq "$RUNS"); do
  rcli FLUSHALL >/dev/null
  timeout 120 nice -n 10 "$BUILD/bench/basecopy" -port "$REDIS_PORT" -turns "$TURNS" \
    -json "$OUT/basecopy-$i.json" | sed "s/^/basecopy run $i: /"
  python3 - "$OUT/basecopy-$i.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
def pc(v, q):
    v = sorted(v); return v[min(len(v) - 1, int(q * len(v)))]
n = len(r["set_ms"])
print(f"  set p50={pc(r['set_ms'], .5):.2f} p99={pc(r['set_ms'], .99):.2f} ms;"
      f" get p50={pc(r['get_ms'], .5):.2f} p99={pc(r['get_ms'], .99):.2f} ms;"
      f" check p50={pc(r['check_ms'], .5):.2f} ms; get+check p50={pc(r['miss_ms'], .5):.2f}"
      f" p99={pc(r['miss_ms'], .99):.2f} ms")
print(f"  memory per base {(r['used_memory_after'] - r['used_memory_before']) / n:.0f} B"
      f" (MEMORY USAGE mean {sum(r['memory_usage']) / n:.0f} B, body mean"
      f" {sum(r['body_bytes']) / n:.0f} B); to Redis per SET {r['set_net_in'] / n:.0f} B,"
      f" per GET {r['get_net_in'] / n:.0f} B in / {r['get_net_out'] / n:.0f} B out")
EOF
done
# The same SET and GET of a chat-sized value by redis-benchmark's own client,
# for comparison with hiredis 0.14 above.
for i in $(seq "$RUNS"); do
  rcli FLUSHALL >/dev/null
  timeout 60 nice -n 10 redis-benchmark -p "$REDIS_PORT" -t set,get -d 1086000 -n 100 -c 1 -q 2>&1 |
    tr '\r' '\n' | grep -E '^(SET|GET): [0-9.]+ requests' | sed "s/^/redis-benchmark run $i: /"
done
echo "JSON in $OUT"
