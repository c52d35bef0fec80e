// What Qt hands to the desktop by itself (QDesktopServices::openUrl), for the strip's tests.
#pragma once

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <utility>

namespace clapdeck {

// Records the addresses Qt hands to the desktop itself (QDesktopServices::openUrl), by scheme.
class DesktopWatch : public QObject {
    Q_OBJECT
public:
    explicit DesktopWatch(QStringList schemes) : m_schemes(std::move(schemes))
    {
        for (const QString& scheme : m_schemes)
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~DesktopWatch() override
    {
        for (const QString& scheme : m_schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened << url; }

private:
    QStringList m_schemes;
};

} // namespace clapdeck
