#!/usr/bin/env bash
# Builds the decoder's fuzz target with clang (libFuzzer, ASan, UBSan) and runs it for a
# bounded time on a seed corpus made here. Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build="$root/build-fuzz"
(cd "$root" && cmake --preset fuzz >/dev/null)
cmake --build "$build" --target mp3_source_fuzz

seeds="$build/fuzz-seeds"
if [ ! -f "$seeds/.made-2" ]; then
  rm -rf "$seeds"; mkdir -p "$seeds"
  work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
  n=0
  for spec in "44100 2 0.2" "22050 1 0.2" "48000 2 0.1" "32000 1 0.1" "11025 1 0.2" "8000 1 0.2"; do
    read -r rate channels length <<< "$spec"
    sox -q -n -r "$rate" -c "$channels" -b 16 "$work/t.wav" synth "$length" sine 440 vol 0.5
    lame --quiet "$work/t.wav" "$seeds/tone$n.mp3"
    lame --quiet -t -b 32 "$work/t.wav" "$seeds/notag$n.mp3"
    n=$((n + 1))
  done
  sox -q -n -r 44100 -c 2 -b 16 "$work/t.wav" synth 0.2 sine 440 vol 0.5
  lame --quiet --freeformat -b 200 "$work/t.wav" "$seeds/free.mp3"
  head -c 300 "$seeds/tone0.mp3" > "$seeds/stub.mp3"
  { printf 'ID3\3\0\0\0\0\2\0'; head -c 256 /dev/zero; cat "$seeds/tone1.mp3"; } > "$seeds/id3.mp3"
  { printf 'ID3\3\0\0\0\0\0\20'; head -c 16 /dev/zero; printf 'ID3\3\0\0\0\0\0\20';
    head -c 16 /dev/zero; cat "$seeds/tone1.mp3"; } > "$seeds/two-id3.mp3"
  # Damage in the middle: zeros over 300 bytes, and 300 bytes of another frame's data.
  half=$(( $(stat -c %s "$seeds/tone0.mp3") / 2 ))
  cp "$seeds/tone0.mp3" "$seeds/zeroed.mp3"
  dd if=/dev/zero of="$seeds/zeroed.mp3" bs=1 seek="$half" count=300 conv=notrunc status=none
  { head -c "$half" "$seeds/tone0.mp3"; tail -c +700 "$seeds/tone2.mp3" | head -c 300;
    tail -c +"$((half + 1))" "$seeds/tone0.mp3"; } > "$seeds/spliced.mp3"
  # RIFF/WAVE holding MPEG audio (format tag 0x0055), a LIST chunk after the data chunk.
  le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) \
    $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
  size=$(stat -c %s "$seeds/tone0.mp3")
  pad=$((size % 2))
  { printf 'RIFF%bWAVEfmt %b\x55\x00\x02\x00' "$(le32 $((size + pad + 48)))" "$(le32 16)"
    printf '%b%b\x01\x00\x00\x00data%b' "$(le32 44100)" "$(le32 16000)" "$(le32 "$size")"
    cat "$seeds/tone0.mp3"; head -c "$pad" /dev/zero
    printf 'LIST%b\xff\xfb\x90\x64' "$(le32 4)"; } > "$seeds/riff.mp3"
  touch "$seeds/.made-2"
fi
corpus="$build/fuzz-corpus"
mkdir -p "$corpus"
echo "Fuzzing the decoder for ${seconds}s"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$build/tests/fuzz/mp3_source_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -print_final_stats=1 "$corpus" "$seeds" 2>&1 | tail -n 12
