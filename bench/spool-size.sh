#!/usr/bin/env bash
# Small-request rate on an empty spool against the rate once the spool holds
# STORED finished entries (each a distinct key), over both transports, under
# the default service descriptor limit of 1,024. Loopback only; every load
# run is bounded by count and time. Prints a Markdown table.
#
#   bash bench/spool-size.sh                  # build-bench, 50,000 stored
#   STORED=10000 BUILD=build bash bench/spool-size.sh
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
STORED=${STORED:-50000}
N=${N:-5000}
C=${C:-32}
UP_PORT=3541 RELAY_PORT=28553
WORK=$(mktemp -d /tmp/relay-spool-bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
  cmake --build "$BUILD" -j2 --target relay-server relay-load bench-upstream >/dev/null || exit 1
LOAD=$BUILD/tools/relay-load
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; return 1; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$WORK/key.pem" \
  -out "$WORK/cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
"$BUILD/tools/bench-upstream" $UP_PORT 2>/dev/null &
PIDS+=($!)
wait_port $UP_PORT || { echo "bench-upstream did not start" >&2; exit 1; }
# The spool must hold every entry: budgets far above STORED small bodies.
prlimit --nofile=1024:1024 "$BUILD/cmd/server/relay-server" -listen 127.0.0.1:$RELAY_PORT \
  -upstream http://127.0.0.1:$UP_PORT -cert "$WORK/cert.pem" -key "$WORK/key.pem" \
  -spool-dir "$WORK/spool" -tmp-mb 4096 -idem-mb 4096 -log "$WORK/requests.jsonl" \
  -stats "$WORK/stats.json" 2>"$WORK/relay.err" &
RELAY=$!
PIDS+=($RELAY)
wait_port $RELAY_PORT || { echo "relay-server did not start" >&2; exit 1; }

# rate TRANSPORT: requests per second of N small POSTs at concurrency C.
rate() {
  local json=$WORK/$1-$RANDOM.json
  timeout 120 "$LOAD" -addr 127.0.0.1:$RELAY_PORT -ca "$WORK/cert.pem" -transport "$1" \
    -mode small -n "$N" -c "$C" -max-time 60 -json "$json" >/dev/null 2>&1
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("%.0f %d" % (d["ok"] / d["seconds"] if d["seconds"] else 0, d["errors"]))' "$json" 2>/dev/null || echo "0 -1"
}

declare -A before after
for t in quic tcp; do before[$t]=$(rate $t); done
echo "filling the spool with $STORED entries" >&2
timeout 600 "$LOAD" -addr 127.0.0.1:$RELAY_PORT -ca "$WORK/cert.pem" -transport quic -mode small \
  -n "$STORED" -c 64 -max-time 500 >/dev/null 2>&1
entries=$(find "$WORK/spool/idem" -name '*.dat' | wc -l)
fds=$(ls /proc/$RELAY/fd | wc -l)
for t in quic tcp; do after[$t]=$(rate $t); done

echo "| transport | empty spool req/s | with $entries stored req/s | ratio | errors |"
echo "|---|---|---|---|---|"
for t in quic tcp; do
  read -r b be <<<"${before[$t]}"
  read -r a ae <<<"${after[$t]}"
  awk -v t=$t -v b=$b -v a=$a -v e=$((be + ae)) 'BEGIN{printf "| %s | %d | %d | %.2f | %d |\n", t, b, a, (b ? a / b : 0), e}'
done
echo
echo "relay-server descriptors open after the fill: $fds (limit 1,024)"
