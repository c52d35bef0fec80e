#!/usr/bin/env bash
# Runs clang-tidy with the project's checks on every C++ source of ours (the fuzz target is
# built only by scripts/fuzz.sh and is left out).
# Usage: scripts/tidy.sh [build dir with compile_commands.json]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cd "$root"
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' | grep -v -E '^(build|tests/fuzz/)')
if ! clang-tidy --quiet -p "$build" "${files[@]}" 2> >(grep -v "warnings generated" >&2); then
  echo "clang-tidy found problems" >&2
  exit 1
fi
echo "clang-tidy: ${#files[@]} files clean"
