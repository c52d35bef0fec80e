#!/usr/bin/env bash
# Makes docs/screenshot.png: the board's window as it opens, under a private Xvfb.
# Usage: scripts/screenshot.sh [program]   (default: build/Clapdeck/Clapdeck, built if missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" != --on-private-display ]; then
  program=${1:-$root/build/Clapdeck/Clapdeck}
  if [ ! -x "$program" ]; then
    build="$root/build"
    (cd "$root" && cmake --preset program >/dev/null)
    cmake --build "$build" --target clapdeck_program
  fi
  for tool in Xvfb xdotool import python3; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
  done
  # The rest runs again with DISPLAY on a private Xvfb, which the helper ends afterwards.
  exec python3 "$root/tests/support/xvfb.py" -- "${BASH_SOURCE[0]}" --on-private-display "$program"
fi
program=$2

work=$(mktemp -d)
app_pid=""
cleanup() {
  if [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null; then
    wait "$app_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# No sound output is needed for a picture: the dummy audio driver keeps the start quiet.
mkdir -m 700 "$work/home"
HOME="$work/home" XDG_RUNTIME_DIR="$work/home" SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=xcb \
  "$program" >/dev/null 2>&1 &
app_pid=$!

window=""
for _ in $(seq 200); do
  for w in $(xdotool search --onlyvisible --name '^欢乐音匣$' 2>/dev/null); do
    if xdotool getwindowgeometry "$w" | grep -q 'Geometry: 747x470'; then window=$w; fi
  done
  [ -n "$window" ] && break
  sleep 0.05
done
[ -n "$window" ] || { echo "the window did not appear" >&2; exit 1; }
sleep 0.5  # let the first paint settle
mkdir -p "$root/docs"
import -window "$window" "$root/docs/screenshot.png"
echo "$root/docs/screenshot.png"
