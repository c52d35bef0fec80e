/*
 * Defines the log category; messages below warning level are off by default.
 */
#include "remote/shortcuts_log.h"

Q_LOGGING_CATEGORY(clapdeck::lcShortcuts, "clapdeck.shortcuts", QtWarningMsg)
