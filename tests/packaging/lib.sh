# Helpers for the shell tests of this folder; sourced, not run.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A loopback port free for both UDP and TCP (the relay takes both).
free_port() {
  python3 - <<'PY'
import socket
for _ in range(100):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    port = u.getsockname()[1]
    t = socket.socket()
    try:
        t.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        t.close()
        u.close()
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
