#!/usr/bin/env bash
# System calls of relay-server per request and per event: strace -c -f
# attached to the server only while relay-load runs (after a warm-up), for
# 1 KiB POSTs over QUIC and over TLS-TCP and an event-stream run. Loopback
# only; every load run is bounded by count and by time.
#
#   BUILD=/abs/build bash bench/syscalls.sh
#   N=2000 STREAMS=200 EVENTS=40 TOP=15 BUILD=build bash bench/syscalls.sh
#
# Prints, per workload, the top calls with their count per request (or per
# event) and the share of errors; the raw strace tables stay in $WORK.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
N=${N:-2000}
C=${C:-32}
STREAMS=${STREAMS:-200}
EVENTS=${EVENTS:-40}
TOP=${TOP:-15}
WORKLOADS=${WORKLOADS:-quic tcp sse}
UP_PORT=${UP_PORT:-3541} RELAY_PORT=${RELAY_PORT:-28553}
command -v strace >/dev/null || { echo "strace is needed (Debian: strace)" >&2; exit 1; }
for b in cmd/server/relay-server tools/relay-load tools/bench-upstream; do
  [ -x "$BUILD/$b" ] || { echo "missing $BUILD/$b (build relay-server relay-load bench-upstream)" >&2; exit 1; }
done
LOAD=$BUILD/tools/relay-load
WORK=$(mktemp -d /tmp/relay-syscalls.XXXXXX)
ulimit -n "$(ulimit -Hn)" 2>/dev/null
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK/spool"
}
trap cleanup EXIT
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; return 1; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

"$BUILD/tools/bench-upstream" "$UP_PORT" 2>"$WORK/upstream.err" &
PIDS+=($!)
wait_port "$UP_PORT" || { echo "bench-upstream did not start" >&2; exit 1; }

# Prints the top calls of an strace -c table divided by the unit count.
per_unit() {  # table units unit-name
  printf "  %-18s %10s %8s\n" call "per $3" errors
  awk '/^------/ { sep++; next }
    sep == 1 && NF >= 5 { print $NF, $4, (NF == 6) ? $5 : 0 }' "$1" |
    sort -k2,2nr | head -n "$TOP" |
    awk -v n="$2" '{ printf "  %-18s %10.2f %7.0f%%\n", $1, $2 / n, $2 ? 100 * $3 / $2 : 0 }'
  awk -v n="$2" '$NF == "total" { printf "  %-18s %10.2f\n", "all", $4 / n }' "$1"
}

measure() {  # name units unit-name load-args...
  local name=$1 units=$2 unit=$3
  shift 3
  rm -rf "$WORK/spool"
  "$BUILD/cmd/server/relay-server" -listen 127.0.0.1:$RELAY_PORT -upstream http://127.0.0.1:$UP_PORT \
    -cert "$WORK/cert.pem" -key "$WORK/key.pem" -spool-dir "$WORK/spool" -tmp-mb 4096 -idem-mb 4096 \
    -log "$WORK/relay-$name.jsonl" 2>>"$WORK/relay.err" &
  local srv=$!
  PIDS+=($srv)
  wait_port $RELAY_PORT || { echo "relay-server did not start" >&2; return 1; }
  # Warm-up outside the count: sessions, kept upstream connections.
  timeout 60 "$LOAD" "$@" -mode small -n 100 -c "$C" -max-time 20 >/dev/null 2>&1
  strace -c -f -q -p "$srv" -o "$WORK/strace-$name.txt" 2>/dev/null &
  local st=$!
  sleep 1  # strace attaches to every thread before the count starts
  case $name in
    sse) timeout 120 "$LOAD" "$@" -mode sse -c "$STREAMS" -events "$EVENTS" -interval 50 -max-time 60 \
      -json "$WORK/$name.json" >/dev/null 2>&1 ;;
    *) timeout 120 "$LOAD" "$@" -mode small -n "$N" -c "$C" -max-time 60 -json "$WORK/$name.json" >/dev/null 2>&1 ;;
  esac
  kill -INT $st 2>/dev/null
  wait $st 2>/dev/null
  kill $srv 2>/dev/null
  wait $srv 2>/dev/null
  echo "== $name: $units ${unit}s ($(tr -d '\n ' <"$WORK/$name.json" 2>/dev/null | cut -c1-120))"
  per_unit "$WORK/strace-$name.txt" "$units" "$unit"
}

for w in $WORKLOADS; do
  case $w in
    quic) measure quic "$N" request -transport quic -addr 127.0.0.1:$RELAY_PORT -ca "$WORK/cert.pem" ;;
    tcp) measure tcp "$N" request -transport tcp -addr 127.0.0.1:$RELAY_PORT -ca "$WORK/cert.pem" ;;
    sse) measure sse $((STREAMS * EVENTS)) event -transport quic -addr 127.0.0.1:$RELAY_PORT -ca "$WORK/cert.pem" ;;
  esac
done
echo "strace tables: $WORK"
