/*
 * Keeps the passive participants' list, whose caption menu button shows only while the local
 * participant is master.
 */
#include "PassiveUsers.h"

#include <QToolButton>

#include "FOCSession.h"

namespace FSpace::Client {

PassiveUsers::PassiveUsers(QObject* parent) : Users(ParticipantList::Passive, parent)
{
    setObjectName(QStringLiteral("the_passive_users"));
}

void PassiveUsers::updateUserArray(const std::vector<std::shared_ptr<FOCClient>>& clients)
{
    // Without a session the list and the button stay as they were.
    if (!session())
        return;
    if (m_titleMenuButton)
        m_titleMenuButton->setVisible(localParticipant().isMaster);
    Users::updateUserArray(clients);
}

}  // namespace FSpace::Client
