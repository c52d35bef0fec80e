#!/usr/bin/env bash
# Builds the board and starts it from its program folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build"
# A fresh build folder is configured for the program alone (no test packages needed); one the
# test command has configured keeps its tests.
testing=()
[ -f "$build/CMakeCache.txt" ] || testing=(-DBUILD_TESTING=OFF)
(cd "$root" && cmake --preset program "${testing[@]}" >/dev/null)
cmake --build "$build" --target clapdeck_program
if [ "$(id -u)" -eq 0 ] && [ -z "${QTWEBENGINE_DISABLE_SANDBOX:-}" ]; then
  # Chromium cannot keep its sandbox as root; the board itself never turns it off.
  echo "Running as root: the web strip's browser sandbox is off for this run." >&2
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
exec "$build/Clapdeck/Clapdeck" "$@"
