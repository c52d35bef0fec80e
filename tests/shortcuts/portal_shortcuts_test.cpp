// The portal client against Debian's xdg-desktop-portal frontend with the fake backend of
// portal_stand.py on a private bus: what the user's request for the shortcut settings does on
// each backend, and no portal.
#include "remote/portal_shortcuts.h"

#include "child_process.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace clapdeck {
namespace {

const QString kBackendName = QStringLiteral("org.freedesktop.impl.portal.desktop.clapdecktest");

PortalShortcutList boardList()
{
    PortalShortcutList list;
    for (const char* id : {"effect-1", "effect-14", "pause", "stop"})
        list << PortalShortcut{QString::fromLatin1(id), {{"description", QString::fromLatin1(id)}}};
    return list;
}

// A portal stand of one profile, and the board's side of it.
class PortalShortcutsTest : public ::testing::TestWithParam<const char*> {
protected:
    void startStand(const std::string& profile)
    {
        const std::string address = m_stand.start(
            {"/usr/bin/python3", CLAPDECK_SOURCE_DIR "/tests/shortcuts/portal_stand.py",
                "--profile", profile},
            STDOUT_FILENO, 30000);
        ASSERT_FALSE(address.empty()) << "the portal stand did not start";
        m_bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            QString::fromStdString(address), QStringLiteral("portal-%1").arg(++s_connections)));
        ASSERT_TRUE(m_bus->isConnected());
        m_portal = std::make_unique<PortalShortcuts>(*m_bus, boardList());
    }

    void TearDown() override
    {
        m_portal.reset();
        if (m_bus)
            QDBusConnection::disconnectFromBus(m_bus->name());
        m_stand.stop();
    }

    // The backend's calls so far, in order, separated by spaces.
    std::string backendCalls() const
    {
        const QDBusReply<QStringList> reply = m_bus->call(backendCall(QStringLiteral("Calls")));
        return reply.value().join(u' ').toStdString();
    }

    void press(const QString& id) const
    {
        m_bus->call(backendCall(QStringLiteral("Press"), id));
        m_bus->call(backendCall(QStringLiteral("Release"), id));
    }

    // A call of the stand-in backend's own test interface. Plain messages, not a
    // QDBusInterface: that one introspects the backend and keeps what it learns in the
    // connection for as long as Qt keeps the connection, past the end of the test.
    static QDBusMessage backendCall(const QString& method, const QString& id = {})
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kBackendName,
            QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.clapdeck.test.FakeShortcuts"), method);
        if (!id.isEmpty())
            call << id;
        return call;
    }

    test::ChildProcess m_stand;
    std::unique_ptr<QDBusConnection> m_bus;
    std::unique_ptr<PortalShortcuts> m_portal;
    static inline int s_connections = 0;
};

TEST_F(PortalShortcutsTest, SettingsOpenOnlyWhenTheUserAsksAndTheNewSessionWorks)
{
    struct Row {
        const char* profile;
        const char* atStart; // the backend's calls once the session is made
        const char* afterRequest;
    };
    const Row rows[] = {
        // Plasma 5.27: listed by CreateSession, so no Bind (which opens System Settings) at
        // start; the request binds in a new session.
        {"kde527", "CreateSession", "CreateSession CreateSession BindShortcuts"},
        // GNOME 48: Bind at start (once a session); the request binds again in a new session.
        {"gnome48", "CreateSession BindShortcuts",
            "CreateSession BindShortcuts CreateSession BindShortcuts"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.profile);
        startStand(row.profile);
        QSignalSpy ready(m_portal.get(), &PortalShortcuts::ready);
        QSignalSpy unavailable(m_portal.get(), &PortalShortcuts::unavailable);
        QSignalSpy activated(m_portal.get(), &PortalShortcuts::activated);
        m_portal->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return ready.count() == 1; }, 15000));
        EXPECT_EQ(backendCalls(), row.atStart);

        ASSERT_TRUE(m_portal->openSettings());
        ASSERT_TRUE(QTest::qWaitFor([&] { return ready.count() == 2; }, 15000))
            << backendCalls() << ": "
            << (unavailable.isEmpty() ? "" : unavailable.at(0).at(0).toString().toStdString());
        EXPECT_EQ(backendCalls(), row.afterRequest);
        EXPECT_EQ(unavailable.count(), 0);

        press(QStringLiteral("effect-14"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return activated.count() == 1; }, 5000));
        EXPECT_EQ(activated.at(0).at(0).toString(), QStringLiteral("effect-14"));
        TearDown();
    }
}

TEST_F(PortalShortcutsTest, NoGlobalShortcutsPortalIsSaidOnceAndNothingIsOpened)
{
    startStand("none");
    QSignalSpy unavailable(m_portal.get(), &PortalShortcuts::unavailable);
    QSignalSpy ready(m_portal.get(), &PortalShortcuts::ready);
    EXPECT_FALSE(m_portal->openSettings()) << "no session yet";
    m_portal->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return unavailable.count() == 1; }, 15000));
    EXPECT_EQ(ready.count(), 0);
    EXPECT_FALSE(m_portal->openSettings());
    EXPECT_EQ(backendCalls(), "");
}

} // namespace
} // namespace clapdeck

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
