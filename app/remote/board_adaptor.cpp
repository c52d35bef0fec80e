#include "remote/board_adaptor.h"

#include "remote/dbus_messages.h"

#include <algorithm>

namespace clapdeck::remote {

BoardAdaptor::BoardAdaptor(QObject* object, RemoteVerbs& verbs, const QDBusConnection& connection)
    : QDBusAbstractAdaptor(object), m_verbs(verbs), m_connection(connection)
{
    setAutoRelaySignals(false);
}

uint BoardAdaptor::volume() const
{
    return static_cast<uint>(std::max(0, m_verbs.actions().volume()));
}

uint BoardAdaptor::volumeMaximum() const
{
    return static_cast<uint>(std::max(0, m_verbs.actions().volumeMaximum()));
}

void BoardAdaptor::Play(uint effect, const QDBusMessage& message)
{
    answer(m_connection, message, m_verbs.play(effect));
}

void BoardAdaptor::Pause(const QDBusMessage& message)
{
    answer(m_connection, message, m_verbs.pause());
}

void BoardAdaptor::Stop(const QDBusMessage& message)
{
    answer(m_connection, message, m_verbs.stop());
}

void BoardAdaptor::ConfigureShortcuts(const QDBusMessage& message)
{
    answer(m_connection, message, m_verbs.configureShortcuts());
}

} // namespace clapdeck::remote
