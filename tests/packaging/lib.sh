# Helpers for the shell tests of this folder; sourced, not run.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A loopback port free for both UDP and TCP (the relay takes both), taken
# below the ephemeral range so that no outgoing connection takes it before
# the program that is given it binds it.
free_port() {
  python3 - <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    port = random.randrange(10000, max(low, 10001))
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, socket.socket() as t:
            u.bind(("127.0.0.1", port))
            t.bind(("127.0.0.1", port))
    except OSError:
        continue
    print(port)
    break
PY
}

# wait_for FILE TEXT SECONDS [PID]: until FILE holds TEXT, or fail, also
# as soon as process PID has ended.
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    if [ $SECONDS -ge $deadline ] || { [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null; }; then
      cat "$1" >&2 2>/dev/null
      fail "no \"$2\" in $1"
    fi
    sleep 0.1
  done
}

# A self-signed certificate for localhost in DIR/cert.pem, DIR/key.pem.
make_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$1/key.pem" -out "$1/cert.pem" -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
}
