// The direct peer connection between the two participants of a two-party
// session, and the IPv4 address type the participants' addresses use.

#include <string>

#include "FComSession.h"

namespace FSpace {

// ---------------------------------------------------------------------------
// IPv4 address

FComIpAddress<4, unsigned int>::FComIpAddress(const wchar_t* text)
{
    // A null text leaves the address as it was initialised, just like a text with the wrong number
    // of parts.
    if (text == nullptr) {
        return;
    }
    // Exactly four parts; anything else stays 0.0.0.0.
    const wchar_t* parts[4];
    const wchar_t* ends[4];
    int count = 0;
    const wchar_t* start = text;
    for (const wchar_t* p = text;; ++p) {
        if (*p == L'.' || *p == 0) {
            // Reached when a fifth part ends. Returning here keeps the writes inside the
            // four-element arrays, and "1.2.3.4." is turned down as well because its trailing dot
            // opens an empty fifth part.
            if (count == 4) {
                return;
            }
            parts[count] = start;
            ends[count] = p;
            ++count;
            if (*p == 0) {
                break;
            }
            start = p + 1;
        }
    }
    if (count != 4) {
        return;
    }
    for (int i = 0; i < 4; ++i) {
        unsigned int value = 0;
        // A part is read up to its first non-digit, and an empty part gives 0. "192" builds up as
        // 1, 19, 192. The mask keeps the value within one byte at each step, so "300" becomes 44.
        for (const wchar_t* p = parts[i]; p < ends[i] && *p >= L'0' && *p <= L'9'; ++p) {
            value = (value * 10u + static_cast<unsigned int>(*p - L'0')) & 0xFFu;
        }
        m_bytes[i] = static_cast<unsigned char>(value);
    }
}

FComIpAddress<4, unsigned int>::operator FMStr<wchar_t>() const
{
    std::wstring text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            text += L'.';
        }
        text += std::to_wstring(static_cast<unsigned int>(m_bytes[i]));
    }
    FMStr<wchar_t> out;
    out.assign(FStrToken<wchar_t>(text.c_str()));
    return out;
}

// ---------------------------------------------------------------------------
// Tunnel properties and the attempt

void FComSession::setTunnelProperties(bool direct, unsigned short port, unsigned int timeoutMs, bool first,
                                      bool second)
{
    Guard guard(*this);
    m_bDirectConnection.store(direct);
    m_uDirectPort = port;
    m_uDirectTimeout = timeoutMs;
    m_bTunnelFlag1 = first;
    m_bTunnelFlag2 = second;
}

bool FComSession::DirectTried() const
{
    Guard guard(const_cast<FComSession&>(*this));
    return m_bDirectTried;
}

// The flags, both participants and the tunnel values are taken under the
// session lock and the attempt marked running; the tunnel's blocking call
// runs after release, so accessors and the tunnel's callbacks never wait
// for it.
bool FComSession::tryDirectConnection()
{
    bool listen = false;
    FComIpAddress4 target;
    std::vector<FGStr<char>> peers;
    unsigned short port = 0;
    unsigned int timeout = 0;
    {
        Guard guard(*this);
        // The check and the setting of m_bDirectRunning below share one lock, so two threads
        // cannot both start an attempt. The flag has to stand in for the lock while the blocking
        // call runs without it.
        if (!m_bDirectConnection.load() || m_bDirectTried || m_bDirectRunning) {
            return false;
        }
        const ClientList clients = Clients();
        if (clients.getCount() != 2) {
            return false;
        }
        FRef<Client> a = clients[0];
        FRef<Client> b = clients[1];
        const int idA = a->ClientId();
        const int idB = b->ClientId();
        if ((idA != 1 && idA != 2) || (idB != 1 && idB != 2)) {
            return false;
        }
        // Sorts the two clients by id, since the list may hold them in either order: peer is
        // client 1, the side that listens, and other is the one that connects to it.
        const FRef<Client>& peer = idA == 1 ? a : b;
        const FRef<Client>& other = idA == 1 ? b : a;
        listen = m_iClientId == 1;
        if (listen) {
            // Only the other participant may take the listener.
            const FMStr<wchar_t> internal = other->InternalAddress();
            const FMStr<wchar_t> external = other->ExternalAddress();
            // Both addresses are given because the other participant may arrive from the same
            // local network or from outside it.
            peers.push_back(FGStr<char>(internal.c_str()));
            peers.push_back(FGStr<char>(external.c_str()));
        } else {
            target = peer->ExternalAddress() == other->ExternalAddress() ? peer->InternalAddress()
                                                                         : peer->ExternalAddress();
        }
        port = m_uDirectPort;
        timeout = m_uDirectTimeout;
        m_bDirectRunning = true;
    }

    logSession("Trying direct connection");
    bool connected;
    if (listen) {
        logSession("Trying to connect as master");
        // Must come before the attempt, so that the tunnel knows the permitted addresses by the
        // time it starts to listen.
        m_refTunnel->setDirectPeerAddresses(peers);
        connected = m_refTunnel->tryDirectConnection(port, timeout);
    } else {
        const FMStr<wchar_t> address = target;
        logSession("Trying to connect as client", address.c_str(), static_cast<int>(port));
        // The connecting side gets directConnectExtraMs on top of the configured timeout. With
        // 5000 and an extra 1000 it has 6000 ms, against 5000 for the listener.
        connected = m_refTunnel->tryDirectConnection(address.c_str(), port, timeout + m_timing.directConnectExtraMs);
    }
    if (connected) {
        logSession("Direct connection succeeded");
        m_refTunnel->setDataForwarding(false);
    } else {
        logSession("Direct connection failed");
    }
    {
        // The lock is taken again because the attempt ran without it. Clearing the running flag on
        // both outcomes matters, as a flag left set would turn away every later call.
        Guard guard(*this);
        m_bDirectRunning = false;
        if (!connected) {
            m_bDirectTried = true;
        }
    }
    return false;
}

}  // namespace FSpace
