#include "FComSessionTunnel.h"

namespace FSpace {

int FComSessionTunnel::getConnType() const
{
    Guard guard(m_lock);
    return m_connType;
}

void FComSessionTunnel::setSessionId(int sessionId)
{
    Guard guard(m_lock);
    m_sessionId = sessionId;
}

void FComSessionTunnel::setClientId(int clientId)
{
    Guard guard(m_lock);
    m_clientId = clientId;
}

void FComSessionTunnel::setConversationGUID(const FGUID& guid)
{
    Guard guard(m_lock);
    m_conversationGuid = guid;
}

int FComSessionTunnel::SessionId() const
{
    Guard guard(m_lock);
    return m_sessionId;
}

int FComSessionTunnel::ClientId() const
{
    Guard guard(m_lock);
    return m_clientId;
}

FGUID FComSessionTunnel::ConversationGUID() const
{
    Guard guard(m_lock);
    return m_conversationGuid;
}

}  // namespace FSpace
