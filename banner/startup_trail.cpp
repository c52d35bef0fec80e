/*
 * Writes timed progress lines to the clapdeck.startup category and finds GUI thread stalls by how
 * late a repeating timer fires. Marks count from one origin, fixed by the first call to
 * startupMark. StartupWatch adds two marks from the window's first exposure, and its timer stops
 * itself with one summary line.
 */
#include "startup_trail.h"

#include <QWidget>
#include <QWindow>

#include <ctime>

Q_LOGGING_CATEGORY(clapdeck::lcStartup, "clapdeck.startup", QtWarningMsg)

namespace clapdeck {

double monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void startupMark(const char* what)
{
    // Set once, even when threads race for the first call, and before the subtraction below, so
    // the first mark reads about +0.0 ms.
    static const double origin = [] {
        const double at = monotonicMs();
        qCInfo(lcStartup, "trail origin at %.3f ms on CLOCK_MONOTONIC", at);
        return at;
    }();
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    qCInfo(lcStartup, "%s +%.1f ms (thread CPU %.1f ms)", what, monotonicMs() - origin,
        static_cast<double>(cpu.tv_sec) * 1e3 + static_cast<double>(cpu.tv_nsec) / 1e6);
}

StartupWatch::StartupWatch(QWidget* window)
{
    if (!lcStartup().isInfoEnabled())
        return;
    // Forces the native window into being; windowHandle() may be null before that.
    window->winId();
    window->windowHandle()->installEventFilter(this);
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kTickMs);
    connect(&m_timer, &QTimer::timeout, this, &StartupWatch::tick);
    m_since.start();
    m_last = 0;
    m_timer.start();
}

bool StartupWatch::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
        watched->removeEventFilter(this);
        startupMark("window exposed");
        // Queued, so it runs from the event loop after the window has handled this event.
        QMetaObject::invokeMethod(
            this, [] { startupMark("first frame handled"); }, Qt::QueuedConnection);
    }
    return false;
}

void StartupWatch::tick()
{
    const qint64 now = m_since.nsecsElapsed();
    // Ticks at 20 ms and 95 ms give 75 - 10 = 65 ms late, recorded as starting at 20.
    const double late = static_cast<double>(now - m_last) / 1e6 - kTickMs;
    if (late > m_worst) {
        m_worst = late;
        m_worstAt = static_cast<double>(m_last) / 1e6;
    }
    m_last = now;
    if (now / 1000000 >= kWatchMs) {
        m_timer.stop();
        qCInfo(lcStartup,
            "longest GUI thread stall in the first %d ms after show: %.1f ms (from +%.1f ms "
            "after show)",
            kWatchMs, m_worst, m_worstAt);
    }
}

} // namespace clapdeck
