#!/usr/bin/env bash
# Runs clang-tidy with the project's checks on the engine and the settings code.
# Usage: scripts/tidy.sh [build dir with compile_commands.json]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cd "$root"
mapfile -t files < <(git ls-files -co --exclude-standard -- 'playback/*.cpp' 'settings/*.cpp')
if ! clang-tidy --quiet -p "$build" "${files[@]}" 2> >(grep -v "warnings generated" >&2); then
  echo "clang-tidy found problems" >&2
  exit 1
fi
echo "clang-tidy: ${#files[@]} files clean"
