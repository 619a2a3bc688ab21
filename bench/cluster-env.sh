# Sourced by bench/cluster.sh and bench/basecmp.sh: a work folder removed at
# exit with every process started into PIDS, a development certificate,
# bench-upstream on UP_PORT and a redis-server without persistence on
# REDIS_PORT. Needs BUILD.
WORK=$(mktemp -d /tmp/relay-cluster-bench-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; return 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
UP_PORT=$(free_port)
"$BUILD/tools/bench-upstream" "$UP_PORT" 2>"$WORK/upstream.err" &
PIDS+=($!)
wait_port "$UP_PORT"
REDIS_PORT=$(free_port)
/usr/bin/redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no \
  --dir "$WORK" --logfile "$WORK/redis.log" &
PIDS+=($!)
wait_port "$REDIS_PORT"
