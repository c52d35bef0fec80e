#include "logging.h"

#include "bass.h"

Q_LOGGING_CATEGORY(clapdeck::lcPlayback, "clapdeck.playback", QtWarningMsg)
Q_LOGGING_CATEGORY(clapdeck::lcSettings, "clapdeck.settings", QtWarningMsg)

namespace clapdeck {

namespace {

void logEngineLine(EngineLogLevel level, const char* message)
{
    if (level == EngineLogLevel::Warning)
        qCWarning(lcPlayback, "%s", message);
    else
        qCInfo(lcPlayback, "%s", message);
}

} // namespace

void installEngineLog()
{
    setEngineLogHandler(logEngineLine);
}

} // namespace clapdeck
