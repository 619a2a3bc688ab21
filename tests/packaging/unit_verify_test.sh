#!/usr/bin/env bash
# systemd-analyze verify on a unit of the package (relay-server.service,
# relay-agent.service), with ExecStart pointed at the built program (verify
# checks that the command exists). Any message fails.
# Usage: unit_verify_test.sh UNIT PROGRAM_BINARY
set -euo pipefail
source "$(dirname "$0")/lib.sh"
unit=$1 bin=$2
name=$(basename "$unit" .service)

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian package systemd, which scripts/setup installs)"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
grep -q "^ExecStart=/usr/bin/$name " "$unit" || fail "ExecStart does not run /usr/bin/$name"
sed "s#^ExecStart=/usr/bin/$name #ExecStart=$bin #" "$unit" >"$tmp/$name.service"
if ! out=$(systemd-analyze verify "$tmp/$name.service" 2>&1); then
  echo "$out" >&2
  fail "systemd-analyze verify failed"
fi
[ -z "$out" ] || { echo "$out" >&2; fail "systemd-analyze verify printed messages"; }
echo "ok: systemd-analyze verify"
