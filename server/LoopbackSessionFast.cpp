/*
 * Relays each fast package from the link layer's listener to the other joined members of the
 * sender's session. The counters sit behind their own lock, which is not held during lookups or
 * sends.
 */
#include "LoopbackSessionFast.h"

#include "LoopbackSessionMeetings.h"

namespace FSpace::Server {

LoopbackSessionFast::LoopbackSessionFast(LoopbackSessionServer& server, LoopbackSessionMeetings& meetings)
    : m_server(server), m_meetings(meetings)
{
    m_server.setFastListener(
        [this](size_t link, const LoopbackSessionServer::FastReceived& package) { relay(link, package); });
}

LoopbackSessionFast::~LoopbackSessionFast()
{
    // The listener captures this object, so it must be detached before the counters and their lock
    // are destroyed.
    m_server.setFastListener(nullptr);
}

std::string LoopbackSessionFast::capabilities(bool fastPackets)
{
    return std::string("kmo.server.fastpackets=") + (fastPackets ? "true" : "false") + ";";
}

size_t LoopbackSessionFast::relayed() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_relayed;
}

size_t LoopbackSessionFast::strays() const
{
    FLockGuard<FMutex> guard(m_lock);
    return m_strays;
}

void LoopbackSessionFast::relay(size_t link, const LoopbackSessionServer::FastReceived& package)
{
    int sessionId = 0;
    int clientId = 0;
    // The membership call fills both ids, so it has to run before the session lookup; failure of
    // either counts the package as a stray.
    const auto session = m_meetings.membership(link, sessionId, clientId) ? m_meetings.session(sessionId)
                                                                           : std::nullopt;
    if (!session) {
        FLockGuard<FMutex> guard(m_lock);
        ++m_strays;
        return;
    }
    size_t written = 0;
    for (const LoopbackSessionMeetings::Member& member : session->members) {
        if (!member.joined || member.link == link) {
            continue;
        }
        // The parameter names the client the package concerns: its sender.
        if (m_server.sendFast(package.connection, package.channel, package.content, clientId, package.debug,
                              package.debug1, package.debug2, member.link) ||
            (package.connection != 0 &&
             m_server.sendFast(0, package.channel, package.content, clientId, package.debug, package.debug1,
                               package.debug2, member.link))) {
            // One count per receiver, whichever attempt succeeded: a package on connection 2 is
            // tried there, then on 0, while one already on 0 is not retried. With three joined
            // members reached, sender included, the total grows by 2.
            ++written;
        }
    }
    FLockGuard<FMutex> guard(m_lock);
    m_relayed += written;
}

}  // namespace FSpace::Server
