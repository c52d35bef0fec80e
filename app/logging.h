// The diagnostic trail: one line per event on stderr (and so in the desktop's journal).
// Failures are warnings and always shown; the rest is info, shown with
// QT_LOGGING_RULES="clapdeck.*.info=true".
#pragma once

#include <QLoggingCategory>

namespace clapdeck {

Q_DECLARE_LOGGING_CATEGORY(lcPlayback) // "clapdeck.playback": the engine's own lines
Q_DECLARE_LOGGING_CATEGORY(lcSettings) // "clapdeck.settings"

// Hands the engine's diagnostic lines to clapdeck.playback.
void installEngineLog();

} // namespace clapdeck
