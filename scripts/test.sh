#!/usr/bin/env bash
# Builds the board and runs every test through CTest, then fuzzes the MP3 decoder for a
# bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build "$build"
(cd "$build" && ctest --output-on-failure --timeout 600)
"$root/scripts/fuzz.sh" "${CLAPDECK_FUZZ_SECONDS:-60}"
