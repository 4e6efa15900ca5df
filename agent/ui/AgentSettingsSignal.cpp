/*
 * Waits for one named session-bus signal and runs the callback given at construction when the
 * arguments are exactly the expected object text; nothing arrives until listen() has succeeded.
 */
#include "AgentSettingsSignal.h"

#include "CNSLog.h"

namespace FSpace {

namespace {

constexpr const char* Path = "/com/kalmo/remote";
constexpr const char* Interface = "com.kalmo.remote";
constexpr const char* Name = "ShowGUIAgentSettings";
constexpr const char* ObjectText = "com.kalmo.remote.GUIAgentSettings";

}  // namespace

bool agentIsSettingsRequest(const QList<QVariant>& arguments)
{
    // The count is tested first, as front() needs a non-empty list, and the type before the text,
    // as toString() would convert other types.
    return arguments.size() == 1 && arguments.front().metaType() == QMetaType::fromType<QString>() &&
           arguments.front().toString() == QLatin1String(ObjectText);
}

AgentSettingsSignal::AgentSettingsSignal(std::function<void()> show) : m_show(std::move(show)) {}

bool AgentSettingsSignal::listen(QDBusConnection bus)
{
    // The empty service name accepts the signal from any sender.
    if (!bus.isConnected() || !bus.connect(QString(), Path, Interface, Name, this, SLOT(received(QDBusMessage)))) {
        CNSLog("Cannot listen for %s on the session bus", Name);
        return false;
    }
    return true;
}

void AgentSettingsSignal::received(const QDBusMessage& message)
{
    if (!agentIsSettingsRequest(message.arguments())) {
        CNSLog("Ignored %s of signature '%s'", Name, message.signature().toUtf8().constData());
        return;
    }
    if (m_show) {
        m_show();
    }
}

}  // namespace FSpace
