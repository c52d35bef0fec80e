#!/usr/bin/env bash
# Builds the board and runs every test: formatting and clang-tidy checks, the full suite
# through CTest (warnings are errors; each case in a process of its own, and each GoogleTest
# executable once more whole, shuffled), the suite again under AddressSanitizer +
# UndefinedBehaviorSanitizer and the engine's tests under ThreadSanitizer, then a bounded
# fuzzing run of the MP3 decoder. Every build folder is reused when nothing changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
start=$SECONDS

"$root/scripts/check-format.sh"

build="$root/build"
(cd "$root" && cmake --preset test >/dev/null)
cmake --build "$build"
"$root/scripts/tidy.sh" "$build"
(cd "$build" && ctest --output-on-failure --timeout 600)

"$root/scripts/sanitize.sh" asan tsan
"$root/scripts/fuzz.sh" "${CLAPDECK_FUZZ_SECONDS:-60}"
echo "All checks passed in $(( (SECONDS - start) / 60 )) min $(( (SECONDS - start) % 60 )) s"
