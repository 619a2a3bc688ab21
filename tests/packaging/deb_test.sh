#!/usr/bin/env bash
# Builds the Debian package with cpack into a temporary folder and checks
# what it holds: exactly the three programs, their manual pages, the units
# and their options files and the logrotate file, its control fields,
# conffiles and maintainer scripts. Packs the programs
# the build tree already holds (cpack builds nothing here).
# Usage: deb_test.sh BUILD_DIR VERSION PACKAGING_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$1 version=$2 packaging=$3

for p in cmd/server/relay-server tools/relay-client tools/agent/relay-agent; do
  [ -x "$build/$p" ] || fail "$build/$p is not built (build relay-server relay-client relay-agent first)"
done
for p in relay-server relay-client relay-agent; do
  [ -f "$build/man/$p.1.gz" ] || fail "$build/man/$p.1.gz is not built (build the target man first)"
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! out=$(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" 2>&1); then
  echo "$out" >&2
  fail "cpack -G DEB failed"
fi
arch=$(dpkg --print-architecture)
deb=$tmp/out/relay-server_${version}_${arch}.deb
[ -f "$deb" ] || { ls "$tmp/out" >&2; fail "no $deb"; }

# Files: exactly these, with these modes and owners.
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
want=$(sort <<EOT
-rw-r--r-- root/root ./etc/default/relay-agent
-rw-r--r-- root/root ./etc/default/relay-server
-rw-r--r-- root/root ./etc/logrotate.d/relay-server
-rw-r--r-- root/root ./usr/lib/systemd/system/relay-agent.service
-rw-r--r-- root/root ./usr/lib/systemd/system/relay-server.service
-rw-r--r-- root/root ./usr/share/man/man1/relay-agent.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/relay-client.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/relay-server.1.gz
-rwxr-xr-x root/root ./usr/bin/relay-agent
-rwxr-xr-x root/root ./usr/bin/relay-client
-rwxr-xr-x root/root ./usr/bin/relay-server
EOT
)
[ "$got" = "$want" ] || { diff <(echo "$want") <(echo "$got") >&2; fail "the package's file list"; }
dpkg-deb --fsys-tarfile "$deb" | tar -xf - -C "$tmp"
for p in relay-server relay-agent; do
  cmp "$tmp/usr/lib/systemd/system/$p.service" "$packaging/$p.service" ||
    fail "the packaged unit differs from packaging/$p.service"
  cmp "$tmp/etc/default/$p" "$packaging/$p.default" ||
    fail "the packaged options file differs from packaging/$p.default"
done
cmp "$tmp/etc/logrotate.d/relay-server" "$packaging/relay-server.logrotate" ||
  fail "the packaged logrotate file differs from packaging/relay-server.logrotate"
command -v logrotate >/dev/null || fail "logrotate is not installed (scripts/setup installs it)"
command -v man >/dev/null || fail "man is not installed (Debian package man-db; scripts/setup installs it)"
{
  # Parsed and planned for the service's log folder, without rotating anything.
  logrotate --debug --state "$tmp/logrotate.state" "$tmp/etc/logrotate.d/relay-server" \
    >"$tmp/logrotate.out" 2>&1 || { cat "$tmp/logrotate.out" >&2; fail "logrotate rejects its file"; }
  grep -qi "error" "$tmp/logrotate.out" && { cat "$tmp/logrotate.out" >&2; fail "logrotate: errors"; }
  grep -q "/var/log/relay-server/requests.jsonl" "$tmp/logrotate.out" ||
    { cat "$tmp/logrotate.out" >&2; fail "logrotate does not consider the request log"; }
}
# man relay-server, as it works once the package is installed.
{
  for p in relay-server relay-client relay-agent; do
    page=$(MANPATH="$tmp/usr/share/man" MANWIDTH=100 man -P cat "$p" 2>&1) ||
      fail "man $p: $page"
    grep -q -- "-version" <<<"$page" || fail "man $p does not list -version: $page"
  done
  grep -q -- "-spool-dir" <<<"$(MANPATH="$tmp/usr/share/man" man -P cat relay-server)" ||
    fail "man relay-server does not list -spool-dir"
}
grep -qx "relay-server $version\( (git .*)\)\?" <<<"$("$tmp/usr/bin/relay-server" -version)" ||
  fail "the packaged relay-server does not print version $version"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = relay-server ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), want $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
grep -qE '^[^<]+ <[^@>]+@[^>]+>$' <<<"$(field Maintainer)" || fail "Maintainer: $(field Maintainer)"
# Read whole: head closing the pipe early would fail it under pipefail.
desc=$(field Description)
[ -n "$(sed -n 1p <<<"$desc")" ] || fail "no Description"
[ "$(wc -l <<<"$desc")" -gt 1 ] || fail "no long Description"
depends=$(field Depends)
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
# The runtime libraries the programs link, by Debian package (any soname
# suffix), and adduser for the postinst.
for lib in adduser libc6 'libstdc\+\+6' libgnutls30 libngtcp2 libngtcp2-crypto-gnutls libcurl4 \
  libzstd1 libuv1 libfmt; do
  grep -qxE "$lib[-0-9]*" <<<"$names" || fail "Depends lacks $lib: $depends"
done

# Control archive: the options file is a conffile; the maintainer scripts
# are executable and parse.
[ "$(dpkg-deb -I "$deb" conffiles | sort)" = "$(printf '%s\n' /etc/default/relay-agent \
  /etc/default/relay-server /etc/logrotate.d/relay-server)" ] || fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"
ctrl=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf -)
for s in postinst prerm postrm; do
  grep -qE "^-rwxr-xr-x .* \./$s$" <<<"$ctrl" || fail "$s is missing or not executable"
  dpkg-deb -I "$deb" "$s" >"$tmp/$s"
  sh -n "$tmp/$s" || fail "$s does not parse"
done
grep -q 'adduser --system' "$tmp/postinst" || fail "postinst does not create the service's user"
echo "ok: $(basename "$deb")"
