#!/usr/bin/env bash
# Installs the desktop entry of a build for the current user, so that the menu starts it
# and links "tallowmere://..." (the browser sign-in's return among them) open in it: the
# program does it itself (`tallowmere --install-desktop-entry`, the same command a release
# runs from its install folder), writing the entry with Exec pointing at its own path, the
# icon, and the default handler of the x-scheme-handler/tallowmere type.
#
#   scripts/install-desktop-entry.sh /path/to/tallowmere
#   scripts/install-desktop-entry.sh --remove [/path/to/tallowmere]
#       undoes it (`tallowmere --remove-desktop-entry`): the entry, the icon, and the
#       handler of tallowmere links; by default with the checkout's build/bin/tallowmere
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: $0 /path/to/tallowmere | --remove [/path/to/tallowmere]"
arg=${1:?$usage}

if [ "$arg" = "--remove" ]; then
  bin=${2:-$root/build/bin/tallowmere}
  option=--remove-desktop-entry
else
  bin=$arg
  option=--install-desktop-entry
fi
case "$bin" in
  -*) echo "$usage" >&2; exit 2 ;;
esac
if [ ! -x "$bin" ]; then
  echo "$bin is not a program: build it first (scripts/run.sh), or name the binary" >&2
  exit 1
fi
exec "$bin" "$option"
