#include "info_strip.h"

#include <QPainter>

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

TInfoStrip::TInfoStrip(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
}

void TInfoStrip::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), palette().color(QPalette::Button));
}

} // namespace clapdeck
