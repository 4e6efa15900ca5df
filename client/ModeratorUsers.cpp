/*
 * Sets up the shared participants table for the moderators and reads the local participant's
 * isMaster as moderator.
 */
#include "ModeratorUsers.h"

namespace FSpace::Client {

ModeratorUsers::ModeratorUsers(QObject* parent) : Users(ParticipantList::Moderators, parent)
{
    setObjectName(QStringLiteral("the_moderator_users"));
}

bool ModeratorUsers::isLocalClientModerator() const { return localParticipant().isMaster; }

}  // namespace FSpace::Client
