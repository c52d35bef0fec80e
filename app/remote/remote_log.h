// The log category of the board's session-bus service and MPRIS player: "clapdeck.remote".
#pragma once

#include <QLoggingCategory>

namespace clapdeck {
Q_DECLARE_LOGGING_CATEGORY(lcRemote)
} // namespace clapdeck
