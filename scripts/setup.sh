#!/usr/bin/env bash
# Installs what is missing (Debian packages, Node.js, npm modules) and builds.
# Usage: scripts/setup.sh [test]   -- "test" builds the test configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

want=$(grep -v '^\s*#' scripts/packages.txt | grep -v '^\s*$' | tr '\n' ' ')
missing=()
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "[setup] installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm modules of the page and end-to-end tests, pinned by package-lock.json.
if [ -f package-lock.json ]; then
  stamp=node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
  fi
fi

mode=${1:-run}
if [ "$mode" = test ]; then
  opts=(-DTALLOWMERE_SANITIZE=ON -DTALLOWMERE_AUTOMATION=ON)
else
  opts=()
fi
if [ ! -f build/CMakeCache.txt ] || [ ${#opts[@]} -gt 0 ]; then
  cmake -S "$root" -B build -G Ninja "${opts[@]}" >/dev/null
fi
ninja -C build
