#pragma once

// The session-bus signal that opens the settings dialog:
// com.kalmo.remote.ShowGUIAgentSettings on /com/kalmo/remote, its one
// argument the object text "com.kalmo.remote.GUIAgentSettings". Only the
// user's own processes reach the user's session bus; another object or
// other arguments are logged and ignored.
//
// Threads: the main (Qt) thread only.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <functional>

namespace FSpace {

// Whether a signal's arguments ask for the settings dialog.
bool agentIsSettingsRequest(const QList<QVariant>& arguments);

class AgentSettingsSignal : public QObject {
    Q_OBJECT
public:
    explicit AgentSettingsSignal(std::function<void()> show);
    // False, logged, when the bus or the match cannot be had.
    bool listen(QDBusConnection bus);

public Q_SLOTS:
    void received(const QDBusMessage& message);

private:
    const std::function<void()> m_show;
};

}  // namespace FSpace
