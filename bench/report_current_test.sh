#!/usr/bin/env bash
# bench/RESULTS.md and bench/charts/ are what report.py makes of the
# committed results: rerun it into a temporary folder and compare.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=/usr/bin/python3
if ! "$py" -c 'import matplotlib' 2>/dev/null; then
  echo "SKIP: matplotlib is not installed (Debian package python3-matplotlib)"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
meta=$(sed -n 's/^Made by .*Settings: //p' "$root/bench/RESULTS.md" | head -1)
"$py" "$root/bench/report.py" "$root/bench/results-last.jsonl" "$tmp/RESULTS.md" --meta "$meta"
diff -u "$root/bench/RESULTS.md" "$tmp/RESULTS.md" || {
  echo "bench/RESULTS.md differs from what report.py makes of the results"; exit 1; }
diff -r "$root/bench/charts" "$tmp/charts" >/dev/null || {
  diff -rq "$root/bench/charts" "$tmp/charts"; echo "bench/charts is stale: rerun report.py"; exit 1; }
echo "ok: RESULTS.md and $(ls "$tmp/charts" | wc -l) charts"
