#!/usr/bin/env bash
# The unit's settings the service depends on, and its command line run for
# real: every variable ExecStart uses is set by the options file, and
# relay-server accepts the result and keeps its spool and logs in the
# service's StateDirectory and LogsDirectory.
# Usage: unit_command_test.sh PACKAGING_DIR RELAY_SERVER_BINARY
set -euo pipefail
source "$(dirname "$0")/lib.sh"
unit=$1/relay-server.service defaults=$1/relay-server.default bin=$2

for want in 'User=relay-server' 'StateDirectory=relay-server' 'LogsDirectory=relay-server' \
  'LimitNOFILE=65536' 'ExecReload=/bin/kill -HUP $MAINPID' 'KillSignal=SIGTERM' \
  'EnvironmentFile=/etc/default/relay-server' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
  'ProtectHome=yes' 'PrivateTmp=yes' 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX'; do
  grep -qxF -- "$want" "$unit" || fail "the unit lacks the line $want"
done
# systemd must wait longer than the 30 s the server drains for on SIGTERM.
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\?$/\1/p' "$unit")
[ -n "$stop" ] && [ "$stop" -gt 30 ] || fail "TimeoutStopSec must be above 30 s (got '${stop}')"

# ExecStart with its continuation lines joined.
cmd=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$unit" | sed 's/\\$//' | tr '\n' ' ' | sed 's/^ExecStart=//')
for v in $(grep -o '\${\?[A-Z_]*' <<<"$cmd" | tr -d '${' | sort -u); do
  grep -q "^$v=" "$defaults" || fail "ExecStart uses \$$v, which $defaults does not set"
done

tmp=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
make_cert "$tmp"
port=$(free_port)
set -a
source "$defaults"
set +a
RELAY_CERT=$tmp/cert.pem RELAY_KEY=$tmp/key.pem RELAY_LISTEN=127.0.0.1:$port
# systemd's specifiers for the state and logs roots, and the built program.
cmd=${cmd//%S/$tmp/state}
cmd=${cmd//%L/$tmp/logs}
cmd=${cmd/\/usr\/bin\/relay-server/$bin}
eval "set -- $cmd"
(cd "$tmp" && exec "$@") 2>"$tmp/stderr" &
pid=$!
wait_for "$tmp/stderr" "就绪" 20 "$pid"
[ -d "$tmp/state/relay-server/spool" ] || fail "no spool under the StateDirectory"
grep -qF "$tmp/logs/relay-server/requests.jsonl" "$tmp/stderr" ||
  fail "the request log is not under the LogsDirectory"
grep -qF "127.0.0.1:$port" "$tmp/stderr" || fail "the listen address of the options file was not used"
echo "ok: the unit's command line starts relay-server"
