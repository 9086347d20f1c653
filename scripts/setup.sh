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

# Each configuration has a folder of its own, so one never reuses another's cache:
#   build/      what users run: optimised, no sanitizers, no automation (scripts/run.sh)
#   build-e2e/  the same build with WebDriver automation compiled in (end-to-end tests)
#   build-test/ sanitizers and automation, with the tests (native, platform, page layers)
# ccache, where installed, keeps compiled objects between runs and between clones: paths
# are hashed relative to the checkout, so a fresh clone in another folder hits the cache.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  # Precompiled headers are cached too, with the sloppiness ccache asks for them.
  cc="env;CCACHE_BASEDIR=$root;CCACHE_NOHASHDIR=true;CCACHE_SLOPPINESS=pch_defines,time_macros;ccache"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$cc" -DCMAKE_CXX_COMPILER_LAUNCHER="$cc")
fi
configure() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
}

mode=${1:-run}
case "$mode" in
  run)
    configure build -DTALLOWMERE_SANITIZE=OFF -DTALLOWMERE_AUTOMATION=OFF \
      -DTALLOWMERE_TESTS=OFF -DTALLOWMERE_BENCH=OFF
    ninja -C build tallowmere tallowmere-standin
    # Links "tallowmere://..." (the browser sign-in's return) open in this build.
    scripts/install-desktop-entry.sh "$root/build/bin/tallowmere"
    ;;
  test)
    # The benchmarks are built here, unsanitized as they are run, so they keep compiling;
    # the sanitized build has only what its tests run.
    # Optimised as users get it, without debug information: GCC's code is the same with
    # and without -g, and a file compiles in about two thirds of the time.
    configure build-e2e -DTALLOWMERE_SANITIZE=OFF -DTALLOWMERE_AUTOMATION=ON \
      -DTALLOWMERE_TESTS=OFF -DTALLOWMERE_BENCH=ON \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
    ninja -C build-e2e
    configure build-test -DTALLOWMERE_SANITIZE=ON -DTALLOWMERE_AUTOMATION=ON \
      -DTALLOWMERE_BENCH=OFF -DTALLOWMERE_E2E_BIN_DIR="$root/build-e2e/bin"
    # Only what the tests run (the stand-in comes with the native tests); the end-to-end
    # layer drives the program of build-e2e/.
    ninja -C build-test tallowmere_tests tallowmere_gui_tests
    ;;
  *)
    echo "usage: scripts/setup.sh [run|test]" >&2
    exit 2
    ;;
esac
