#!/usr/bin/env bash
# Fails on a C++ file that the tree's .clang-format would change, naming each one.
# To fix them: scripts/check-format.sh --fix (clang-format -i over the same files).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
  'tools/*.cpp' 'tools/*.h' 'bench/*.cpp' 'bench/*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i --style=file "${files[@]}"
  exit 0
fi
bad=0
for f in "${files[@]}"; do
  if ! clang-format --style=file --dry-run -Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f"
    bad=1
  fi
done
if [ "$bad" -ne 0 ]; then
  echo "format: run scripts/check-format.sh --fix, then commit the result" >&2
  exit 1
fi
echo "format: ${#files[@]} files as .clang-format lays them out"
