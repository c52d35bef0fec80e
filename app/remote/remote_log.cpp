/*
 * Defines the lcRemote category, which by default passes warnings and drops the qCInfo lines.
 */
#include "remote/remote_log.h"

Q_LOGGING_CATEGORY(clapdeck::lcRemote, "clapdeck.remote", QtWarningMsg)
