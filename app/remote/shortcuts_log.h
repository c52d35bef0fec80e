// The log category of the board's global shortcuts (the desktop's portal, X11 key grabs and
// Shortcuts.ini): "clapdeck.shortcuts".
#pragma once

#include <QLoggingCategory>

namespace clapdeck {

Q_DECLARE_LOGGING_CATEGORY(lcShortcuts)

} // namespace clapdeck
