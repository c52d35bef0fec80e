/*
 * Hands a URL to the desktop's own programs if it is a web or mail address. openOnDesktop drops
 * what mayLeaveForDesktop refuses, then prefers a detached xdg-open and falls back on Qt's opener
 * when that is not installed.
 */
#include "desktop_opener.h"

#include "start_environment.h"
#include "strip_channel.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>

namespace clapdeck {

bool mayLeaveForDesktop(const QUrl& url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme();
    if (scheme == u"http" || scheme == u"https")
        return !url.host().isEmpty();
    // "mailto:?subject=x" has no path, hence no recipient, and is refused.
    return scheme == u"mailto" && !url.path().isEmpty();
}

void openOnDesktop(const QUrl& url)
{
    if (!mayLeaveForDesktop(url))
        return;
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        QDesktopServices::openUrl(url);
        return;
    }
    QProcess process;
    process.setProgram(opener);
    // The encoded form is plain ASCII, so fromLatin1 loses nothing. It goes as a single argument
    // with no shell to interpret it.
    process.setArguments({QString::fromLatin1(url.toEncoded())});
    process.setProcessEnvironment(startProcessEnvironment());
    process.setStandardInputFile(QProcess::nullDevice());
    if (!process.startDetached())
        qCWarning(lcBanner).noquote() << "could not start xdg-open for" << url.toDisplayString();
}

} // namespace clapdeck
