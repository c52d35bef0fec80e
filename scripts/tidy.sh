#!/usr/bin/env bash
# Runs clang-tidy with the project's checks on every C++ source of ours (the fuzz target is
# built only by scripts/fuzz.sh and is left out), one process a file, as many at once as there
# are processors (CLAPDECK_TIDY_JOBS sets how many). What one file's check says is printed
# whole, after the check, so the files' findings never mix.
# Usage: scripts/tidy.sh [build dir with compile_commands.json]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jobs=${CLAPDECK_TIDY_JOBS:-$(nproc)}
cd "$root"
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' | grep -v -E '^(build|tests/fuzz/)')

# One file: its findings on stderr, in one piece; fails when there are any.
tidyFile() {
  local said
  if ! said=$(clang-tidy --quiet -p "$1" "$2" 2>&1); then
    grep -v "warnings generated" <<<"$said" >&2
    return 1
  fi
}
export -f tidyFile

if ! printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'tidyFile "$@"' _ "$build"; then
  echo "clang-tidy found problems" >&2
  exit 1
fi
echo "clang-tidy: ${#files[@]} files clean ($jobs at a time)"
