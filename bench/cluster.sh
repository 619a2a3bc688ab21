#!/usr/bin/env bash
# Cluster mode's cost on the request path: small requests (each a new key,
# so each one claimed in Redis) through one relay alone and through the
# same relay with -cluster and a local redis-server, over both transports;
# then, with two nodes, a replay and a resume on the node that holds the key
# against the same on the other node (forwarded to the owner).
# Loopback only; every run is bounded in count and time. Prints one line
# per run; figures go to bench/README.md by hand.
#   bash bench/cluster.sh            # BUILD=build N=2000 C="1 8" PARTS="single pair"
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
N=${N:-2000}
C=${C:-"1 8"}
PARTS=${PARTS:-"single pair"}
cmake --build "$BUILD" -j2 --target relay-server relay-load bench-upstream >/dev/null
source "$ROOT/bench/cluster-env.sh"

run() {  # name, extra relay options...
  local name=$1 port
  shift
  port=$(free_port)
  rm -rf "$WORK/spool"
  "$BUILD/cmd/server/relay-server" -listen 127.0.0.1:"$port" -upstream http://127.0.0.1:"$UP_PORT" \
    -cert "$WORK/cert.pem" -key "$WORK/key.pem" -spool-dir "$WORK/spool" -tmp-mb 4096 -idem-mb 4096 \
    -log "$WORK/$name.jsonl" -stats "$WORK/$name-stats.json" "$@" 2>>"$WORK/relay.err" &
  local pid=$!
  wait_port "$port"
  for transport in quic tcp; do
    for c in $C; do
      local args="-transport $transport -addr 127.0.0.1:$port -ca $WORK/cert.pem"
      timeout 60 "$BUILD/tools/relay-load" $args -mode small -n 50 -max-time 20 >/dev/null 2>&1 || true
      timeout 90 "$BUILD/tools/relay-load" $args -mode small -n "$N" -c "$c" -max-time 60 \
        -json "$WORK/out.json" >/dev/null 2>&1 || true
      python3 - "$name" "$transport" "$c" "$WORK/out.json" <<'EOF'
import json, sys
name, transport, c, path = sys.argv[1:]
try:
    r = json.load(open(path))
except Exception as e:
    print(f"{name:8} {transport:4} c={c:2}  no figures ({e})"); sys.exit()
print(f"{name:8} {transport:4} c={c:2}  req/s={r['ok'] / max(r['seconds'], 1e-9):7.0f}"
      f"  p50={r['p50_ms']:.2f}ms  p99={r['p99_ms']:.2f}ms  errors={r['errors']}")
EOF
    done
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

if [[ " $PARTS " == *" single "* ]]; then
  run alone
  run cluster -cluster redis://127.0.0.1:"$REDIS_PORT" -node-id bench
fi
[[ " $PARTS " == *" pair "* ]] || exit 0

# Two nodes: a replay and a resume on the owner, then the same on the other
# node, which forwards them to the owner.
node() {  # id, port
  "$BUILD/cmd/server/relay-server" -listen 127.0.0.1:"$2" -upstream http://127.0.0.1:"$UP_PORT" \
    -cert "$WORK/cert.pem" -key "$WORK/key.pem" -spool-dir "$WORK/spool-$1" -tmp-mb 4096 \
    -idem-mb 4096 -log "$WORK/$1.jsonl" -stats "$WORK/$1-stats.json" \
    -cluster redis://127.0.0.1:"$REDIS_PORT" -node-id "$1" 2>>"$WORK/relay.err" &
  PIDS+=($!)
  wait_port "$2"
}
PA=$(free_port)
PB=$(free_port)
node a "$PA"
node b "$PB"
for transport in quic tcp; do
  for then in "a $PA" "b $PB"; do
    set -- $then
    args="-transport $transport -addr 127.0.0.1:$PA -ca $WORK/cert.pem -then-addr 127.0.0.1:$2"
    for mode in small resume; do
      n=$N
      [ $mode = resume ] && n=$((N / 10))
      timeout 90 "$BUILD/tools/relay-load" $args -mode $mode -size $((1 << 20)) -n "$n" -c 1 \
        -max-time 60 -json "$WORK/out.json" >/dev/null 2>&1 || true
      python3 - "$mode@$1" "$transport" "$WORK/out.json" <<'EOF'
import json, sys
name, transport, path = sys.argv[1:]
r = json.load(open(path))
print(f"{name:9} {transport:4} c=1   p50={r['p50_ms']:.2f}ms  p99={r['p99_ms']:.2f}ms  errors={r['errors']}")
EOF
    done
  done
done
