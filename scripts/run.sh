#!/usr/bin/env bash
# Installs what is missing, builds, starts the stand-in service and the application
# against it. Needs a display.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run

log=$(mktemp -t tallowmere-standin.XXXXXX)
build/bin/tallowmere-standin --port 0 >"$log" 2>&1 &
standin=$!
trap 'kill $standin 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 1 100); do
  grep -q '^$' "$log" 2>/dev/null && break
  sleep 0.05
done
# Keep showing what the stand-in prints (the sign-up code arrives as an e-mail would).
tail -n +1 -f "$log" &
tailer=$!
trap 'kill $standin $tailer 2>/dev/null || true; rm -f "$log"' EXIT
# Point the application at the stand-in: the NAME=VALUE lines it printed.
while IFS='=' read -r name value; do
  [ -n "$name" ] && [ -n "${value:-}" ] && export "$name=$value"
done < <(sed -n '2,/^$/p' "$log" | grep '=')
build/bin/tallowmere "$@"
