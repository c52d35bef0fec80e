/*
 * Holds one GlobalShortcuts session with the desktop portal and reports its key presses by id. An
 * attempt runs through the event loop: begin() asks the version, createSession() opens a session,
 * and sessionMade() accepts shortcuts already listed there, asks for the list or binds them. Each
 * request has two answers, the call's reply with a path and a Response signal, which onResponse()
 * matches to its step through m_requests. Success ends in ready(), failure in unavailable(). An
 * empty m_session means no live session, and shortcut signals are then ignored.
 */
#include "remote/portal_shortcuts.h"

#include "remote/shortcuts_log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <utility>

namespace clapdeck {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString kRegistryInterface = QStringLiteral("org.freedesktop.host.portal.Registry");
const QString kAppId = QStringLiteral("org.clapdeck.Clapdeck");
// Fixed between runs: KDE names the shortcuts' component after the app id and this token.
const QString kSessionToken = QStringLiteral("clapdeck");

QDBusMessage portalCall(const QString& interface, const QString& method)
{
    return QDBusMessage::createMethodCall(kService, kPath, interface, method);
}

} // namespace

PortalShortcuts::PortalShortcuts(QDBusConnection bus, PortalShortcutList shortcuts, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)), m_shortcuts(std::move(shortcuts))
{
    // The D-Bus types must be known before createSession() first sends the list.
    registerPortalShortcutTypes();
}

void PortalShortcuts::start()
{
    // These subscriptions are made once and outlast a portal restart, so begin() can run again
    // without doubling them.
    m_ownerWatch
        = new QDBusServiceWatcher(kService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_ownerWatch, &QDBusServiceWatcher::serviceOwnerChanged, this,
        &PortalShortcuts::onOwnerChanged);
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("Activated"), this,
        SLOT(onActivated(QDBusMessage)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("Deactivated"), this,
        SLOT(onDeactivated(QDBusMessage)));
    begin();
}

// Also runs after a portal restart, so what belonged to the old session goes first; clearing
// m_failed lets this attempt report its own failure. m_bindNext stays, so a bind asked for by
// openSettings() is still made.
void PortalShortcuts::begin()
{
    m_session.clear();
    m_held.clear();
    m_requests.clear();
    m_failed = false;
    // Before any other call, where the portal has a registry (1.19.4+, which needs the
    // desktop entry of that name); older portals answer with an error, which says nothing.
    QDBusMessage registration = portalCall(kRegistryInterface, QStringLiteral("Register"));
    registration << kAppId << QVariantMap();
    m_bus.asyncCall(registration);

    QDBusMessage version = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    version << kInterface << QStringLiteral("version");
    auto* call = new QDBusPendingCallWatcher(m_bus.asyncCall(version), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, &PortalShortcuts::onVersion);
}

void PortalShortcuts::onVersion(QDBusPendingCallWatcher* call)
{
    call->deleteLater();
    const QDBusPendingReply<QDBusVariant> reply = *call;
    // An error, such as from a portal without this interface, ends the attempt before any session
    // is asked for.
    if (reply.isError()) {
        fail(reply.error().message());
        return;
    }
    m_version = reply.value().variant().toUInt();
    createSession();
}

// A restart shows as two calls: an empty new owner sets m_portalLost, then a name such as ":1.90"
// finds it set, clears it and begins again.
void PortalShortcuts::onOwnerChanged(const QString&, const QString&, const QString& newOwner)
{
    if (newOwner.isEmpty()) {
        if (!m_session.isEmpty())
            qCInfo(lcShortcuts) << "The desktop portal went; waiting for it to come back";
        m_portalLost = true;
        m_session.clear();
        m_held.clear();
        return;
    }
    // The owner that first appears for the board's own calls is no restart.
    if (!std::exchange(m_portalLost, false))
        return;
    qCInfo(lcShortcuts) << "The desktop portal is back: making the session again";
    begin();
}

void PortalShortcuts::createSession()
{
    QVariantMap options;
    options.insert(QStringLiteral("session_handle_token"), kSessionToken);
    // Plasma 5.27 and 6.0 read the shortcuts from here and ignore BindShortcuts' list.
    options.insert(QStringLiteral("shortcuts"), QVariant::fromValue(m_shortcuts));
    request(Step::CreateSession, QStringLiteral("CreateSession"), {}, options);
}

void PortalShortcuts::listShortcuts()
{
    request(Step::ListShortcuts, QStringLiteral("ListShortcuts"),
        {QVariant::fromValue(QDBusObjectPath(m_session))}, {});
}

void PortalShortcuts::bindShortcuts()
{
    // Used up here, so a later session may again settle for a list.
    m_bindNext = false;
    request(Step::BindShortcuts, QStringLiteral("BindShortcuts"),
        {QVariant::fromValue(QDBusObjectPath(m_session)), QVariant::fromValue(m_shortcuts),
            QString()},
        {});
}

void PortalShortcuts::request(
    Step step, const QString& method, QList<QVariant> arguments, QVariantMap options)
{
    // A fresh number per request keeps their paths apart: with the counter at 4, the token is
    // "clapdeck5".
    const QString token = QStringLiteral("clapdeck%1").arg(++m_nextToken);
    options.insert(QStringLiteral("handle_token"), token);
    // The Response may come before the call's reply: listen on the path it will have first.
    watchRequest(requestPath(token), step);
    QDBusMessage message = portalCall(kInterface, method);
    arguments << options;
    message.setArguments(arguments);
    auto* call = new QDBusPendingCallWatcher(m_bus.asyncCall(message), this);
    connect(call, &QDBusPendingCallWatcher::finished, this,
        [this, step](QDBusPendingCallWatcher* finished) { onRequestReply(finished, step); });
}

void PortalShortcuts::onRequestReply(QDBusPendingCallWatcher* call, Step step)
{
    call->deleteLater();
    const QDBusPendingReply<QDBusObjectPath> reply = *call;
    if (reply.isError()) {
        fail(reply.error().message());
        return;
    }
    // A portal older than the predicted handles answers on a path of its own.
    const QString path = reply.value().path();
    if (!m_requests.contains(path))
        watchRequest(path, step);
}

// Works out the path the portal will use from the board's bus name: ":1.42" loses its colon and
// becomes "1_42", so token "clapdeck5" gives a path ending in /request/1_42/clapdeck5.
QString PortalShortcuts::requestPath(const QString& token) const
{
    QString sender = m_bus.baseService().mid(1);
    sender.replace(u'.', u'_');
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

void PortalShortcuts::watchRequest(const QString& path, Step step)
{
    m_requests.insert(path, step);
    m_bus.connect(kService, path, kRequestInterface, QStringLiteral("Response"), this,
        SLOT(onResponse(QDBusMessage)));
}

void PortalShortcuts::onResponse(const QDBusMessage& message)
{
    const QString path = message.path();
    // A request answers once, so its subscription goes before anything else is decided.
    m_bus.disconnect(kService, path, kRequestInterface, QStringLiteral("Response"), this,
        SLOT(onResponse(QDBusMessage)));
    const auto found = m_requests.constFind(path);
    if (found == m_requests.cend() || message.arguments().size() < 2)
        return;
    // Copied out before erase() makes `found` invalid.
    const Step step = *found;
    m_requests.erase(found);
    const uint response = message.arguments().at(0).toUInt();
    const QVariantMap results = qdbus_cast<QVariantMap>(message.arguments().at(1));
    // Any code but 0 means the request was cancelled or ended in some other way, at whichever
    // step.
    if (response != 0) {
        fail(QStringLiteral("the portal answered %1 to the shortcuts").arg(response));
        return;
    }
    // A list lacking even one id leads on to a bind; a successful bind ends the attempt.
    if (step == Step::CreateSession)
        sessionMade(results);
    else if (step == Step::ListShortcuts
        && listsEveryId(results.value(QStringLiteral("shortcuts"))))
        registered(QStringLiteral("listed by the desktop"));
    else if (step == Step::ListShortcuts)
        bindShortcuts();
    else
        registered(QStringLiteral("bound"));
}

void PortalShortcuts::sessionMade(const QVariantMap& results)
{
    const QVariant handle = results.value(QStringLiteral("session_handle"));
    m_session = handle.canConvert<QDBusObjectPath>() ? handle.value<QDBusObjectPath>().path()
                                                     : handle.toString();
    if (m_session.isEmpty()) {
        fail(QStringLiteral("the portal made no session"));
        return;
    }
    // With m_bindNext set, openSettings() wants the bind itself, so even a full list does not end
    // the attempt here.
    if (!m_bindNext && listsEveryId(results.value(QStringLiteral("shortcuts")))) {
        registered(QStringLiteral("listed by the session"));
        return;
    }
    // Plasma 6.1 to 6.4 restore the shortcuts at the session's creation without listing them
    // there; on 6.1 to 6.3 a Bind would open System Settings.
    const bool kde = qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(u"KDE");
    if (!m_bindNext && m_version == 1 && kde) {
        listShortcuts();
        return;
    }
    bindShortcuts();
}

// Extra ids in the list do no harm, but one missing id gives false: of 51 shortcuts, 50 listed are
// not enough.
bool PortalShortcuts::listsEveryId(const QVariant& shortcuts) const
{
    const QStringList listed = portalShortcutIds(shortcuts);
    for (const PortalShortcut& shortcut : m_shortcuts) {
        if (!listed.contains(shortcut.id))
            return false;
    }
    return true;
}

// Reached again after a portal restart or a bind made for openSettings(), so receivers of ready()
// must bear repeats.
void PortalShortcuts::registered(const QString& how)
{
    qCInfo(lcShortcuts).noquote() << "GlobalShortcuts portal version" << m_version << ":"
                                  << m_shortcuts.size() << "shortcuts" << how;
    emit ready();
}

// Several calls of one attempt can fail; only the first failure is reported until begin() clears
// m_failed.
void PortalShortcuts::fail(const QString& why)
{
    if (std::exchange(m_failed, true))
        return;
    emit unavailable(why);
}

// Returns whether there was a session to act on, not whether the settings appeared: the calls are
// asynchronous.
bool PortalShortcuts::openSettings()
{
    if (m_session.isEmpty())
        return false;
    if (m_version >= 2) {
        QDBusMessage configure = portalCall(kInterface, QStringLiteral("ConfigureShortcuts"));
        configure << QVariant::fromValue(QDBusObjectPath(m_session)) << QString() << QVariantMap();
        m_bus.asyncCall(configure);
        return true;
    }
    // Bind can be made once a session: close this one and bind in the next (same token).
    m_bus.asyncCall(QDBusMessage::createMethodCall(kService, m_session,
        QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Close")));
    // Until the next session is made, shortcut signals find no session and are dropped.
    m_session.clear();
    m_held.clear();
    m_bindNext = true;
    createSession();
    return true;
}

// The portal's signals carry the session first and the shortcut id second; a signal for another
// session, or one with too few arguments, gives an empty id.
QString PortalShortcuts::shortcutOfSession(const QDBusMessage& signal) const
{
    const QList<QVariant> arguments = signal.arguments();
    if (m_session.isEmpty() || arguments.size() < 2)
        return {};
    if (arguments.at(0).value<QDBusObjectPath>().path() != m_session)
        return {};
    return arguments.at(1).toString();
}

void PortalShortcuts::onActivated(const QDBusMessage& signal)
{
    const QString id = shortcutOfSession(signal);
    // A second Activated before the Deactivated, as key repeat may cause, does not run the
    // shortcut again.
    if (id.isEmpty() || m_held.contains(id))
        return;
    m_held.insert(id);
    emit activated(id);
}

void PortalShortcuts::onDeactivated(const QDBusMessage& signal)
{
    // Another session's signal gives an empty id, which m_held never contains, so removing it
    // changes nothing.
    m_held.remove(shortcutOfSession(signal));
}

} // namespace clapdeck
