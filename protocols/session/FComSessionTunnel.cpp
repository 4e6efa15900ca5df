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

// The link itself is made by the tunnel's network layer; without it no
// attempt can succeed.
bool FComSessionTunnel::tryDirectConnection(unsigned short, unsigned int)
{
    return false;
}

bool FComSessionTunnel::tryDirectConnection(const wchar_t*, unsigned short, unsigned int)
{
    return false;
}

void FComSessionTunnel::setDataForwarding(bool forwarding)
{
    Guard guard(m_lock);
    m_forwarding = forwarding;
}

bool FComSessionTunnel::isDataForwarding() const
{
    Guard guard(m_lock);
    return m_forwarding;
}

void FComSessionTunnel::closeDirectConnection() {}

void FComSessionTunnel::onClientLeft(int) {}

void FComSessionTunnel::onSessionData(int, const void*, long)
{
    if (!isDataForwarding()) {
        return;
    }
    FLogRecord record;
    record << "Tunnel" << "Incoming session data, data forwarding active";
    addLogRecord(record);
}

}  // namespace FSpace
