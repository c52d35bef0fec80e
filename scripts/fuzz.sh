#!/usr/bin/env bash
# Builds the decoder's fuzz target with clang (libFuzzer, ASan, UBSan) and runs it for a
# bounded time on a seed corpus made here. Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCLAPDECK_FUZZ=ON -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target mp3_source_fuzz

seeds="$build/fuzz-seeds"
if [ ! -f "$seeds/.made" ]; then
  rm -rf "$seeds"; mkdir -p "$seeds"
  work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
  n=0
  for spec in "44100 2 0.2" "22050 1 0.2" "48000 2 0.1" "32000 1 0.1" "11025 1 0.2" "8000 1 0.2"; do
    set -- $spec
    sox -q -n -r "$1" -c "$2" -b 16 "$work/t.wav" synth "$3" sine 440 vol 0.5
    lame --quiet "$work/t.wav" "$seeds/tone$n.mp3"
    lame --quiet -t -b 32 "$work/t.wav" "$seeds/notag$n.mp3"
    n=$((n + 1))
  done
  head -c 300 "$seeds/tone0.mp3" > "$seeds/stub.mp3"
  { printf 'ID3\3\0\0\0\0\2\0'; head -c 256 /dev/zero; cat "$seeds/tone1.mp3"; } > "$seeds/id3.mp3"
  touch "$seeds/.made"
fi
corpus="$build/fuzz-corpus"
mkdir -p "$corpus"
echo "Fuzzing the decoder for ${seconds}s"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$build/tests/fuzz/mp3_source_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -print_final_stats=1 "$corpus" "$seeds" 2>&1 | tail -n 12
