// What the loopback server's meetings give the session tunnel: a conversation
// per session for the fast-tunnel relay, and the join notice held back so
// that a test decides when the second participant makes its direct attempt.

#include "LoopbackSessionMeetings.h"

namespace FSpace::Server {

FGUID LoopbackSessionMeetings::tunnelGuid(int sessionId, int sessionKey)
{
    const auto id = static_cast<unsigned int>(sessionId);
    return FGUID(static_cast<unsigned int>(sessionKey), static_cast<unsigned short>(id >> 16),
                 static_cast<unsigned short>(id), 0x4b4d, 0x54, 0x55, 0x4e, 0x4e, 0x45, 0x4c);
}

void LoopbackSessionMeetings::holdJoinNotice(int clientId, bool on)
{
    FLockGuard<FMutex> guard(m_lock);
    if (on) {
        m_heldJoinNotices.insert(clientId);
    } else {
        m_heldJoinNotices.erase(clientId);
    }
}

}  // namespace FSpace::Server
