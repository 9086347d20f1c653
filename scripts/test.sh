#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (sanitizers, automation) and
# runs every test layer headless: native, platform (Xvfb + D-Bus + secret service),
# page (chromium) and end-to-end (WebKitWebDriver). Screenshots land in artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
mkdir -p artifacts
jobs=$(nproc)
cd build
ctest --output-on-failure -j "$jobs" --timeout 1500 "$@"
