#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (sanitizers, automation) and the
# build users run (with automation compiled in), and runs every test layer headless:
# native, platform (Xvfb + D-Bus + secret service) and page (chromium) on the sanitized
# build, end-to-end (WebKitWebDriver) on the plain one. Screenshots land in artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
mkdir -p artifacts
jobs=$(nproc)
cd build-test
ctest --output-on-failure -j "$jobs" --timeout 1500 "$@"
