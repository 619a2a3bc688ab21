#!/usr/bin/env bash
# The programs' command lines as an operator meets them: -version, the
# client's usage errors, its dial time-out, its -server-name, its advice on
# a resend, and the server naming the certificate or key file it could not
# load.
# Usage: cli_test.sh RELAY_SERVER RELAY_CLIENT RELAY_AGENT VERSION TRY_UPSTREAM RELAY_LOAD
set -euo pipefail
source "$(dirname "$0")/lib.sh"
server=$1 client=$2 agent=$3 version=$4 upstream=$5 load=$6

tmp=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$tmp"' EXIT
cd "$tmp"

# -version: the name, the build's version and perhaps the commit; exit 0,
# whatever else is missing (the server has no -cert, the agent no -relay).
for p in "$server" "$client" "$agent" "$load"; do
  name=$(basename "$p")
  out=$("$p" -version) || fail "$name -version exited $?"
  grep -qx "$name $version\( (git [^()]*)\)\?" <<<"$out" || fail "$name -version printed: $out"
done

# An unknown -transport is a usage error, not QUIC.
rc=0
"$client" -transport udp -path / 2>err || rc=$?
[ $rc -eq 2 ] || fail "relay-client -transport udp exited $rc, want 2"
grep -q -- '-transport' err && grep -q 'Usage of relay-client' err || fail "no usage text: $(cat err)"

# The server names the file it could not load, and only that one.
make_cert "$tmp"
echo "not a pem file" >junk.pem
port=$(free_port)
for case in "missing.pem key.pem missing.pem key.pem" "cert.pem missing.pem missing.pem cert.pem" \
  "junk.pem key.pem junk.pem key.pem" "cert.pem junk.pem junk.pem cert.pem"; do
  set -- $case
  rc=0
  "$server" -listen "127.0.0.1:$port" -cert "$1" -key "$2" -spool-dir spool -log log/r.jsonl \
    2>err || rc=$?
  [ $rc -eq 1 ] || fail "relay-server -cert $1 -key $2 exited $rc"
  grep -q "listen: .*$3" err && ! grep -q "$4" err ||
    fail "relay-server -cert $1 -key $2 should name $3 alone: $(cat err)"
done

# -dial-timeout bounds the wait on a relay that never answers: a UDP socket
# that reads nothing and a TCP listener that accepts nothing.
python3 - <<'PY' >silent.out &
import socket, time
# Picks its own port, so that no other program takes it in between.
while True:
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    t = socket.socket()
    try:
        t.bind(("127.0.0.1", u.getsockname()[1]))
        break
    except OSError:
        u.close()
        t.close()
t.listen(8)
print("ready", u.getsockname()[1], flush=True)
time.sleep(60)
PY
pids+=($!)
wait_for silent.out ready 10 "${pids[0]}"
port=$(awk '{print $2}' silent.out)
for kind in quic tcp; do
  start=$SECONDS rc=0
  timeout 30 "$client" -addr "127.0.0.1:$port" -insecure -transport $kind -dial-timeout 1s \
    -path / 2>err || rc=$?
  [ $rc -eq 1 ] || fail "$kind: relay-client against a silent relay exited $rc: $(cat err)"
  grep -q "no answer from the relay within 1s" err || fail "$kind: $(cat err)"
  [ $((SECONDS - start)) -lt 10 ] || fail "$kind: -dial-timeout 1s took $((SECONDS - start)) s"
done
kill "${pids[@]}"
wait 2>/dev/null || true
pids=()

# A relay and an upstream on free ports.
upport=$(free_port)
python3 "$upstream" "$upport" 2>upstream.err &
pids+=($!)
port=$(free_port)
"$server" -listen "127.0.0.1:$port" -upstream "http://127.0.0.1:$upport" -cert cert.pem \
  -key key.pem -spool-dir spool -log log/r.jsonl 2>server.err &
pids+=($!)
wait_for server.err "就绪" 20 "${pids[1]}"
wait_for upstream.err "serving" 20 "${pids[0]}"

# -server-name and its alias -servername are the name the certificate is
# checked against.
for flag in -server-name -servername; do
  for kind in quic tcp; do
    out=$("$client" -addr "127.0.0.1:$port" -ca cert.pem $flag localhost -transport $kind \
      -path /hello.txt 2>err) || fail "$flag localhost over $kind: $(cat err)"
    grep -q "^hello" <<<"$out" || fail "$flag localhost over $kind got: $out"
  done
  rc=0
  "$client" -addr "127.0.0.1:$port" -ca cert.pem $flag other.example -path /hello.txt \
    >/dev/null 2>err || rc=$?
  [ $rc -eq 1 ] || fail "$flag other.example was accepted against a localhost certificate"
done

# A delta against a base the relay does not hold, and a resume of a key it
# never saw, are answered with a resend, which the client explains.
echo '{"hello":"world"}' >body.json
echo 'a base the relay never saw' >base.txt
advice="the relay no longer holds this response or its base: send the whole request again, without -resume or against no base"
rc=0
"$client" -addr "127.0.0.1:$port" -ca cert.pem -server-name localhost -X POST -path /x \
  -data body.json -enc dcz -base base.txt 2>err || rc=$?
[ $rc -eq 1 ] && grep -qF "$advice" err || fail "dcz against an unknown base (exit $rc): $(cat err)"
rc=0
"$client" -addr "127.0.0.1:$port" -ca cert.pem -server-name localhost -resume \
  -key "$(printf '%064d' 7)" 2>err || rc=$?
[ $rc -eq 1 ] && grep -qF "$advice" err || fail "resume of an unknown key (exit $rc): $(cat err)"
# The progress meter: on stderr when it is a terminal (script(1) gives the
# client one), with the total from the head and a resume shown as such;
# never on a pipe or with -silent; stdout is the body alone either way.
key=$(printf '%064d' 42)
want=$(python3 -c \
  'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())' \
  "http://127.0.0.1:$upport/hello.txt")
size=${#want}
size=$((size + 1))  # the newline that $(...) took off
call=("$client" -addr "127.0.0.1:$port" -ca cert.pem -server-name localhost -path /hello.txt)
on_terminal() {  # ARGS...: runs the client with stderr on a pseudo-terminal, stdout to body.out
  script -qec "$(printf '%q ' "${call[@]}" "$@") >body.out" /dev/null >tty.out </dev/null ||
    fail "relay-client $* on a terminal: $(cat tty.out)"
}
on_terminal -key "$key"
grep -q $'\r'"$size B of $size B (100%)" tty.out || fail "no progress meter on a terminal: $(cat -A tty.out)"
[ "$(cat body.out)" = "$want" ] || fail "stdout on a terminal run: $(cat body.out)"
on_terminal -resume -key "$key" -from 6
grep -q $'\r'"resumed at 6 B: $size B of $size B (100%)" tty.out ||
  fail "the meter does not show the resume: $(cat -A tty.out)"
[ "$(cat body.out)" = "${want:6}" ] || fail "stdout of the resume: $(cat body.out)"
on_terminal -silent -key "$key"
! grep -q "B of" tty.out || fail "-silent still shows the meter: $(cat -A tty.out)"
grep -q "status: 200" tty.out || fail "-silent lost the head: $(cat -A tty.out)"
"${call[@]}" -key "$key" >body.out 2>err.out || fail "relay-client on a pipe: $(cat err.out)"
! grep -q $'\r\|B of' err.out || fail "a meter on a pipe: $(cat -A err.out)"
grep -q "status: 200" err.out || fail "no head on a pipe: $(cat err.out)"
[ "$(cat body.out)" = "$want" ] || fail "stdout on a pipe: $(cat body.out)"
echo "ok: command lines"
