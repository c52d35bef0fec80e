#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers, each in a build folder of its own that is
# reused when nothing changed:
#   build-asan: AddressSanitizer + UndefinedBehaviorSanitizer, every test but the browser's
#   build-tsan: ThreadSanitizer, the engine's tests (decoder thread, audio thread, UI calls)
#               through SDL's disk driver, the loop outputs' rest handshake and the queue
#               between 内放's two nodes on PipeWire, then the
#               outputs' tests through the probe on private PulseAudio and PipeWire servers.
#               The sound libraries synchronise some of their threads in ways the sanitizer
#               cannot see: scripts/tsan.supp names those libraries, and nothing of ours.
# Any report fails the run. Usage: scripts/sanitize.sh [asan|tsan]...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(asan tsan)

configure() {  # <preset>
  (cd "$root" && cmake --preset "$1" >/dev/null)
}

for kind in "${kinds[@]}"; do
  case "$kind" in
    asan)
      build="$root/build-asan"
      configure asan
      cmake --build "$build"
      (cd "$build" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        LSAN_OPTIONS=suppressions="$root/scripts/lsan.supp" \
        ctest --output-on-failure --timeout 600 -LE browser)
      ;;
    tsan)
      build="$root/build-tsan"
      configure tsan
      cmake --build "$build" --target engine_test bass_api_test controller_test \
        rest_policy_test runtime_file_test voice_timeline_test clapdeck_play_probe \
        clapdeck_graph_recorder
      # The engine, its C interface and the controller; then every output and both virtual
      # microphones through the probe, against private sound servers (a race makes the probe
      # exit with TSan's status, which the tests check; its report is on the probe's stderr).
      (cd "$build" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --output-on-failure --timeout 600 -R '^(EngineTest|BassApi|ControllerTest|RestPolicyTest|BackgroundWrite|VoiceTimeline)\.')
      (cd "$build" && PROBE_STDERR=1 \
        TSAN_OPTIONS=second_deadlock_stack=1:suppressions="$root/scripts/tsan.supp" \
        ctest --output-on-failure --timeout 600 \
        -R '^(pulse_e2e|pulse_output|pipewire_output|pipewire_microphone|pulse_microphone|pulse_call_return)(\.|$)')
      ;;
    *) echo "unknown sanitizer build: $kind" >&2; exit 2 ;;
  esac
done
