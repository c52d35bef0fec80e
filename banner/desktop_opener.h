// The one door from the web strip to the desktop: the addresses that may leave the strip, and
// the program that opens them.
//
// Threads: GUI thread.
#pragma once

#include <QUrl>

namespace clapdeck {

// An http or https address with a host, or a mailto address: the only kinds handed to the
// desktop. Every other scheme (file:, javascript:, a scheme some program registered for itself)
// stays in the strip, dropped.
[[nodiscard]] bool mayLeaveForDesktop(const QUrl& url);

// Hands url to the desktop's program for it: xdg-open, started on its own with the environment
// the board started with (start_environment.h); QDesktopServices where xdg-open is missing.
// Does nothing for an address mayLeaveForDesktop refuses.
void openOnDesktop(const QUrl& url);

} // namespace clapdeck
