/*
 * Passes a client list on to the base class for its rows, after showing the caption's button to a
 * moderator and hiding it from others; without a session it does neither.
 */
#include "ActiveUsers.h"

#include <QToolButton>

#include "FOCSession.h"

namespace FSpace::Client {

ActiveUsers::ActiveUsers(QObject* parent) : Users(ParticipantList::Active, parent)
{
    setObjectName(QStringLiteral("the_active_users"));
}

void ActiveUsers::updateUserArray(const std::vector<std::shared_ptr<FOCClient>>& clients)
{
    if (!session())
        return;
    if (m_titleMenuButton)
        m_titleMenuButton->setVisible(localParticipant().isMaster);
    Users::updateUserArray(clients);
}

}  // namespace FSpace::Client
