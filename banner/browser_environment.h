// What the strip's browser reads from the environment, put there before the process's second
// thread starts (nothing writes the environment later: start_environment.h).
//
// Threads: main(), while it is the process's only thread.
#pragma once

namespace clapdeck {

// For a process that may start the browser:
// - the browser's switches, after the user's own in QTWEBENGINE_CHROMIUM_FLAGS (so that theirs
//   cannot turn these back on): JavaScript without a JIT (V8's interpreter alone, and so no
//   WebAssembly), no WebGL nor any other 3D interface, no WebHID nor Web Serial, and WebRTC
//   with no network path (no ICE candidate is gathered). WebGPU, WebUSB and Web Bluetooth are
//   not in this browser at all. A 715x53 info page needs none of them, and each has carried
//   browser exploits;
// - force_s3tc_enable=true: Qt WebEngine sets it when its engine starts, on a thread among
//   many; set first, that later write only puts an equal value in place of one, and leaves the
//   environment's array as it is.
void prepareBrowserEnvironment();

} // namespace clapdeck
