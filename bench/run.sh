#!/usr/bin/env bash
# Side-by-side run: the same workloads straight against bench-upstream (the
# floor), through relay-server (QUIC and TLS over TCP), nginx, haproxy and
# caddy (TLS, HTTP/1.1) and caddy over HTTP/3 (bulk only, ngtcp2's h3 client).
# nginx-new and haproxy-new are the same servers loaded with a new TLS
# connection per request (session resumed), the relay's TLS-over-TCP pattern;
# small and small32 only.
# Loopback only; every load run is bounded by count and by time; the whole
# script stays well under 15 minutes. Writes bench/RESULTS.md.
#
#   bash bench/run.sh            # build (build-bench), install contenders, run
#   RUNS=3 SSE_STREAMS=2000 BUILD=build-h6 bash bench/run.sh
#   ONLY=agent bash bench/run.sh # just the chat through relay-agent (~20 s);
#                                # a partial run keeps the other figures
#   ONLY="floor quic tcp haproxy" WORKLOADS="small32 hold" bash bench/run.sh
#   ONLY="tcp haproxy haproxy-new" WORKLOADS=small32 bash bench/run.sh
#   IMPAIRED=1 bash bench/run.sh # every contender behind bench/linkemu (50 ms
#                                # each way, 1 MB/s, 100 KB queue; the relay's
#                                # QUIC also at 2% loss, row quicloss): bulk,
#                                # small, sse and chat, ~6 min; its own tables
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
IMPAIRED=${IMPAIRED:-0}
if [ "$IMPAIRED" = 1 ]; then RUNS=${RUNS:-1}; else RUNS=${RUNS:-3}; fi
SSE_STREAMS=${SSE_STREAMS:-2000}
SSE_EVENTS=${SSE_EVENTS:-40}
SLOW_SECONDS=${SLOW_SECONDS:-20}
CHAT_BASE=${CHAT_BASE:-1048576}
OUT=${OUT:-$ROOT/bench/RESULTS.md}
# report.py's charts need Debian's python3-matplotlib, which the system's
# python3 finds (another python3 first on PATH may not).
REPORT_PY=/usr/bin/python3
[ -x "$REPORT_PY" ] || REPORT_PY=python3
ONLY=${ONLY:-}  # e.g. "floor quic" or "agent" to run a subset
if [ "$IMPAIRED" = 1 ]; then
  WORKLOADS=${WORKLOADS:-bulk small sse chat}
else
  WORKLOADS=${WORKLOADS:-bulk small small32 sse hold chat slow}  # or a subset, with ONLY
fi
# The bad link of IMPAIRED=1: the same both ways.
LINK_DELAY_MS=${LINK_DELAY_MS:-50} LINK_RATE=${LINK_RATE:-1000000} LINK_QUEUE=${LINK_QUEUE:-100000}
LINK_LOSS=${LINK_LOSS:-0.02}  # quicloss only
IMP_BULK=${IMP_BULK:-$((8 << 20))} IMP_SMALL=${IMP_SMALL:-50} IMP_SSE=${IMP_SSE:-20} IMP_TURNS=${IMP_TURNS:-20}
CC=${CC:-}  # -cc for the relay and relay-load over QUIC; empty: their default
HOLD_STREAMS=${HOLD_STREAMS:-10000}
WORK=$(mktemp -d /tmp/relay-bench.XXXXXX)
UP_PORT=3531 RELAY_PORT=28543 NGINX_PORT=28601 HAPROXY_PORT=28602 CADDY_PORT=28603 AGENT_PORT=28610
EMU_PORT=28650 EMU_PID=
BULK=$((256 << 20))
T0=$SECONDS
ulimit -n "$(ulimit -Hn)" 2>/dev/null  # thousands of streams, each an fd
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK/spool" "$WORK/dl"
}
trap cleanup EXIT
log() { echo "[$((SECONDS - T0))s] $*" >&2; }

# ---- tools ----
if [ ! -x "$BUILD/tools/relay-load" ] || [ ! -x "$BUILD/cmd/server/relay-server" ] ||
  [ ! -x "$BUILD/tools/agent/relay-agent" ] || [ ! -x "$BUILD/bench/linkemu" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build "$BUILD" -j2 --target relay-server relay-load bench-upstream relay-agent linkemu >/dev/null || exit 1
fi
LOAD=$BUILD/tools/relay-load
AGENT=$BUILD/tools/agent/relay-agent
want() { [ -z "$ONLY" ] || [[ " $ONLY " == *" $1 "* ]]; }
have() { command -v "$1" >/dev/null 2>&1 || [ -x "/usr/sbin/$1" ]; }
install_pkg() {  # package, binary: Debian packages only; skip when not possible
  have "$2" && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    log "installing $1"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$1" >/dev/null 2>&1
  fi
  have "$2"
}
HAVE_NGINX=0 HAVE_HAPROXY=0 HAVE_CADDY=0 HAVE_H3=0
install_pkg nginx-light nginx && HAVE_NGINX=1
install_pkg haproxy haproxy && HAVE_HAPROXY=1
install_pkg caddy caddy && HAVE_CADDY=1
install_pkg ngtcp2-client gtlsclient && HAVE_H3=1
PATH=$PATH:/usr/sbin

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
cat "$WORK/cert.pem" "$WORK/key.pem" >"$WORK/both.pem"

# ---- process figures from /proc: peak RSS (sum of VmHWM) and CPU seconds
# of a server and its children ----
tree() { echo "$1"; pgrep -P "$1" 2>/dev/null; }
rss_kib() { local s=0 p v; for p in $(tree "$1"); do v=$(awk '/^VmRSS/{print $2}' /proc/$p/status 2>/dev/null); s=$((s + ${v:-0})); done; echo $s; }
hwm_kib() { local s=0 p v; for p in $(tree "$1"); do v=$(awk '/^VmHWM/{print $2}' /proc/$p/status 2>/dev/null); s=$((s + ${v:-0})); done; echo $s; }
cpu_s() {
  local t=0 p
  for p in $(tree "$1"); do t=$((t + $(awk '{print $14 + $15}' /proc/$p/stat 2>/dev/null || echo 0))); done
  awk -v t=$t -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.2f", t / hz}'
}
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; return 1; }

"$BUILD/tools/bench-upstream" $UP_PORT 2>"$WORK/upstream.err" &
UP_PID=$!
PIDS+=($UP_PID)
wait_port $UP_PORT || { echo "bench-upstream did not start" >&2; exit 1; }

# ---- contenders: start_<name> sets SRV_PID ----
start_floor() { SRV_PID=$UP_PID; }
start_relay() {
  rm -rf "$WORK/spool"
  "$BUILD/cmd/server/relay-server" -listen 127.0.0.1:$RELAY_PORT -upstream http://127.0.0.1:$UP_PORT \
    -cert "$WORK/cert.pem" -key "$WORK/key.pem" -spool-dir "$WORK/spool" -tmp-mb 4096 -idem-mb 4096 \
    -log "$WORK/relay-$1.jsonl" -stats "$WORK/relay-stats.json" ${CC:+-cc $CC} 2>>"$WORK/relay.err" &
  SRV_PID=$!
  wait_port $RELAY_PORT
}
start_quic() { start_relay "$1"; }
start_quicloss() { start_relay "$1"; }
start_tcp() { start_relay "$1"; }
start_nginx() {
  mkdir -p "$WORK/nginx"
  cat >"$WORK/nginx.conf" <<EOF
daemon off;
worker_processes auto;
worker_rlimit_nofile 20000;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 10000; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  upstream up { server 127.0.0.1:$UP_PORT; keepalive 256; }
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    # Without a cache nginx resumes no session of libcurl's (nginx-new).
    ssl_session_cache shared:SSL:10m;
    keepalive_requests 1000000;
    client_max_body_size 0;
    location / {
      proxy_pass http://up;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_read_timeout 600s;
    }
  }
}
EOF
  nginx -c "$WORK/nginx.conf" -p "$WORK/nginx" 2>>"$WORK/nginx/stderr" &
  SRV_PID=$!
  wait_port $NGINX_PORT
}
start_haproxy() {
  cat >"$WORK/haproxy.cfg" <<EOF
global
  maxconn 4000
  nbthread 2
  # Taking over the other thread's idle server connection cost haproxy 2.6
  # about 2 ms of CPU per new client connection (haproxy-new); kept-alive
  # figures are the same either way.
  tune.idle-pool.shared off
defaults
  mode http
  timeout connect 5s
  timeout client 600s
  timeout server 600s
frontend f
  bind 127.0.0.1:$HAPROXY_PORT ssl crt $WORK/both.pem alpn http/1.1
  default_backend b
backend b
  http-reuse always
  server u 127.0.0.1:$UP_PORT
EOF
  haproxy -db -f "$WORK/haproxy.cfg" 2>>"$WORK/haproxy.err" &
  SRV_PID=$!
  wait_port $HAPROXY_PORT
}
start_caddy() {
  mkdir -p "$WORK/caddy"
  cat >"$WORK/Caddyfile" <<EOF
{
  admin off
  auto_https disable_redirects
  storage file_system $WORK/caddy
  servers {
    protocols h1 h2 h3
  }
}
https://localhost:$CADDY_PORT {
  bind 127.0.0.1
  tls $WORK/cert.pem $WORK/key.pem
  reverse_proxy 127.0.0.1:$UP_PORT {
    flush_interval -1
  }
}
EOF
  XDG_DATA_HOME=$WORK/caddy XDG_CONFIG_HOME=$WORK/caddy HOME=$WORK/caddy \
    caddy run --config "$WORK/Caddyfile" --adapter caddyfile 2>>"$WORK/caddy.err" &
  SRV_PID=$!
  wait_port $CADDY_PORT
}
start_caddyh3() { start_caddy "$@"; }
start_nginx-new() { start_nginx "$@"; }
start_haproxy-new() { start_haproxy "$@"; }
stop_srv() {
  [ "$SRV_PID" = "$UP_PID" ] && return
  local all i
  all=$(tree "$SRV_PID")
  kill "$SRV_PID" 2>/dev/null
  for i in $(seq 30); do kill -0 "$SRV_PID" 2>/dev/null || break; sleep 0.1; done
  for i in $all; do kill -9 "$i" 2>/dev/null; done
  wait "$SRV_PID" 2>/dev/null
  sleep 0.3
}
port_of() {
  case $1 in
    floor) echo $UP_PORT ;; quic | quicloss | tcp) echo $RELAY_PORT ;;
    nginx | nginx-new) echo $NGINX_PORT ;; haproxy | haproxy-new) echo $HAPROXY_PORT ;;
    caddy) echo $CADDY_PORT ;;
  esac
}
# relay-load arguments that reach each contender (through the emulator when
# IMPAIRED=1).
target() {
  local p
  p=$(port_of "$1")
  [ "$IMPAIRED" = 1 ] && p=$EMU_PORT
  case $1 in
    floor) echo "-transport http -url http://127.0.0.1:$p" ;;
    quic | quicloss) echo "-transport quic -addr 127.0.0.1:$p -ca $WORK/cert.pem${CC:+ -cc $CC}" ;;
    tcp) echo "-transport tcp -addr 127.0.0.1:$p -ca $WORK/cert.pem" ;;
    nginx) echo "-transport https -url https://127.0.0.1:$p -ca $WORK/cert.pem" ;;
    haproxy) echo "-transport https -url https://127.0.0.1:$p -ca $WORK/cert.pem" ;;
    nginx-new | haproxy-new) echo "-transport https -url https://127.0.0.1:$p -ca $WORK/cert.pem -new-conn" ;;
    caddy) echo "-transport https -url https://localhost:$p -ca $WORK/cert.pem" ;;
  esac
}
# The emulated link in front of contender $1; its counters go to $WORK/link.json.
start_emu() {
  local loss=0
  [ "$1" = quicloss ] && loss=$LINK_LOSS
  "$BUILD/bench/linkemu" -listen 127.0.0.1:$EMU_PORT -to 127.0.0.1:"$(port_of "$1")" \
    -delay "${LINK_DELAY_MS}ms" -rate "$LINK_RATE" -queue "$LINK_QUEUE" -loss "$loss" -seed 1 \
    >"$WORK/link.json" 2>>"$WORK/linkemu.err" &
  EMU_PID=$!
  PIDS+=($EMU_PID)
  wait_port $EMU_PORT
}
stop_emu() {
  [ -n "$EMU_PID" ] || return
  kill "$EMU_PID" 2>/dev/null
  wait "$EMU_PID" 2>/dev/null
  EMU_PID=
}

# One JSON line per run into $WORK/results.jsonl.
record() {  # server workload run json-file rss_kib cpu_s extra-json
  local j
  j=$(cat "$4" 2>/dev/null || echo '{"ok":0,"errors":1}')
  echo "{\"server\":\"$1\",\"workload\":\"$2\",\"run\":$3,\"rss_kib\":$5,\"cpu_s\":$6,\"load\":\"$(cut -d' ' -f1 /proc/loadavg)\",\"fig\":$(echo "$j" | tr -d '\n')${7:+,$7}}" >>"$WORK/results.jsonl"
}

run_workload() {  # server workload
  local s=$1 w=$2 r args base0 json extra
  args=$(target "$s")
  # Only the relay rebuilds deltas; the proxies would pass the same bytes as
  # the floor. Decided before any server starts, so none is left running.
  # On the bad link their plain turns are the comparison.
  [ "$w" = chat ] && [ "$IMPAIRED" != 1 ] && ! [[ $s =~ ^(quic|tcp|floor)$ ]] && return
  # The hold reads the relay's own memory and threads; haproxy's maxconn
  # here is 4,000.
  [ "$w" = hold ] && ! [[ $s =~ ^(quic|tcp)$ ]] && return
  # The new-connection anchors answer only the request-rate question.
  [[ $s == *-new ]] && ! [[ $w =~ ^(small|small32)$ ]] && return
  for r in $(seq "$RUNS"); do
    [[ $w =~ ^(slow|hold)$ ]] && [ "$r" -gt 1 ] && break  # one run: they are long
    json=$WORK/$s-$w-$r.json
    rm -f "$json"
    "start_$s" "$w" || { log "$s did not start"; return; }
    sleep 0.3
    base0=$(rss_kib "$SRV_PID")
    extra="\"rss0_kib\":$base0"
    if [ "$IMPAIRED" = 1 ]; then
      start_emu "$s" || { log "linkemu did not start"; stop_emu; stop_srv; return; }
      case $w in
        bulk) timeout 90 "$LOAD" $args -mode bulk -n 1 -size "$IMP_BULK" -max-time 60 -json "$json" >/dev/null 2>&1 ;;
        small)
          timeout 60 "$LOAD" $args -mode small -n 5 -max-time 20 >/dev/null 2>&1  # warm up (a resumable TLS session)
          timeout 90 "$LOAD" $args -mode small -n "$IMP_SMALL" -c 1 -max-time 60 -json "$json" >/dev/null 2>&1 ;;
        sse) timeout 90 "$LOAD" $args -mode sse -c "$IMP_SSE" -events "$SSE_EVENTS" -interval 50 -max-time 60 \
          -json "$json" >/dev/null 2>&1 ;;
        chat) timeout 150 "$LOAD" $args -mode chat -turns "$IMP_TURNS" -chat-base "$CHAT_BASE" -max-time 120 \
          -json "$json" >/dev/null 2>&1 ;;
      esac
      stop_emu
      extra="$extra,\"link\":$(tr -d '\n' <"$WORK/link.json" 2>/dev/null | grep . || echo '{}')"
      record "$s" "$w" "$r" "$json" "$(hwm_kib "$SRV_PID")" "$(cpu_s "$SRV_PID")" "$extra"
      stop_srv
      log "$s $w run $r (impaired): $(tr -d '\n ' <"$json" 2>/dev/null | cut -c1-160)"
      continue
    fi
    case $w in
      bulk) timeout 120 "$LOAD" $args -mode bulk -n 1 -size $BULK -max-time 90 -json "$json" >/dev/null 2>&1 ;;
      small)
        timeout 60 "$LOAD" $args -mode small -n 50 -max-time 20 >/dev/null 2>&1  # warm the connection
        timeout 60 "$LOAD" $args -mode small -n 2000 -c 1 -max-time 30 -json "$json" >/dev/null 2>&1 ;;
      small32)
        timeout 60 "$LOAD" $args -mode small -n 200 -c 32 -max-time 20 >/dev/null 2>&1  # warm up
        timeout 60 "$LOAD" $args -mode small -n 10000 -c 32 -max-time 30 -json "$json" >/dev/null 2>&1 ;;
      hold)  # many quiet streams at once: memory and threads while they are all open
        local peak=0 cur thr=0 t
        timeout 150 "$LOAD" $args -mode sse -c "$HOLD_STREAMS" -events 4 -interval 2000 -max-time 120 \
          -json "$json" >/dev/null 2>&1 &
        local lp=$!
        while kill -0 $lp 2>/dev/null; do
          cur=$(rss_kib "$SRV_PID")
          [ "$cur" -gt "$peak" ] && peak=$cur
          t=$(ls "/proc/$SRV_PID/task" 2>/dev/null | wc -l)
          [ "$t" -gt "$thr" ] && thr=$t
          sleep 0.5
        done
        wait $lp
        extra="$extra,\"rss_peak_during_kib\":$peak,\"threads_peak\":$thr,\"threads_idle\":$(ls "/proc/$SRV_PID/task" | wc -l)" ;;
      sse) timeout 120 "$LOAD" $args -mode sse -c "$SSE_STREAMS" -events "$SSE_EVENTS" -interval 50 -max-time 60 \
        -json "$json" >/dev/null 2>&1 ;;
      chat)
        : >"$WORK/relay-chat.jsonl"
        timeout 120 "$LOAD" $args -mode chat -turns 50 -chat-base "$CHAT_BASE" -max-time 90 -json "$json" >/dev/null 2>&1
        if [ "$s" != floor ]; then
          extra="$extra,\"ms_decode\":[$(jq -r 'select(.enc == "dcz") | .ms_decode' "$WORK/relay-chat.jsonl" 2>/dev/null | paste -sd, -)]"
        fi ;;
      slow)
        local peak=0 cur
        timeout $((SLOW_SECONDS + 30)) "$LOAD" $args -mode slow -size $((1 << 30)) -rate 1000000 \
          -max-time "$SLOW_SECONDS" -json "$json" >/dev/null 2>&1 &
        local lp=$!
        while kill -0 $lp 2>/dev/null; do
          cur=$(rss_kib "$SRV_PID")
          [ "$cur" -gt "$peak" ] && peak=$cur
          sleep 0.5
        done
        wait $lp
        extra="$extra,\"rss_peak_during_kib\":$peak" ;;
    esac
    record "$s" "$w" "$r" "$json" "$(hwm_kib "$SRV_PID")" "$(cpu_s "$SRV_PID")" "$extra"
    stop_srv
    log "$s $w run $r: $(cat "$json" 2>/dev/null | tr -d '\n ' | cut -c1-160)"
  done
}

# caddy over HTTP/3, bulk only: ngtcp2's example client, timed from outside.
run_h3_bulk() {
  local r t0 t1 json
  for r in $(seq "$RUNS"); do
    start_caddy || return
    sleep 0.5
    mkdir -p "$WORK/dl"
    t0=$(date +%s.%N)
    timeout 120 gtlsclient -q --exit-on-all-streams-close --max-data=64M --max-stream-data-bidi-local=32M \
      --download="$WORK/dl" 127.0.0.1 $CADDY_PORT "https://localhost:$CADDY_PORT/bytes?n=$BULK" >/dev/null 2>&1
    t1=$(date +%s.%N)
    local got
    got=$(stat -c %s "$WORK/dl"/* 2>/dev/null | head -1)
    json=$WORK/caddyh3-bulk-$r.json
    awk -v a=$t0 -v b=$t1 -v n="${got:-0}" -v want=$BULK 'BEGIN{
      ok = (n == want); printf "{\"ok\":%d,\"errors\":%d,\"seconds\":%f,\"mb_per_s\":%f}", ok, !ok, b - a, n / 1e6 / (b - a)}' >"$json"
    record caddyh3 bulk "$r" "$json" "$(hwm_kib "$SRV_PID")" "$(cpu_s "$SRV_PID")" ""
    rm -rf "$WORK/dl"
    stop_srv
    log "caddyh3 bulk run $r: $(cat "$json")"
  done
}

# The chat conversation posted as plain HTTP to relay-agent, which carries
# it to the relay, against the same conversation sent by relay-load straight
# over the tunnel; $RUNS runs per transport, each with a fresh relay and
# agent, every load bounded like the others.
run_agent() {
  local t r json direct err apid c
  for t in quic tcp; do for r in $(seq "$RUNS"); do
    start_relay "agent-$t" || { log "relay did not start"; return; }
    direct=$WORK/agent-direct-$t-$r.json json=$WORK/agent-$t-$r.json err=$WORK/agent-$t-$r.err
    rm -f "$direct" "$json"
    timeout 60 "$LOAD" $(target "$t") -mode chat -turns 50 -chat-base "$CHAT_BASE" -max-time 30 \
      -json "$direct" >/dev/null 2>&1
    "$AGENT" -listen 127.0.0.1:$AGENT_PORT -relay 127.0.0.1:$RELAY_PORT -transport "$t" \
      -ca "$WORK/cert.pem" -server-name localhost 2>"$err" &
    apid=$!
    wait_port $AGENT_PORT || { log "relay-agent did not start"; kill $apid; stop_srv; return; }
    timeout 60 "$LOAD" -transport http -url http://127.0.0.1:$AGENT_PORT -mode chat -turns 50 \
      -chat-base "$CHAT_BASE" -max-time 30 -json "$json" >/dev/null 2>&1
    kill -USR1 $apid
    for _ in $(seq 20); do grep -q 'counters:' "$err" && break; sleep 0.1; done
    # The agent's own counters: bytes the application posted, bytes on the wire.
    c=$(grep 'counters:' "$err" | tail -1)
    num() { local v; v=$(echo "$c" | sed -n "s/.* $1=\([0-9]*\).*/\1/p"); echo "${v:-0}"; }
    record "$t" agent "$r" "$json" "$(hwm_kib $apid)" "$(cpu_s $apid)" \
      "\"direct\":$(tr -d '\n' <"$direct" 2>/dev/null || echo '{}'),\"agent_up_raw\":$(num up_raw),\"agent_up_wire\":$(num up_wire),\"agent_dcz\":$(num dcz),\"agent_resends\":$(num resends)"
    kill $apid 2>/dev/null
    wait $apid 2>/dev/null
    stop_srv
    log "agent $t run $r: $(tr -d '\n ' <"$json" 2>/dev/null | cut -c1-120) | ${c#*counters: }"
  done; done
}

SERVERS="floor quic tcp"
[ $HAVE_NGINX = 1 ] && SERVERS="$SERVERS nginx"
[ $HAVE_NGINX = 1 ] && [ "$IMPAIRED" != 1 ] && SERVERS="$SERVERS nginx-new"
[ $HAVE_HAPROXY = 1 ] && SERVERS="$SERVERS haproxy"
[ $HAVE_HAPROXY = 1 ] && [ "$IMPAIRED" != 1 ] && SERVERS="$SERVERS haproxy-new"
[ $HAVE_CADDY = 1 ] && SERVERS="$SERVERS caddy"
[ "$IMPAIRED" = 1 ] && SERVERS=${SERVERS/quic/quic quicloss}
: >"$WORK/results.jsonl"
log "servers: $SERVERS; h3 client: $HAVE_H3; impaired: $IMPAIRED; work dir $WORK"
for w in $WORKLOADS; do
  for s in $SERVERS; do
    want "$s" && run_workload "$s" "$w"
  done
  [ "$IMPAIRED" != 1 ] && [ $w = bulk ] && [ $HAVE_CADDY = 1 ] && [ $HAVE_H3 = 1 ] && want caddyh3 && run_h3_bulk
done
[ "$IMPAIRED" != 1 ] && want agent && run_agent

if [ "$IMPAIRED" = 1 ]; then
  # Rows of their own beside the loopback ones; RESULTS.md is rebuilt from
  # both, its loopback tables unchanged.
  IMP=$ROOT/bench/results-impaired.jsonl
  IMETA="delay_ms=$LINK_DELAY_MS rate=$LINK_RATE queue=$LINK_QUEUE loss=$LINK_LOSS bulk=$IMP_BULK small_n=$IMP_SMALL sse_streams=$IMP_SSE sse_events=$SSE_EVENTS turns=$IMP_TURNS chat_base=$CHAT_BASE runs=$RUNS cc=${CC:-default} elapsed=$((SECONDS - T0))s cpus=$(nproc) date=$(date +%F)"
  if [ -n "$ONLY" ] && [ -s "$IMP" ]; then  # a partial run: the settings stay, the rerun is named
    IMETA="$(head -1 "$IMP" | jq -r '.meta // empty' | sed 's/ rerun=.*//') rerun=$(echo "$ONLY" | tr ' ' ,):$(echo "$WORKLOADS" | tr ' ' ,)x$RUNS@$(date +%F)"
  fi
  python3 -c '
import json, sys
new = [json.loads(l) for l in open(sys.argv[2]) if l.strip()]
done = {(r["server"], r["workload"]) for r in new}
print(json.dumps({"meta": sys.argv[3]}))
try:
    for l in open(sys.argv[1]):
        r = json.loads(l) if l.strip() else None
        if r and "meta" not in r and (r["server"], r["workload"]) not in done:
            print(json.dumps(r))
except FileNotFoundError:
    pass
for r in new:
    print(json.dumps(r))
' "$IMP" "$WORK/results.jsonl" "$IMETA" >"$WORK/imp.jsonl" && mv "$WORK/imp.jsonl" "$IMP"
  PREV=$(sed -n 's/^Made by .*Settings: //p' "$OUT" 2>/dev/null | head -1)
  "$REPORT_PY" "$ROOT/bench/report.py" "$ROOT/bench/results-last.jsonl" "$OUT" --meta "$PREV"
  log "done in $((SECONDS - T0)) s: $OUT"
  exit 0
fi

MISSING=""
[ $HAVE_NGINX = 1 ] || MISSING="$MISSING nginx"
[ $HAVE_HAPROXY = 1 ] || MISSING="$MISSING haproxy"
[ $HAVE_CADDY = 1 ] || MISSING="$MISSING caddy"
[ $HAVE_H3 = 1 ] || MISSING="$MISSING gtlsclient(h3)"
META="runs=$RUNS sse_streams=$SSE_STREAMS hold_streams=$HOLD_STREAMS sse_events=$SSE_EVENTS slow_seconds=$SLOW_SECONDS chat_base=$CHAT_BASE missing=${MISSING:-none} elapsed=$((SECONDS - T0))s cpus=$(nproc) kernel=$(uname -r)"
LAST=$ROOT/bench/results-last.jsonl
if [ -n "$ONLY" ] && [ -s "$LAST" ]; then
  # A partial run replaces only the rows it measured.
  python3 -c '
import json, sys
new = [json.loads(l) for l in open(sys.argv[2]) if l.strip()]
done = {(r["server"], r["workload"]) for r in new}
for l in open(sys.argv[1]):
    if l.strip() and (json.loads(l)["server"], json.loads(l)["workload"]) not in done:
        print(l.strip())
for r in new:
    print(json.dumps(r))
' "$LAST" "$WORK/results.jsonl" >"$WORK/merged.jsonl" && mv "$WORK/merged.jsonl" "$WORK/results.jsonl"
  PREV=$(sed -n 's/^Made by .*Settings: //p' "$OUT" 2>/dev/null | head -1)
  PREV=${PREV% rerun=*}
  [[ $PREV == *hold_streams=* ]] || PREV="$PREV hold_streams=$HOLD_STREAMS"
  [ -n "$PREV" ] && META="$PREV rerun=$(echo "$ONLY" | tr ' ' ,)@$(date +%F)"
fi
"$REPORT_PY" "$ROOT/bench/report.py" "$WORK/results.jsonl" "$OUT" --meta "$META"
cp "$WORK/results.jsonl" "$LAST"
log "done in $((SECONDS - T0)) s: $OUT"
