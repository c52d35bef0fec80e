#!/usr/bin/env bash
# Renders the program's icon (app/icons/clapdeck.svg) to the PNG sizes the window uses.
# Run after changing the SVG; the PNGs are kept in the repository so that building needs no
# SVG renderer. Needs rsvg-convert (librsvg2-bin).
set -euo pipefail
icons=$(cd "$(dirname "$0")/../app/icons" && pwd)
for size in 16 32 48 256; do
  rsvg-convert -w "$size" -h "$size" "$icons/clapdeck.svg" -o "$icons/clapdeck-$size.png"
done
