// The start-up trail the board and its strip's process share (clapdeck.startup).
//
// Threads: startupMark and monotonicMs any; StartupWatch the GUI thread.
#pragma once

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QObject>
#include <QTimer>

class QWidget;

namespace clapdeck {

// The start-up trail: what the program does from main() until its window is usable and the
// strip's browser runs, one info line per step with the milliseconds since the trail began
// (its first line gives that origin on CLOCK_MONOTONIC, for scripts that time the start from
// outside). Off by default; QT_LOGGING_RULES="clapdeck.startup.info=true" shows it.
Q_DECLARE_LOGGING_CATEGORY(lcStartup)

// Milliseconds on CLOCK_MONOTONIC.
double monotonicMs();
// Logs "<what> +<ms>" on the trail; the first call sets its origin.
void startupMark(const char* what);

// On the trail: when the window is first exposed and when that first frame has been handled,
// and the longest the GUI thread was held in the first two seconds after the window was shown
// (how late a 10 ms timer came, at worst). Nothing runs when the trail is off.
class StartupWatch : public QObject {
public:
    explicit StartupWatch(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static constexpr int kTickMs = 10;
    static constexpr int kWatchMs = 2000;

    void tick();

    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_last = 0;
    double m_worst = 0;
    double m_worstAt = 0;
};

} // namespace clapdeck
