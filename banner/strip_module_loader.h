// The board's side of the web strip. The browser (Qt WebEngine) is not part of the board's
// executable: linking it would load Chromium's code before main() on every start
// (bench/app/start_bench.py measures the start) into a process that never runs it. It lives in the
// strip module (clapdeck-strip.so, beside the executable), which only the process that runs the
// browser loads:
// - on X11, a process of the strip's own (StripProcess), whose window the board embeds in a
//   TShowBrowserHost;
// - elsewhere (Wayland: no window of another process can be embedded), the board's own process,
//   through newInProcessShowBrowser.
//
// This file loads the module: in the strip's process, or in the board's own.
//
// Threads: GUI thread only, except runStripModuleIfAsked (in main(), before the application
// object).
#pragma once

#include "info_strip.h"

class QWidget;

namespace clapdeck {

// First thing in the board's main(): when argv asks for the strip's process (StripProcess::spawn's
// option), waits for the board's "start", loads the strip module and runs the strip until the
// board goes, and returns the exit status (0 when the module cannot be loaded: the board's strip
// stays plain); otherwise returns -1 at once.
int runStripModuleIfAsked(int& argc, char** argv);

// The browser strip in this process, from the strip module (as TShowBrowser behaves); a plain
// strip, with a warning, when the module cannot be loaded.
TInfoStrip* newInProcessShowBrowser(QWidget* parent);

} // namespace clapdeck
