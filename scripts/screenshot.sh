#!/usr/bin/env bash
# Makes docs/screenshot.png: the board's window as it opens, under a private Xvfb.
# Usage: scripts/screenshot.sh [program]   (default: build/Clapdeck/Clapdeck, built if missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/Clapdeck/Clapdeck}
if [ ! -x "$program" ]; then
  build="$root/build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target clapdeck_program
fi
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A free display, chosen by the server itself.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"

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
