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

// ---------------------------------------------------------------------------
// Client-to-client streams and the fast tunnel

void FComSessionTunnel::setEncryptor(FRef<Stream> encoder, FRef<Stream> decoder)
{
    FRef<Stream> oldEncoder, oldDecoder;
    {
        Guard guard(m_lock);
        oldEncoder = m_refEncryptor;
        oldDecoder = m_refDecryptor;
        m_refEncryptor = encoder;
        m_refDecryptor = decoder;
    }
    // The old streams may end here, outside the lock.
}

FRef<FComSessionTunnel::Stream> FComSessionTunnel::Encryptor() const
{
    Guard guard(m_lock);
    return m_refEncryptor;
}

FRef<FComSessionTunnel::Stream> FComSessionTunnel::Decryptor() const
{
    Guard guard(m_lock);
    return m_refDecryptor;
}

bool FComSessionTunnel::connectFastTunnel(const wchar_t*, unsigned short, unsigned int)
{
    // No fast-tunnel transporter yet: the connection never comes up.
    return false;
}

void FComSessionTunnel::setDataForwarding(bool forwarding)
{
    Guard guard(m_lock);
    m_bForwarding = forwarding;
}

bool FComSessionTunnel::isDataForwarding() const
{
    Guard guard(m_lock);
    return m_bForwarding;
}

// ---------------------------------------------------------------------------
// Direct peer link: made by the tunnel's network layer; without it no
// attempt can succeed.

bool FComSessionTunnel::tryDirectConnection(unsigned short, unsigned int)
{
    return false;
}

bool FComSessionTunnel::tryDirectConnection(const wchar_t*, unsigned short, unsigned int)
{
    return false;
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
